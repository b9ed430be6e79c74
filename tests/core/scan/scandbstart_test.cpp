#include "common/base/exception.h"
#include "scandbfixture.h"
#include "scanrows.h"
#include "waituntil.h"

#include <QDeadlineTimer>
#include <QThread>

#include <atomic>
#include <thread>

namespace {

using namespace vek::test;
using vek::core::ScanDbPrivate;
using Reply = FakeDbpg::Reply;
using Fields = Log::LogParams;

// Records which start path the base took.
class StartRecordingDb : public TestScanDb
{
public:
    using TestScanDb::TestScanDb;

    bool start() override
    {
        started = true;
        return TestScanDb::start();
    }
    void startNonPersistent() override
    {
        startedNonPersistent = true;
        TestScanDb::startNonPersistent();
    }

    bool started = false;
    bool startedNonPersistent = false;
};

const QStringList InstanceClears { "scan.closeIncompletedRequests", "cached_scan.clearCachedRequests",
    "cached_scan.clearCachedScanResults", "cached_scan.clearCachedEstimateSize" };

class ScanDbStartTest : public ScanDbFixture
{
protected:
    QStringList clearCommands() const
    {
        QStringList commands;
        for (const FakeDbpg::Call &call : fake().calls()) {
            if (InstanceClears.contains(call.command))
                commands.append(call.command);
        }
        return commands;
    }
};

TEST_F(ScanDbStartTest, AbsentVersionsAreStored)
{
    fake().reset();
    StartRecordingDb db(&clock);
    db.initWithRegistry(&registry);
    db.checkCachedScanSchema();
    db.checkWebhookSchema();
    EXPECT_EQ(fake().storedSchemaVersion("scan"), 39);
    EXPECT_EQ(fake().storedSchemaVersion("cached_scan"), 8);
    EXPECT_EQ(fake().storedSchemaVersion("webhook"), 0);
}

TEST_F(ScanDbStartTest, StoredVersionsAreChecked)
{
    struct Row
    {
        const char *name;
        const char *schema;
        int stored;
        QString error; // empty: passes
    };
    const Row rows[] = {
        { "webhook 0 passes", "webhook", 0, "" },
        { "webhook 1", "webhook", 1, "Schema version doesn't match expected version, expected = 0, actually = 1" },
        { "cached_scan 8 passes", "cached_scan", 8, "" },
        { "cached_scan 7", "cached_scan", 7,
            "Schema version doesn't match expected version, expected = 8, actually = 7" },
    };
    auto db = initialisedDb();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fake().setStoredSchemaVersion(row.schema, row.stored);
        QString error;
        try {
            if (QLatin1String(row.schema) == QLatin1String("webhook"))
                db->checkWebhookSchema();
            else
                db->checkCachedScanSchema();
        } catch (const vek::Exception &e) {
            error = e.message();
            EXPECT_EQ(e.code(), 0);
        }
        EXPECT_EQ(error, row.error);
        EXPECT_EQ(fake().storedSchemaVersion(row.schema), row.stored);
    }
}

TEST_F(ScanDbStartTest, ModeDecidesTheStartPath)
{
    struct Row
    {
        const char *name;
        std::optional<QString> mode; // no value: no core configuration in the registry
        bool persistent;
    };
    const Row rows[] = {
        { "no configuration", std::nullopt, true },
        { "standalone", QString("1"), true },
        { "shared", QString("4"), true },
        { "non-persistent", QString("3"), false },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fake().reset();
        registry.add(static_cast<vek::core::CoreConfigLoader *>(nullptr));
        if (row.mode)
            configure({ { "global/dbmode", *row.mode }, { "global/instance_name", "node-a" } });

        StartRecordingDb db(&clock);
        db.initWithRegistry(&registry);
        EXPECT_EQ(db.started, row.persistent);
        EXPECT_EQ(db.startedNonPersistent, !row.persistent);
        EXPECT_EQ(clearCommands(), row.persistent ? InstanceClears : QStringList());
        EXPECT_EQ(db.dbMode(), row.mode ? row.mode->toInt() : 1);
        EXPECT_EQ(db.instanceName(), row.mode ? "node-a" : "");
        EXPECT_EQ(fake().bookedEvents(), QStringList { "on_connection_failed_permanently" });
    }
}

// A non-persistent facade starts no clean-up timer: a persistent one made after it, with the same period,
// runs two steps while the first has run none.
TEST_F(ScanDbStartTest, NonPersistentModeRunsNoCleanupTimer)
{
    fake().setRows("scan.deleteRequestsAfterTime", {}); // no row: the step goes on at the next tick
    configure({ { "global/dbmode", "3" } });
    ScanDbPrivate nonPersistent(&clock);
    nonPersistent.initWithRegistry(&registry);
    configure({ { "global/dbmode", "1" } });
    ScanDbPrivate persistent(&clock);
    persistent.initWithRegistry(&registry);

    const qint64 now = clock.now().toMSecsSinceEpoch();
    nonPersistent.requestCleanup(1000);
    persistent.requestCleanup(2000);
    const auto passesAt = [](qint64 point) {
        int count = 0;
        for (const FakeDbpg::Call &call : fake().calls("scan.deleteRequestsAfterTime"))
            count += call.arguments.value(1).toLongLong() == point ? 1 : 0;
        return count;
    };
    ASSERT_TRUE(waitUntil([&] { return passesAt(now - 2000) >= 2; }));
    EXPECT_EQ(passesAt(now - 1000), 0);
}

TEST_F(ScanDbStartTest, EveryClearRunsWhenTheFirstFails)
{
    fake().setFailure("scan.closeIncompletedRequests", -1, "relation is locked");
    for (const QString &command : InstanceClears.mid(1))
        fake().setRows(command, {});
    auto db = initialisedDb();
    db->clearInstanceState();

    EXPECT_EQ(clearCommands(), InstanceClears);
    const auto close = fake().calls("scan.closeIncompletedRequests");
    ASSERT_EQ(close.size(), 1);
    const QVariantList shorts { QVariant::fromValue<short>(1), QVariant::fromValue<short>(3),
        QVariant::fromValue<short>(255), QVariant::fromValue<short>(0), QVariant::fromValue<short>(3) };
    EXPECT_EQ(close.first().arguments, shorts);
    for (const QVariant &argument : close.first().arguments)
        EXPECT_EQ(argument.metaType(), QMetaType::fromType<short>());
    for (const FakeDbpg::Call &call : fake().calls()) {
        if (call.command.startsWith("cached_scan.clear")) {
            EXPECT_EQ(call.arguments, QVariantList { QVariant::fromValue<short>(1) });
        }
    }
    const auto failed = logged(4046);
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed.first()->level, Log::Error);
    EXPECT_EQ(failed.first()->category, "core.db");
    EXPECT_EQ(failed.first()->message, "Failed to clean incompleted requests");
    EXPECT_EQ(failed.first()->params, (Fields { { "error", "relation is locked" } }));
    for (quint64 id : { 4419, 4420, 4421 })
        EXPECT_TRUE(logged(id).isEmpty());
}

TEST_F(ScanDbStartTest, ConnectionFailureNotificationIsSignalledFromTheModulesThread)
{
    ScanDbPrivate db(&clock);
    db.initWithRegistry(&registry);
    std::atomic<int> emitted { 0 };
    std::thread::id emittedOn;
    QObject::connect(
        &db, &ScanDbPrivate::connectionFailedPermanently_signal, &db,
        [&] {
            emittedOn = std::this_thread::get_id();
            ++emitted;
        },
        Qt::DirectConnection);

    fake().notify("on_connection_failed_permanently");
    fake().notify("ON_CONNECTION_FAILED_PERMANENTLY");
    fake().notify("on_lost_connection");
    ASSERT_TRUE(fake().waitForDeliveries());
    EXPECT_EQ(emitted, 1);
    EXPECT_EQ(emittedOn, fake().notifierThread());
}

// The facade is deleted on a thread of its own while the application thread runs one of its clean-up steps,
// whose passes use the facade; the deletion waits for the step. The flags that hand the moment over are
// relaxed so that they order nothing: under ThreadSanitizer a teardown that lets the base classes' destructors
// run before the step has ended shows as a race on the vptr.
TEST_F(ScanDbStartTest, DeletionDuringASlowCleanupStepIsSafe)
{
    std::atomic<bool> stepRunning { false };
    std::atomic<bool> deleting { false };
    fake().setHandler("scan.deleteRequestsAfterTime", [&](const FakeDbpg::Call &) {
        stepRunning.store(true, std::memory_order_relaxed);
        const QDeadlineTimer deadline(10000);
        while (!deleting.load(std::memory_order_relaxed) && !deadline.hasExpired())
            QThread::msleep(1);
        // A full batch: the step goes on with its next pass.
        return Reply::rows({ QVariant(QVariantList { 10 }) });
    });

    // Made and started on this thread: Qt hands a timer's start from another thread over out of the tool's sight.
    auto *db = new ScanDbPrivate(&clock);
    db->initWithRegistry(&registry);
    db->requestCleanup(3600000);
    std::atomic<bool> deleted { false };
    std::thread owner([&] {
        const QDeadlineTimer deadline(10000);
        while (!stepRunning.load(std::memory_order_relaxed) && !deadline.hasExpired())
            QThread::msleep(1);
        deleting.store(true, std::memory_order_relaxed);
        delete db;
        deleted = true;
    });
    const bool done = waitUntil([&] { return deleted.load(); });
    owner.join();
    ASSERT_TRUE(done);
    EXPECT_TRUE(stepRunning);
    // The held pass and at least one after it, while the deletion waited.
    EXPECT_GE(fake().calls("scan.deleteRequestsAfterTime").size(), 2);
}

} // namespace
