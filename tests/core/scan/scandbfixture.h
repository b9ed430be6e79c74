#pragma once

#include "common/base/extensionmanager.h"
#include "common/base/serviceregistry.h"
#include "common/config/coreconfigloader.h"
#include "common/log/log.h"
#include "core/scan/quarantinedbprivate.h"
#include "core/scan/scandbprivate.h"
#include "fakes/fakecshrd.h"
#include "fakes/fakedbpg.h"
#include "fakes/recordingoutput.h"
#include "inifile.h"
#include "manualclock.h"
#include "tempdir.h"

#include <QSettings>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>

namespace vek::test {

// The scan database facade with its clean-up step in reach.
class TestScanDb : public core::ScanDbPrivate
{
public:
    using ScanDbPrivate::cleanupBefore;
    using ScanDbPrivate::ScanDbPrivate;
};

// "id:failures:waiting|uploading" of every file in the quarantine's upload queue, in file-id order.
inline QStringList uploadQueueText(const core::QuarantineDbPrivate &db)
{
    QStringList texts;
    const auto cache = db.uploadCache();
    for (auto entry = cache.cbegin(); entry != cache.cend(); ++entry)
        texts.append(entry.key() + ":" + QString::number(entry->failedUploads) + ":"
            + (entry->uploading ? "uploading" : "waiting"));
    return texts;
}

// The real extension host with the fake "dbpg" in a registry, a recording log and a manual clock. The fake
// answers instance id 1 and holds the three schema versions the facade expects.
class ScanDbFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        recorder = RecordingOutput::install(Log::Dump);
        fake().reset();
        fake().setStoredSchemaVersion("scan", core::ScanDbPrivate::ScanSchemaVersion);
        fake().setStoredSchemaVersion("cached_scan", core::ScanDbPrivate::CachedScanSchemaVersion);
        fake().setStoredSchemaVersion("webhook", core::ScanDbPrivate::WebhookSchemaVersion);
        manager.addModule("dbpg", FakeDbpg::libraryPath());
        QVariantMap modules { { "dbpg", QVariantMap() } };
        if (withCshrd) {
            FakeCshrd::instance().reset();
            manager.addModule("cshrd", FakeCshrd::libraryPath());
            modules.insert("cshrd", QVariantMap());
        }
        manager.setup(modules);
        registry.add(&manager);
    }
    void TearDown() override
    {
        fake().reset();
        if (withCshrd)
            FakeCshrd::instance().reset();
        Log::Logger::instance()->removeAllOutputs();
    }

    static FakeDbpg &fake() { return FakeDbpg::instance(); }

    // Enters a core configuration with these "global/..." entries into the registry; a derived loader takes
    // its further constructor arguments after the three of the base.
    template <class Loader = core::CoreConfigLoader, class... Extra>
    void configure(const std::vector<std::pair<QString, QString>> &entries, Extra &&...extra)
    {
        // A file of its own each time: QSettings keeps a file's parsed contents while another QSettings has it
        // open and reads it again only when its size or time stamp changed, which two quick writes of the same
        // size need not do.
        const QString path = tmp.writeFile(QStringLiteral("core-%1.ini").arg(++configurations), iniText(entries));
        settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
        configuration = std::make_unique<Loader>(
            settings.get(), config::SourceKind::IniFile, path, std::forward<Extra>(extra)...);
        registry.add(configuration.get());
    }

    // A facade after init() only: no start-up clear, no timer.
    std::unique_ptr<TestScanDb> initialisedDb()
    {
        auto db = std::make_unique<TestScanDb>(&clock);
        db->init(&manager);
        return db;
    }

    // The records with this id, once everything logged so far has arrived.
    QList<Log::log_info_ptr> logged(quint64 msgid)
    {
        EXPECT_TRUE(recorder->settle());
        return recorder->recordsWithId(msgid);
    }

    // What the facade logged, once everything logged so far has arrived; the base logs failed commands in a
    // category of its own.
    QList<Log::log_info_ptr> facadeRecords()
    {
        EXPECT_TRUE(recorder->settle());
        QList<Log::log_info_ptr> records;
        for (const Log::log_info_ptr &record : recorder->records()) {
            if (record->category == QLatin1String("core.db"))
                records.append(record);
        }
        return records;
    }

    bool withCshrd = false; // set in a derived constructor: the fake "cshrd" is loaded beside "dbpg"
    RecordingOutput *recorder = nullptr;
    ManualClock clock;
    Extension::ExtensionManager manager;
    ServiceRegistry registry;
    TempDir tmp;
    int configurations = 0;
    std::unique_ptr<QSettings> settings;
    std::unique_ptr<core::CoreConfigLoader> configuration;
};

} // namespace vek::test
