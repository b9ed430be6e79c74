/*
 * Drives the core update pool through its getters, setters, configuration page builder, timers and
 * failure counters. Most tests fill the fake package table, start the pool and then call it from
 * the test thread, from the pool's own thread, or from both. Timers and counters belong to the
 * pool thread, so tests of a running pool read them inside onPoolThread and compare the copies
 * afterwards. Calls that might block run under a deadline. Events are posted rather than called
 * directly, so the receiver shows them only after deliverPosted().
 */
#include "corepoolfixture.h"

#include "common/base/vekevent.h"

#include <QTimer>

#include <atomic>
#include <functional>

namespace {

using vek::test::CorePoolFixture;
using vek::test::FakeEngineTable;
using vek::test::runWithDeadline;
using vek::update::Package;
using vek::update::PackageState;

// 24 * 60 * 60 * 1000 milliseconds: the interval once a report has run.
constexpr int DayMs = 86400000;

// Content type 0 is an engine and 1 a database; in these tests state 1 means downloaded and 3
// production. The folder joins id and version, so eng_1_windows with 2.1 lives in
// eng_1_windows_2.1 and two versions of one id never share a folder.
FakeEngineTable::PackageRow row(qint32 contentType, const QString &engineId, const QString &version, qint32 state)
{
    return { contentType, engineId, version, "Name", "av", engineId + "_" + version, "a.zip", state, 100, false, {} };
}

class CoreUpdatePoolTest : public CorePoolFixture
{
protected:
    int commandCount(const QString &command) const { return fake().calls(command).size(); }
};

TEST_F(CoreUpdatePoolTest, GettersAnswerFromAnotherThreadAndOnThePoolThread)
{
    startPool();
    // The test thread is not the pool's: these hop.
    EXPECT_EQ(pool->getEnginePackage("eng_1_windows", PackageState::Production).version, "1.0");
    // The version narrows the search: no production row has 9.9, so the answer is an empty record
    // and not the 1.0 that would match without it.
    EXPECT_EQ(pool->getEnginePackage("eng_1_windows", PackageState::Production, "9.9").engineId, "");
    EXPECT_EQ(pool->getDatabasePackage("eng_1_windows", PackageState::Downloaded).version, "2.0");
    EXPECT_EQ(pool->getAvailableEngines(), QStringList { "eng_1_windows" });

    Package onPool;
    QStringList enginesOnPool;
    // Waiting for itself would never end.
    runWithDeadline("getters on the pool thread", [&] {
        // Both getters run on the thread that would normally serve them, so they have to answer
        // directly instead of queueing a request to that thread.
        pool->onPoolThread([&] {
            onPool = pool->getEnginePackage("eng_1_windows", PackageState::Production);
            enginesOnPool = pool->getAvailableEngines();
        });
    });
    EXPECT_EQ(onPool.version, "1.0");
    EXPECT_EQ(enginesOnPool, QStringList { "eng_1_windows" });
}

// The pool checks the id against its accepted names before it asks the table. The unchanged
// command count proves this; an empty record alone could also come from a search without a match.
TEST_F(CoreUpdatePoolTest, ARejectedIdGivesAnEmptyRecordWithoutACommand)
{
    // Replaces the fixture's pool by one that accepts only "other", so it has to come before the
    // start.
    makePool({ "other" });
    startPool();
    // Taken after the start, so that commands sent during set-up do not enter the comparison.
    const int before = commandCount("engine.fetchPackageOfEngine");
    EXPECT_EQ(pool->getEnginePackage("eng_1_windows", PackageState::Production).engineId, "");
    EXPECT_EQ(pool->getDatabasePackage("eng_1_windows", PackageState::Downloaded).engineId, "");
    EXPECT_EQ(commandCount("engine.fetchPackageOfEngine"), before);
}

TEST_F(CoreUpdatePoolTest, APendingStopLeavesTheInitialValues)
{
    // Puts a database in production, so that the empty database answer below comes from the stop
    // and not from a missing row. The production id list at the end needs this row too.
    table.addPackage(row(1, "eng_1_windows", "2.1", 3));
    startPool();
    // Only the interruption flag is set; the thread still runs. The getters see the flag and hand
    // back default values instead of reading the table.
    pool->requestInterruption();
    const Package package = pool->getEnginePackage("eng_1_windows", PackageState::Production);
    EXPECT_EQ(package.engineId, "");
    EXPECT_EQ(package.version, "");
    EXPECT_EQ(package.dTime, 0u);
    EXPECT_FALSE(package.generated);
    EXPECT_EQ(pool->getDatabasePackage("eng_1_windows", PackageState::Production).engineId, "");
    EXPECT_EQ(pool->getAvailableEngines(), QStringList());
    // Not a getter of the pool thread: it answers all the same.
    EXPECT_EQ(pool->getProductionEngineIds(), QStringList { "eng_1_windows" });
}

TEST_F(CoreUpdatePoolTest, EngineListsKeepTheDatabaseOrderAndDropRejectedIds)
{
    // Starts without the fixture's rows, which would otherwise mix into the expected lists.
    table.clear();
    table.install(fake());
    // These ids get a production engine and a downloaded database, which makes them available but
    // keeps them out of the production list. The order is not alphabetical, so a sorted answer
    // would fail.
    for (const QString &id : QStringList { "zz_1_linux", "xx_1_linux", "eng_1_windows" }) {
        table.addPackage(row(0, id, "1", 3));
        table.addPackage(row(1, id, "1", 1));
    }
    // A production database without an engine row: listed by getProductionEngineIds, absent from
    // getAvailableEngines.
    for (const QString &id : QStringList { "yy_1_linux", "eng_2_linux", "ab_1_linux" })
        table.addPackage(row(1, id, "1", 3));
    // Accepts ids by their leading name, so xx_1_linux drops out of the first list and yy_1_linux
    // out of the second, while the rest keep their places.
    makePool({ "zz", "eng", "ab" });
    startPool();
    EXPECT_EQ(pool->getAvailableEngines(), (QStringList { "zz_1_linux", "eng_1_windows" }));
    EXPECT_EQ(pool->getProductionEngineIds(), (QStringList { "eng_2_linux", "ab_1_linux" }));
}

TEST_F(CoreUpdatePoolTest, ProductionEngineIdsAreReadOnTheCallersThread)
{
    table.addPackage(row(1, "eng_1_windows", "2.1", 3));
    startPool();
    // Atomic because the test thread writes it while the pool thread reads it.
    std::atomic<bool> release { false };
    // The pool thread is busy until released: a hop would wait for it.
    QMetaObject::invokeMethod(
        pool.get(),
        [&release] {
            while (!release.load())
                QThread::msleep(1);
        },
        Qt::QueuedConnection);
    QStringList ids;
    // The pool thread is released only after this call returns, so a getter that waited for it
    // could not finish before the deadline.
    runWithDeadline("production ids while the pool thread is busy", [&] { ids = pool->getProductionEngineIds(); });
    // Lets the queued lambda end; without it the pool thread would never get back to its event
    // loop and could not be stopped.
    release.store(true);
    EXPECT_EQ(ids, QStringList { "eng_1_windows" });
}

// The pool is not started here, so the slots run as plain calls on the test thread. A non-empty id
// sets the marker and a null string clears it.
TEST_F(CoreUpdatePoolTest, CustomPackageMarker)
{
    // Starts as true, so the false below shows that the slot wrote the answer.
    bool running = true;
    pool->isCustomPackageRunning_slot(&running);
    EXPECT_FALSE(running);
    // A null result pointer has to be tolerated.
    pool->isCustomPackageRunning_slot(nullptr);
    pool->setRunningCustomPackage_slot("custom-1");
    pool->isCustomPackageRunning_slot(&running);
    EXPECT_TRUE(running);
    pool->setRunningCustomPackage_slot(QString());
    pool->isCustomPackageRunning_slot(&running);
    EXPECT_FALSE(running);
}

TEST_F(CoreUpdatePoolTest, WaitUntilReady)
{
    // Written by the waiting thread and read here only after finish(), so it needs no lock.
    bool ready = false;
    // Waiting before the thread runs: it keeps polling until the set-up hook ends.
    vek::test::DeadlineThread waiter("waiting for the pool", [&] { ready = pool->waitUntilReady(); });
    startPool();
    waiter.finish();
    EXPECT_TRUE(ready);
    ASSERT_TRUE(pool->cycleTimer());
    runWithDeadline("waiting for a ready pool", [&] { ready = pool->waitUntilReady(); });
    EXPECT_TRUE(ready);
    int interval = 0;
    bool active = false;
    // Interval and activity are copied on the pool thread because the timer lives there. The cycle
    // is expected once a minute, 60000 ms, and already running when the pool reports ready.
    pool->onPoolThread([&] {
        interval = pool->cycleTimer()->interval();
        active = pool->cycleTimer()->isActive();
    });
    EXPECT_EQ(interval, 60000);
    EXPECT_TRUE(active);
}

TEST_F(CoreUpdatePoolTest, WaitUntilReadyAnswersFalseOnceTheThreadDiedInItsSetUp)
{
    pool->failSetup = true;
    pool->start();
    // Starts as true, so only an answer of false can satisfy the check. The wait has to notice the
    // dead thread, since the ready state it polls for will never come.
    bool ready = true;
    runWithDeadline("waiting for a pool whose set-up failed", [&] { ready = pool->waitUntilReady(); });
    EXPECT_FALSE(ready);
    // Log records are looked up only after settle(), so that a record still on its way is not
    // missed.
    ASSERT_TRUE(log->settle());
    const auto error = log->find(4760);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->level, Log::Error);
    EXPECT_EQ(error->category, "core.update");
}

// Engine configuration and its page.

struct PageCase
{
    // Shown by SCOPED_TRACE when the case fails.
    const char *name;
    QString stored;
    // Empty when no page may be built.
    QString page;
};

// The builder is static, so these cases need neither a pool nor a table.
TEST(EngineConfigPage, BuiltFromTheStoredSchema)
{
    // %1 is the display name, %2 the product id and %3 the stored schema list. Keys are in
    // alphabetical order because QJsonObject writes them so; the first full case stores "id"
    // before "display_name" and gets them back swapped.
    const QString group
        = R"({"display_name":"Engine Configuration","fields":[{"display_name":"%1","fields":[)"
          R"({"display_name":"Configuration","fields":%3,"id":"config","rest":"/admin/engine/%2/config",)"
          R"("type":"crudpage"}],"id":"%2","page_title":"%1","type":"page"}],"id":"engine",)"
          R"("type":"pagegroup"})";
    // Text that is not JSON gives no page, while missing or wrongly typed parts count as empty: a
    // schema that is an object becomes "[]". The product id ends up in the path
    // /admin/engine/<id>/config, so ids that could change that path, such as "..", "a/b" or
    // "e?x=1", give no page, yet dots inside "eng-1.2_x" are accepted.
    const QList<PageCase> cases = {
        { "no JSON", "invalid", "" },
        { "empty text", "", "" },
        { "whole document", R"({"product":{"id":"eng-1.2_x","display_name":"Eng"},"schema":[{"id":"a"}],"v":1})",
            R"({"product":{"display_name":"Eng","id":"eng-1.2_x"},"schema":[)"
                + group.arg("Eng", "eng-1.2_x", R"([{"id":"a"}])") + R"(],"v":1})" },
        { "no product", R"({"schema":[]})", R"({"schema":[)" + group.arg("", "", "[]") + "]}" },
        { "no schema key", R"({"product":{"id":"e","display_name":"E"}})",
            R"({"product":{"display_name":"E","id":"e"},"schema":[)" + group.arg("E", "e", "[]") + "]}" },
        { "schema not a list", R"({"product":{"id":"e"},"schema":{"a":1}})",
            R"({"product":{"id":"e"},"schema":[)" + group.arg("", "e", "[]") + "]}" },
        { "not an object", "[1,2]", R"({"schema":[)" + group.arg("", "", "[]") + "]}" },
        { "id climbing out", R"({"product":{"id":"../../config/webhook"}})", "" },
        { "id with a slash", R"({"product":{"id":"a/b"}})", "" },
        { "id dot", R"({"product":{"id":"."}})", "" },
        { "id dot dot", R"({"product":{"id":".."}})", "" },
        { "id with a query", R"({"product":{"id":"e?x=1"}})", "" },
    };
    for (const PageCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vek::core::UpdatePool::buildEngineConfigPage(c.stored), c.page);
    }
}

TEST_F(CoreUpdatePoolTest, ConfigurationAndPageFromAnotherThread)
{
    // Configuration and schema are stored per engine without its interface version: the key is
    // eng_windows although the pool is asked for eng_1_windows.
    table.setConfiguration("eng_windows", R"({"k":1})");
    table.setSchema("eng_windows", R"({"product":{"id":"eng"},"schema":[]})");
    startPool();
    const auto pair = pool->getEngineConfigurationAndSchema("eng_1_windows");
    EXPECT_EQ(pair.first, R"({"k":1})");
    EXPECT_EQ(pair.second, vek::core::UpdatePool::buildEngineConfigPage(R"({"product":{"id":"eng"},"schema":[]})"));
    EXPECT_TRUE(pair.second.contains("/admin/engine/eng/config"));

    QPair<QString, QString> onPool;
    runWithDeadline("configuration on the pool thread", [&] {
        pool->onPoolThread([&] {
            // With the stop pending, the getter leaves both halves of the pair at their initial
            // text "invalid".
            pool->requestInterruption();
            onPool = pool->getEngineConfigurationAndSchema("eng_1_windows");
        });
    });
    EXPECT_EQ(onPool.first, "invalid");
    EXPECT_EQ(onPool.second, "invalid");
}

TEST_F(CoreUpdatePoolTest, SettersStoreAndAnswerFalseWhileStopping)
{
    startPool();
    bool ok = false;
    pool->onPoolThread([&] {
        pool->setEngineConfiguration_slot("eng_1_windows", "first", &ok);
        EXPECT_TRUE(ok);
        pool->setEngineSchema_slot("eng_1_windows", "{}", &ok);
        EXPECT_TRUE(ok);
        // From here on the setters have to refuse and say so through the flag, which is still true
        // from the call before.
        pool->requestInterruption();
        pool->setEngineConfiguration_slot("eng_1_windows", "second", &ok);
        EXPECT_FALSE(ok);
        // Set back to true, so that a schema setter which left the flag untouched would be caught.
        ok = true;
        pool->setEngineSchema_slot("eng_1_windows", "[]", &ok);
        EXPECT_FALSE(ok);
    });
    // The values from before the stop remain, so the refused calls stored nothing.
    EXPECT_EQ(table.configuration("eng_windows").toString(), "first");
    EXPECT_EQ(table.schema("eng_windows").toString(), "{}");
}

// Statistics.

struct DelayCase
{
    const char *name;
    QTime now;
    QString time;
    int interval;
};

TEST_F(CoreUpdatePoolTest, FirstReportAtTheConfiguredTimeOfDay)
{
    startPool();
    // The delay runs to the next occurrence of the time: from 3:00 to 02:30 is 23.5 hours or
    // 84600000 ms, and from 03:00:30 to 03:00 it is a day less 30 seconds or 86370000 ms. Text
    // that gives no valid time yields 0.
    const QList<DelayCase> cases = {
        { "passed today: tomorrow", QTime(3, 0), "02:30", 23 * 3600000 + 1800000 },
        { "later today", QTime(3, 0), "04:15", 3600000 + 900000 },
        { "this minute, seconds past", QTime(3, 0, 30), "03:00", DayMs - 30000 },
        { "one-digit hour", QTime(2, 0), "3:00", 3600000 },
        { "unparsable: at once", QTime(2, 0), "three", 0 },
        { "hour out of range", QTime(2, 0), "25:00", 0 },
    };
    for (const DelayCase &c : cases) {
        SCOPED_TRACE(c.name);
        clock.set(QDateTime(QDate(2024, 1, 15), c.now));
        int interval = -1;
        bool active = false;
        pool->onPoolThread([&] {
            pool->modifyReportStatInfoInterval_slot(true, c.time);
            interval = pool->statisticsTimer()->interval();
            active = pool->statisticsTimer()->isActive();
            // Switched off within the same call, so the event loop cannot run in between and a
            // timer with interval 0 never fires a report.
            pool->modifyReportStatInfoInterval_slot(false, c.time);
        });
        EXPECT_EQ(interval, c.interval);
        EXPECT_TRUE(active);
    }
    bool active = true;
    pool->onPoolThread([&] { active = pool->statisticsTimer()->isActive(); });
    EXPECT_FALSE(active);
}

TEST_F(CoreUpdatePoolTest, AReportPostsTheEventAndGoesDaily)
{
    startPool();
    clock.set(QDateTime(QDate(2024, 1, 15), QTime(3, 0)));
    int interval = 0;
    bool active = false;
    pool->onPoolThread([&] {
        // Sets 84600000 ms first, so the change to a full day after the report is visible.
        pool->modifyReportStatInfoInterval_slot(true, "02:30");
        pool->reportStatInfo_slot();
        interval = pool->statisticsTimer()->interval();
        active = pool->statisticsTimer()->isActive();
    });
    EXPECT_EQ(interval, DayMs);
    EXPECT_TRUE(active);
    receiver.deliverPosted();
    const auto events = receiver.events();
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].name, "EVENT_REPORT_STATISTIC_INFO");
    EXPECT_EQ(events[0].topic, "EVENT_REPORT_STATISTIC_INFO");
    EXPECT_EQ(events[0].sender, pool.get());
    EXPECT_TRUE(events[0].data.isEmpty());
}

TEST_F(CoreUpdatePoolTest, WithoutAReceiverNothingIsPosted)
{
    // The recording receiver still exists but is detached, so its empty list proves that nothing
    // was posted to it.
    pool->setEventReceiver(nullptr);
    startPool();
    pool->onPoolThread([&] { pool->reportStatInfo_slot(); });
    receiver.deliverPosted();
    EXPECT_TRUE(receiver.events().isEmpty());
    ASSERT_TRUE(log->settle());
    const auto line = log->find(4759);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, Log::Debug);
}

TEST_F(CoreUpdatePoolTest, FailuresAreCountedUnderBothProductionVersions)
{
    // A production database beside the fixture's downloaded 2.0: failures count under 2.1 only.
    table.addPackage(row(1, "eng_1_windows", "2.1", 3));
    table.addPackage(row(0, "solo_1_linux", "5", 3));
    startPool();
    // Emitted on the test thread and handled on the pool's. eng_1_windows fails twice,
    // solo_1_linux has no database and counts as an engine only, and none_1_linux has no package
    // and leaves no entry.
    for (const QString &id : QStringList { "eng_1_windows", "eng_1_windows", "solo_1_linux", "none_1_linux" })
        emit pool->increaseEngineFailedStat_signal(id);
    vek::core::EngineFailureStats engines;
    vek::core::EngineFailureStats databases;
    pool->onPoolThread([&] {
        engines = pool->engineFailureStats();
        databases = pool->databaseFailureStats();
    });
    EXPECT_EQ(engines.keys(), (QStringList { "eng_1_windows", "solo_1_linux" }));
    EXPECT_EQ(engines["eng_1_windows"].keys(), QStringList { "1.0" });
    EXPECT_EQ(engines["eng_1_windows"]["1.0"].failedCount, 2);
    EXPECT_EQ(engines["eng_1_windows"]["1.0"].processFailureCount, 0);
    EXPECT_EQ(engines["solo_1_linux"]["5"].failedCount, 1);
    EXPECT_EQ(databases.keys(), QStringList { "eng_1_windows" });
    EXPECT_EQ(databases["eng_1_windows"].keys(), QStringList { "2.1" });
    EXPECT_EQ(databases["eng_1_windows"]["2.1"].failedCount, 2);
}

TEST_F(CoreUpdatePoolTest, AStoppingPoolCountsNothing)
{
    startPool();
    vek::core::EngineFailureStats engines;
    pool->onPoolThread([&] {
        pool->requestInterruption();
        // Called directly on the pool thread, so the flag set just before is sure to be seen.
        pool->increaseEngineFailedStat_slot("eng_1_windows");
        engines = pool->engineFailureStats();
    });
    EXPECT_TRUE(engines.isEmpty());
}

} // namespace
