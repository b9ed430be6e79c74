#include "common/base/httpdownloader.h"
#include "common/base/sanitizerannotations.h"
#include "common/update/updatedownloaderandexporter.h"
#include "common/update/updatestatus.h"
#include "gate.h"
#include "manualclock.h"
#include "poolfixture.h"
#include "qthandoffscope.h"

#include <QMetaObject>

#include <atomic>

namespace {

using vek::test::RecordingOutput;
using vek::update::PackageState;
using vek::update::UpdateDownloaderAndExporter;

// Counts the calls of the operations whose bodies are the owner's, and answers the permission it is given.
class Coordinator : public UpdateDownloaderAndExporter
{
public:
    using UpdateDownloaderAndExporter::UpdateDownloaderAndExporter;
    std::atomic<bool> allowed { true };
    std::atomic<int> permissionAsked { 0 };
    std::atomic<int> done { 0 };

protected:
    bool isExportAllowed() override
    {
        ++permissionAsked;
        return allowed.load();
    }
    void exportDone() override
    {
        ++done;
        UpdateDownloaderAndExporter::exportDone();
    }
};

// A running coordinator over the running pool, whose export folder is empty: a run is quick unless the
// test holds the pool thread, where every run waits for its first answer.
class UpdateDownloaderAndExporterTest : public vek::test::PoolFixture
{
protected:
    void SetUp() override
    {
        PoolFixture::SetUp();
        table.clear();
        startPool();
        coordinator = std::make_unique<Coordinator>(&http, pool.get(), &status, &clock);
        coordinator->setExportFolder(tmp.filePath("export"));
        coordinator->setSaveUpdate(true);
        coordinator->start();
        ASSERT_TRUE(vek::test::waitUntil([this] { return coordinator->isRunning(); }));
    }
    void TearDown() override
    {
        gate.open();
        if (coordinator)
            coordinator->stopAndWait();
        coordinator.reset();
        PoolFixture::TearDown();
    }

    // Holds the pool thread until the gate opens.
    void holdPool()
    {
        {
            [[maybe_unused]] const vek::test::QtHandOffScope handOff;
            QMetaObject::invokeMethod(pool.get(), [this] { gate.pass(); });
        }
        ASSERT_TRUE(gate.waitForArrival());
    }
    // Returns once the coordinator's thread has handled everything queued to it before.
    void sync()
    {
        vek::test::runWithDeadline(
            "the coordinator's queue",
            [this] {
                QMetaObject::invokeMethod(
                    coordinator.get(), [] {}, Qt::BlockingQueuedConnection);
            },
            20000);
    }
    void request() { emit coordinator->exportPackages_signal(); }
    // "<id> <inqueue>" of the coordinator's records.
    QStringList records()
    {
        EXPECT_TRUE(log->settle());
        QStringList lines;
        for (const Log::log_info_ptr &record : log->records()) {
            if (record->msgid == 943 || record->msgid == 944 || record->msgid == 1197 || record->msgid == 3466)
                lines.append(
                    QStringLiteral("%1 %2").arg(record->msgid).arg(RecordingOutput::field(*record, "inqueue")));
        }
        return lines;
    }

    vek::test::ManualClock clock { QDateTime(QDate(2024, 1, 15), QTime(12, 0)) }; // a Monday
    vek::HttpDownloader http { QStringLiteral("http://127.0.0.1:9/") };
    vek::update::UpdateStatus status;
    std::unique_ptr<Coordinator> coordinator;
    vek::test::Gate gate;
};

TEST_F(UpdateDownloaderAndExporterTest, RequestsDuringARunGiveOneMoreRun)
{
    holdPool();
    request();
    request();
    request();
    request();
    sync();
    EXPECT_EQ(coordinator->pendingExports(), 3);
    EXPECT_TRUE(status.exportInProgress.load());
    gate.open();
    ASSERT_TRUE(vek::test::waitUntil([this] { return coordinator->done.load() == 1; }));
    sync();
    EXPECT_EQ(records(), QStringList({ "944 0", "943 1", "943 2", "943 3", "944 3" }));
    // The second run follows a queued request: permission was asked once.
    EXPECT_EQ(coordinator->permissionAsked.load(), 1);
    EXPECT_EQ(coordinator->pendingExports(), 0);
    EXPECT_FALSE(status.exportInProgress.load());

    // The run ended and none followed: the next one asks again.
    coordinator->allowed = false;
    request();
    sync();
    EXPECT_EQ(coordinator->permissionAsked.load(), 2);
    EXPECT_EQ(records().last(), "3466 ");
    EXPECT_EQ(coordinator->done.load(), 1);
}

TEST_F(UpdateDownloaderAndExporterTest, RequestsThatStartNoRun)
{
    struct Row
    {
        const char *name;
        std::function<void(Coordinator &)> arrange;
        bool exportingBefore;
        QStringList logged;
        bool exportingAfter;
    };
    // Monday 00:00 to Tuesday 00:00, which holds the clock's Monday noon.
    const QList<vek::rest::TimeWindow> monday { { 1, 1, 0, 1439 } };
    const Row rows[] = {
        { "inside a window", [&](Coordinator &c) { c.setDisabledUpdatePeriods(monday); }, true, { "1197 " }, false },
        { "no export folder", [](Coordinator &c) { c.setExportFolder(QString()); }, true, {}, false },
        { "both kinds off", [](Coordinator &c) { c.setSaveUpdate(false); }, true, {}, true },
        { "not allowed", [](Coordinator &c) { c.allowed = false; }, false, { "3466 " }, false },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        log->clear();
        coordinator->setExportFolder(tmp.filePath("export"));
        coordinator->setSaveUpdate(true);
        coordinator->setDisabledUpdatePeriods({});
        coordinator->allowed = true;
        row.arrange(*coordinator);
        status.exportInProgress = row.exportingBefore;
        request();
        sync();
        EXPECT_EQ(records(), row.logged);
        EXPECT_EQ(status.exportInProgress.load(), row.exportingAfter);
        EXPECT_EQ(coordinator->pendingExports(), 0);
        EXPECT_EQ(coordinator->done.load(), 0);
    }
    // The refused request inside the window was not kept: nothing runs once it closes.
    sync();
    EXPECT_FALSE(records().contains("944 0"));
    EXPECT_FALSE(QFileInfo::exists(tmp.filePath("export")));
}

TEST_F(UpdateDownloaderAndExporterTest, ValidatedPackageIsExported)
{
    struct Row
    {
        PackageState state;
        bool runs;
    };
    for (const Row &row : { Row { PackageState::ContentInvalid, false }, Row { PackageState::Downloaded, true } }) {
        SCOPED_TRACE(qint32(row.state));
        {
            // Qt's copy of the argument is made here and read on the coordinator's thread.
            const vek::SanitizerCallerHop hop(coordinator.get());
            emit pool->packageValidated_signal(row.state);
        }
        sync();
        if (row.runs) {
            ASSERT_TRUE(vek::test::waitUntil([this] { return coordinator->done.load() == 1; }));
        }
        EXPECT_EQ(records().contains("944 0"), row.runs);
    }
    EXPECT_TRUE(QFileInfo::exists(tmp.filePath("export")));
}

TEST_F(UpdateDownloaderAndExporterTest, StopDuringARunEndsItWithoutTheQueuedOne)
{
    holdPool();
    request();
    request();
    request();
    sync();
    EXPECT_EQ(coordinator->pendingExports(), 2);
    coordinator->requestInterruption();
    gate.open();
    ASSERT_TRUE(vek::test::waitUntil([this] { return coordinator->done.load() == 1; }));
    sync();
    EXPECT_EQ(records(), QStringList({ "944 0", "943 1", "943 2" }));
    EXPECT_FALSE(status.exportInProgress.load());
}

TEST_F(UpdateDownloaderAndExporterTest, StoppingTheCoordinatorEndsItsRunFirst)
{
    holdPool();
    request();
    sync();
    EXPECT_TRUE(status.exportInProgress.load());
    // The stop waits for the run, which waits for the pool.
    vek::test::DeadlineThread stopping("stopping the coordinator", [this] { coordinator->stopAndWait(); });
    gate.open();
    stopping.finish(30000);
    EXPECT_EQ(coordinator->done.load(), 1);
    EXPECT_FALSE(status.exportInProgress.load());
}

} // namespace
