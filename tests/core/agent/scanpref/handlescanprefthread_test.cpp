/*
 * Runs the thread that finds the active engines and starts the conversion block for them, using a
 * core pool over fake tables. The thread takes a DLP step and then a DS step, each logging a start
 * and, unless interrupted, an outcome. A step needs an engine and its database in production; if
 * the status records then give no single active engine, the thread pauses and tries again. Tests
 * install packages and records, start the pool before the thread, and compare logged ids, pauses
 * and requests.
 */
#include "scanpreffixture.h"

#include "../../engine/corepoolfixture.h"
#include "core/agent/scanpref/handlescanprefthread.h"
#include "core/engine/corestatusmanager.h"
#include "corestatusmanagertestaccess.h"
#include "tempdir.h"

#include <QDeadlineTimer>

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using vek::core::CoreEngineStatus;
using vek::core::CoreStatusManagerTestAccess;
using vek::test::EngineAnswer;
using vek::test::FakeEngineTable;
using vek::test::policyDocument;

// Counts the pauses and lets a test act in one.
class CountingThread : public vek::core::HandleScanPrefThread
{
public:
    using HandleScanPrefThread::HandleScanPrefThread;

    // Atomic because the thread counts while a test may be reading, as the interruption test does.
    std::atomic<int> pauses { 0 };
    // Called on the tested thread with the number of the pause, starting at 1. Nothing guards it,
    // so set it before start().
    std::function<void(int)> onPause;

protected:
    bool pause() override
    {
        const int count = ++pauses;
        if (onPause)
            onPause(count);
        return HandleScanPrefThread::pause();
    }
};

// Content type 0 is an engine and 1 a database; state 3 is in production and state 1 is not.
FakeEngineTable::PackageRow packageRow(qint32 contentType, const QString &engineId, qint32 state)
{
    return { contentType, engineId, "1", "Name", "type", engineId + "_1", "a.zip", state, 100, false, {} };
}

// The tests use type 7 for DLP engines and type 4 for DS engines.
CoreEngineStatus engineRecord(const QString &id, quint32 type, bool active, qint32 interfaceVersion = 12)
{
    CoreEngineStatus record;
    record.id = id;
    record.engine_type = type;
    record.active = active;
    record.engine_interface_version = interfaceVersion;
    return record;
}

// The scan-preference services, and the core's pool over the fake "engine" tables with the status table.
class HandleScanPrefThreadTest : public vek::test::ScanPrefFixture
{
protected:
    void SetUp() override
    {
        // Must come first, as the pool below is built with the base fixture's audit.
        ScanPrefFixture::SetUp();
        table.install(fake());
        engines = std::make_unique<vek::update::PackageDb>(tmp.mkdir("engines"), vek::update::ContentType::Engine);
        databases
            = std::make_unique<vek::update::PackageDb>(tmp.mkdir("databases"), vek::update::ContentType::Database);
        pool = std::make_unique<vek::test::TestCorePool>(QDir(engines->packagesDir()), QDir(databases->packagesDir()),
            vek::update::RemoteFile(), engines.get(), databases.get(), audit.get(), &statuses,
            QSet<QString> { QStringLiteral("*") }, 60000, &clock);
        pool->initDatabases(&manager);
        table.install(fake());
        registry.add<vek::core::UpdatePool>(pool.get());
        registry.add(&statuses);
    }
    void TearDown() override
    {
        // The pool was given plain pointers to the base fixture's audit and to the package
        // databases, so it is stopped and destroyed before the base class takes its own parts
        // down. A test may have stopped it already.
        if (pool->isRunning())
            pool->stopAndWait();
        pool.reset();
        ScanPrefFixture::TearDown();
    }

    // An engine and its database in production.
    void installEngine(const QString &id)
    {
        table.addPackage(packageRow(0, id, 3));
        table.addPackage(packageRow(1, id, 3));
    }
    void setRecord(const CoreEngineStatus &record) { CoreStatusManagerTestAccess::setEngineRecord(statuses, record); }

    // Starts the pool and the thread and serves the schema engine's calls until the thread ends.
    void runToEnd(CountingThread &thread)
    {
        pool->start();
        ASSERT_TRUE(pool->waitUntilReady());
        thread.start();
        // Polls instead of blocking in thread.wait(), because the engine's calls are served from
        // here while the thread runs.
        const bool finished = vek::test::waitUntil([&] { return thread.isFinished(); }, 30000);
        // A QThread must not be destroyed while it runs, so a late thread is interrupted and given
        // another 30 seconds before the test fails.
        if (!finished) {
            thread.requestInterruption();
            vek::test::waitUntil([&] { return thread.isFinished(); }, 30000);
        }
        // A failed ASSERT leaves only this helper; the caller's remaining checks still run.
        ASSERT_TRUE(finished);
    }
    // The thread's own messages, in order.
    QList<quint64> threadIds()
    {
        QList<quint64> ids;
        // Keeps the DLP step's ids, 3766 to 3771, and the DS step's, 4312 to 4317, and drops
        // whatever else is logged under this source.
        for (const quint64 id : loggedIds(QStringLiteral("core.update"))) {
            if ((id >= 3766 && id <= 3771) || (id >= 4312 && id <= 4317))
                ids << id;
        }
        return ids;
    }

    vek::test::TempDir tmp;
    FakeEngineTable table;
    vek::test::ManualClock clock;
    vek::core::CoreStatusManager statuses;
    std::unique_ptr<vek::update::PackageDb> engines;
    std::unique_ptr<vek::update::PackageDb> databases;
    std::unique_ptr<vek::test::TestCorePool> pool;
};

// Missing packages end a step at once, without a pause: 3767 and 4313 without an engine, 3768 and
// 4314 without its database in production. In the second row DLP's database is in state 1, and DS
// has none, since the one for av_1_linux does not count. The active record alone is not enough.
TEST_F(HandleScanPrefThreadTest, EnginesNotInUse)
{
    struct Row
    {
        const char *name;
        QList<FakeEngineTable::PackageRow> packages;
        QList<quint64> ids;
    };
    const Row rows[] = {
        { "no engine available", { packageRow(0, "av_1_linux", 3), packageRow(1, "av_1_linux", 3) },
            { 3766, 3767, 4312, 4313 } },
        { "databases not in production",
            { packageRow(0, "dlp_1_linux", 3), packageRow(1, "dlp_1_linux", 1), packageRow(0, "ds_1_linux", 3),
                packageRow(1, "av_1_linux", 3) },
            { 3766, 3768, 4312, 4314 } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        table.clear();
        table.install(fake());
        for (const auto &package : row.packages)
            table.addPackage(package);
        setRecord(engineRecord(QStringLiteral("dlp_1_linux"), 7, true));
        CountingThread thread(&registry);
        thread.setPause(0ms);
        runToEnd(thread);
        pool->stopAndWait();
        EXPECT_EQ(threadIds(), row.ids);
        EXPECT_EQ(thread.pauses.load(), 0);
        EXPECT_TRUE(requests().isEmpty());
        output->clear();
    }
}

// Two active records of type 7 leave no single engine to choose. The step gives up with 3769 after
// 30 pauses, which take no time at a length of zero, and the DS step still runs and finds no
// engine.
TEST_F(HandleScanPrefThreadTest, TwoActiveEnginesEndEveryTryUntilTheLast)
{
    installEngine("dlp_1_linux");
    setRecord(engineRecord("dlp_1_linux", 7, true));
    setRecord(engineRecord("dlp_1_windows", 7, true));
    CountingThread thread(&registry);
    thread.setPause(0ms);
    runToEnd(thread);
    EXPECT_EQ(thread.pauses.load(), 30);
    EXPECT_EQ(threadIds(), (QList<quint64> { 3766, 3769, 4312, 4313 }));
    EXPECT_TRUE(requests().isEmpty());
}

// The record turns active during the second pause, so the next try succeeds and the count stays at
// 2. The policy's only preference is certainty_threshold, which is not sent at interface version
// 12, so the request also shows which version was used.
TEST_F(HandleScanPrefThreadTest, EngineActivatedDuringAPauseIsFoundAtTheNextTry)
{
    installEngine("dlp_1_linux");
    setRecord(engineRecord("dlp_1_linux", 7, false, 13));
    usePolicy(policyDocument({ { 1, 0, R"({"dlp.filescan.certainty_threshold": 70})" } }, {}));
    script({ { 2, QString() } });
    CountingThread thread(&registry);
    thread.setPause(0ms);
    thread.onPause = [this](int count) {
        if (count == 2)
            setRecord(engineRecord("dlp_1_linux", 7, true, 13));
    };
    runToEnd(thread);
    EXPECT_EQ(thread.pauses.load(), 2);
    EXPECT_EQ(threadIds(), (QList<quint64> { 3766, 3770, 4312, 4313 }));
    ASSERT_EQ(requests().size(), 1);
    EXPECT_EQ(requests()[0].value("engine_id").toString(), "dlp_1_linux");
    EXPECT_EQ(requests()[0].value("pref_schema_version").toDouble(), 0.0);
    // Interface version 13 came from the status record.
    EXPECT_EQ(requests()[0].value("pref_in").toString(), R"({"1":{"certainty_threshold":70}})");
}

// The thread goes by type 7 in the record, the block by the engine id. The block skips this id
// with 3741 and reports success, so the thread logs 3770 just as after a conversion.
TEST_F(HandleScanPrefThreadTest, TypeSevenEngineOfAnotherNameIsSkippedByTheBlock)
{
    installEngine("dlp_1_linux");
    setRecord(engineRecord("xdlp_1_linux", 7, true));
    CountingThread thread(&registry);
    thread.setPause(0ms);
    runToEnd(thread);
    EXPECT_EQ(threadIds(), (QList<quint64> { 3766, 3770, 4312, 4313 }));
    EXPECT_EQ(loggedIds(), QList<quint64> { 3741 });
    EXPECT_TRUE(requests().isEmpty());
}

TEST_F(HandleScanPrefThreadTest, DsEngineGetsThePoolsConfiguration)
{
    struct Row
    {
        const char *name;
        std::optional<QString> stored; // under the engine's name; none: reading it fails
        QString configuration;
        QString request;
    };
    // The pool answers a failed read with an empty configuration: the policy-based conversion runs.
    const Row rows[] = {
        { "read fails", std::nullopt, "", R"({"1":{"advanced_setting.a":1}})" },
        { "stored under the name without the version", R"({"schema-version":0.5})", R"({"schema-version":0.5})",
            R"({"config":{"schema-version":0.5}})" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        table.clear();
        table.install(fake());
        installEngine("ds_12_linux");
        // The engine is ds_12_linux, but its configuration is looked up as ds_linux, without the
        // 12.
        if (row.stored)
            table.setConfiguration("ds_linux", *row.stored);
        else
            table.setAnswer("engine.getConfiguration", FakeEngineTable::Answer::Failure);
        setRecord(engineRecord("ds_12_linux", 4, true));
        usePolicy(policyDocument({ { 1, 0, R"({"ds.filescan.advanced_setting.a": 1})" } }, {}));
        script({ { 2, QString() } });
        CountingThread thread(&registry);
        thread.setPause(0ms);
        runToEnd(thread);
        // runToEnd() starts the pool again for the next row, whose tables are set up while it is
        // stopped.
        pool->stopAndWait();
        EXPECT_EQ(thread.dsEngineConfiguration(), row.configuration);
        EXPECT_EQ(threadIds(), (QList<quint64> { 3766, 3767, 4312, 4316 }));
        EXPECT_EQ(prefIns(), QStringList { row.request });
    }
}

// Only the start of the DLP step is logged: the interrupted step reports no outcome, and the DS
// step does not begin although its engine is installed.
TEST_F(HandleScanPrefThreadTest, InterruptionEndsAPauseAndSkipsTheRest)
{
    installEngine("dlp_1_linux");
    installEngine("ds_1_linux");
    setRecord(engineRecord("dlp_1_linux", 7, true));
    setRecord(engineRecord("dlp_1_windows", 7, true));
    CountingThread thread(&registry);
    // An hour cannot run out within the test, so only the interruption can end this pause.
    thread.setPause(1h);
    pool->start();
    ASSERT_TRUE(pool->waitUntilReady());
    thread.start();
    // The count rises just before the base class starts to wait, so the interruption may arrive
    // slightly before the wait or during it and must end it in both cases.
    ASSERT_TRUE(vek::test::waitUntil([&] { return thread.pauses.load() == 1; }));
    thread.requestInterruption();
    EXPECT_TRUE(thread.wait(QDeadlineTimer(20000)));
    EXPECT_EQ(thread.pauses.load(), 1);
    EXPECT_EQ(threadIds(), QList<quint64> { 3766 });
}

// Each step reports the missing table by itself, 3771 and then 4317, so the first failure does not
// stop the second step. DS has no package here either; 4317 instead of 4313 shows that the table
// is looked for first.
TEST_F(HandleScanPrefThreadTest, MissingStatusTableEndsEachStep)
{
    installEngine("dlp_1_linux");
    vek::ServiceRegistry poolOnly;
    poolOnly.add<vek::core::UpdatePool>(pool.get());
    CountingThread thread(&poolOnly);
    runToEnd(thread);
    EXPECT_EQ(threadIds(), (QList<quint64> { 3766, 3771, 4312, 4317 }));
    EXPECT_TRUE(requests().isEmpty());
}

} // namespace
