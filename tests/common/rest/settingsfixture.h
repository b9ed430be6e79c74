#pragma once

#include "common/audit/auditlog.h"
#include "fakes/fakeaudittable.h"
#include "common/base/extensionmanager.h"
#include "common/base/serviceregistry.h"
#include "common/log/log.h"
#include "common/rest/baseconfig.h"
#include "common/rest/configdb.h"
#include "fakes/fakedbpg.h"
#include "fakes/fakesettingstable.h"
#include "fakes/recordingoutput.h"
#include "manualclock.h"
#include "qstringprinter.h"

#include <QCryptographicHash>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

namespace vek::test {

inline const QString UserPath = QStringLiteral("/admin/config/user");
inline const QString Scanners = QStringLiteral("/admin/config/external/scanners");

inline QString sha256(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// The settings database over the in-memory settings table of the fake "dbpg", with a recording log.
class SettingsFixture : public ::testing::Test
{
protected:
    static constexpr qint16 Instance = 1; // the fake's default set-up result

    void SetUp() override
    {
        recorder = RecordingOutput::install(Log::Dump);
        fake().reset();
        table.install(fake());
        manager.addModule("dbpg", FakeDbpg::libraryPath());
        manager.setup({ { "dbpg", QVariantMap() } });
        database = std::make_unique<rest::BaseConfig>(&clock);
        initDatabase();
    }
    virtual void initDatabase() { database->init(&manager); }
    void TearDown() override
    {
        fake().reset();
        Log::Logger::instance()->removeAllOutputs();
    }

    // Empties the settings table and stores `stored` under the path (nothing when null); the path's
    // cached text is dropped.
    void freshTable(const QString &path, const QString &stored = QString())
    {
        table.clear();
        table.install(fake());
        database->invalidate(path);
        if (!stored.isNull())
            table.setShared(path, stored);
    }

    static FakeDbpg &fake() { return FakeDbpg::instance(); }
    qint64 nowMs() const { return clock.now().toMSecsSinceEpoch(); }

    QList<Log::log_info_ptr> logged(quint64 msgid)
    {
        EXPECT_TRUE(recorder->settle());
        return recorder->recordsWithId(msgid);
    }

    // "name=value" of every field of every record with this id, one text per record.
    QStringList loggedFields(quint64 msgid)
    {
        QStringList texts;
        for (const auto &record : logged(msgid)) {
            QStringList fields;
            for (const auto &field : record->params)
                fields.append(field.first + "=" + field.second);
            texts.append(fields.join('|'));
        }
        return texts;
    }

    ManualClock clock;
    Extension::ExtensionManager manager;
    FakeSettingsTable table;
    RecordingOutput *recorder = nullptr;
    std::unique_ptr<rest::BaseConfig> database;
};

// The settings store over that database, with a passive audit log over the fake audit table.
class StoreFixture : public SettingsFixture
{
protected:
    void SetUp() override
    {
        SettingsFixture::SetUp();
        auditTable.install(fake());
        audit = std::make_unique<audit::AuditLog>(true, &clock);
        audit->init(&manager);
        store = std::make_unique<rest::ConfigDb>(&storage, audit.get());
    }
    void initDatabase() override
    {
        storage.database = database.get();
        storage.registry = &registry;
        storage.setExtensionManager(&manager);
    }

    // The details of the settings records, oldest first.
    QStringList settingsAudit() const { return auditDetails("settings"); }
    QStringList auditDetails(const QString &type) const
    {
        QStringList details;
        for (const auto &record : auditTable.records()) {
            if (record.type == type)
                details.append(record.details);
        }
        return details;
    }

    // The commands by which the directory, role and user features' first set-up shows, in the order run.
    static QStringList featureSetupOrder()
    {
        QStringList order;
        for (const auto &call : fake().calls()) {
            if ((call.command == "setup.createSystemDirectory" || call.command == "setup.upsertAdminRole"
                    || call.command == "setup.addUser")
                && !order.contains(call.command))
                order.append(call.command);
        }
        return order;
    }

    ServiceRegistry registry;
    rest::ConfigDb::Storage storage;
    FakeAuditTable auditTable;
    std::unique_ptr<audit::AuditLog> audit;
    std::unique_ptr<rest::ConfigDb> store;
};

} // namespace vek::test
