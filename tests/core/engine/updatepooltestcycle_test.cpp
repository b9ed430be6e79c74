/*
 * Runs the pool's periodic cycle against prepared packages and checks the posted events, the debug
 * log, the package states and the cycle timer. The input comes from three places: rows in the
 * package table, descriptor files in the package folders and the engines held by the status table.
 * prepare() builds all of it with a new pool, and runCycle() performs one pass on the pool thread.
 * The pool remembers running tests and earlier announcements between passes, so several tests run
 * more cycles on the same pool to see when these are released.
 */
#include "corepoolfixture.h"

#include "common/update/descriptorcache.h"
#include "packagefixture.h"

#include <QFile>
#include <QMap>
#include <QTimer>

namespace {

using vek::test::CorePoolFixture;
using vek::test::TestPackage;

const QString Linux = QStringLiteral("eng_1_linux");
const QString Linux2 = QStringLiteral("eng_2_linux");
// The log ids to compare; other records are ignored. It is used only for lookup, so its order says
// nothing about the order of logging.
const QList<quint64> CycleLogIds = { 1200, 475, 4734, 985, 1840, 4735, 986, 409, 410, 469 };
const QString UpdateKey = QStringLiteral("/admin/config/update");
constexpr int Unreadable = -1;

// One package row with its descriptor; dbApi Unreadable writes a file that is no descriptor.
struct Pkg
{
    qint32 content; // 0 engine, 1 database
    QString engineId;
    QString version;
    QString folder;
    // The scenarios use 1 for downloaded, 2 for staging, 3 for production, 4 for a package that
    // left production, 5 for temporarily and 6 for permanently failed.
    qint32 state;
    // An engine and a database fit together when their numbers are equal: 5 with 5 is tested, 5
    // with 6 is not.
    int dbApi;
    quint64 dTime = 100;
};

// A further cycle of a scenario: the status table then holds `known`, the packages are added first.
struct LaterCycle
{
    // Replaces the table of the cycle before, it does not add to it.
    QMap<QString, QString> known;
    QList<Pkg> added;
    // The only outcome checked for a later cycle.
    QStringList events;
};

// A starting situation and the complete outcome of its first cycle. Events and logs are compared
// as whole lists, so an extra, missing or reordered line fails the case.
struct Scenario
{
    const char *name;
    QList<Pkg> packages;
    // Engine id → engine version held by the status table.
    QMap<QString, QString> known;
    bool insideWindow;
    // "NAME|key=value,..." with the payload's keys in order.
    QStringList events;
    // "id|field=value;..." with the fields in logged order.
    QStringList logs;
    // Folder → state of each row the cycle changed.
    QMap<QString, qint32> changed;
    QList<LaterCycle> later = {};
};

// Turns an event into one line that can be compared. An event without data ends after the bar.
QString eventLine(const vek::test::RecordingReceiver::Event &event)
{
    QStringList pairs;
    for (auto it = event.data.constBegin(); it != event.data.constEnd(); ++it)
        pairs.append(it.key() + "=" + it.value().toString());
    return event.name + "|" + pairs.join(",");
}

class TestCycleTest : public CorePoolFixture
{
protected:
    void TearDown() override
    {
        // The descriptor cache outlives the fixture, so entries are removed here to keep them from
        // answering for a later test.
        forgetDescriptors();
        CorePoolFixture::TearDown();
    }

    void forgetDescriptors()
    {
        // Works from the paths which addPackage() collected, so each descriptor has to be recorded
        // there.
        for (const QString &path : qAsConst(descriptors))
            vek::update::removeCachedDescriptor(path);
        descriptors.clear();
    }

    // Fresh tables and folders, the status table as given; the pool runs.
    void prepare(const QList<Pkg> &packages, const QMap<QString, QString> &known)
    {
        // The old pool stops first, or it could work on the table while the rows are being
        // replaced.
        stopPool();
        forgetDescriptors();
        table.clear();
        for (const Pkg &p : packages)
            addPackage(p);
        setKnown(known);
        // A new pool has no memory of announcements or running tests from the scenario before.
        makePool();
        startPool();
        // Events and log lines of the start are discarded. The log has to settle before it is
        // cleared, or a late line would be counted for the cycle.
        receiver.clear();
        EXPECT_TRUE(log->settle());
        log->clear();
    }

    // The whole status table: engine id → engine version, each active.
    void setKnown(const QMap<QString, QString> &known)
    {
        QVariantMap statuses;
        for (auto it = known.constBegin(); it != known.constEnd(); ++it)
            statuses.insert(it.key(), QVariantMap { { "engine_version", it.value() }, { "active", true } });
        // With an empty id the map stands for the whole table, so engines missing from it are
        // gone. Later cycles rely on this when they switch from eng_1_linux to eng_2_linux.
        statusManager.setEngineStatus(QString(), statuses);
    }

    // Writes both halves of a package, the table row and the descriptor in its folder, because the
    // cycle needs the row for the state and the file for db_api.
    void addPackage(const Pkg &p)
    {
        table.addPackage(
            { p.content, p.engineId, p.version, "Eng", "av", p.folder, "a.zip", p.state, p.dTime, false, {} });
        // Engines and databases have separate roots, so the folder has to be created under the one
        // for its content type.
        const QString root = p.content == 0 ? engines->packagesDir() : databases->packagesDir();
        const QString folder = QDir(root).filePath(p.folder);
        QString path;
        if (p.dbApi == Unreadable) {
            QDir().mkpath(folder);
            path = QDir(folder).filePath("packagedescriptor.yml");
            QFile file(path);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            // The opened list is never closed, so this is not valid YAML. The file is closed, and
            // so written out, at the end of the block.
            file.write("no: [descriptor");
        } else {
            path = TestPackage()
                       .set("engine.id", p.engineId)
                       .set("content_type", p.content == 0 ? "engine" : "database")
                       .set("db_api", QString::number(p.dbApi))
                       .writeDescriptor(folder, "zip", TestPackage::Signing::Signed);
        }
        descriptors.append(path);
    }

    void runCycle()
    {
        // Calls the slot instead of waiting for the timer, which makes each pass happen at a known
        // moment.
        pool->onPoolThread([this] { pool->broadcastProductionEngines_slot(); });
        // The cycle only posts its events; this brings them to the receiver.
        receiver.deliverPosted();
    }

    bool timerActive()
    {
        bool active = false;
        pool->onPoolThread([&] { active = pool->cycleTimer()->isActive(); });
        return active;
    }

    QStringList events() const
    {
        QStringList lines;
        for (const auto &event : receiver.events()) {
            // Checked for every event, so the scenarios need not repeat topic and sender in their
            // lines.
            EXPECT_EQ(event.topic, event.name);
            EXPECT_EQ(event.sender, pool.get());
            lines.append(eventLine(event));
        }
        return lines;
    }

    QStringList cycleLogs()
    {
        // Waits for outstanding records before reading them.
        EXPECT_TRUE(log->settle());
        QStringList lines;
        for (const auto &record : log->records()) {
            if (!CycleLogIds.contains(record->msgid))
                continue;
            EXPECT_EQ(record->level, Log::Debug);
            EXPECT_EQ(record->category, "core.update");
            QStringList fields;
            // Keeps the logged order of the fields, so that order is part of the comparison.
            for (const auto &field : record->params)
                fields.append(field.first + "=" + field.second);
            lines.append(QString::number(record->msgid) + "|" + fields.join(";"));
        }
        return lines;
    }

    QMap<QString, qint32> states() const
    {
        QMap<QString, qint32> result;
        // Folder names are unique here, while ids are shared between engine and database and
        // between versions.
        for (const auto &p : table.packages())
            result.insert(p.folder, p.state);
        return result;
    }

    void setWindowAllWeek()
    {
        // The week has 7 * 1440 = 10080 minutes, numbered 0 to 10079, so this window contains
        // every moment and the result does not depend on the clock.
        pool->onConfig(
            UpdateKey, { { "disabledupdate", QVariantList { QVariantMap { { "from", 0 }, { "to", 10079 } } } } });
    }

    QStringList descriptors;
};

// Expected first log line of a cycle outside a window: the ids with downloaded packages, then
// those whose permanently failed counterpart gets another chance.
QString downloaded(int databases, int engines, const QString &databaseList, const QString &engineList,
    const QString &failedEngines = "QList()", const QString &failedDatabases = "QList()")
{
    // The four lists are filled in by a single arg() call. Text put in by such a call is not
    // searched again, so an engine id that contains "%2" stays as it is.
    return QStringLiteral(
        "475|databaseCount=%1;engineCount=%2;databases=%3;engines=%4;failedEngines=%5;failedDatabases=%6")
        .arg(databases)
        .arg(engines)
        .arg(databaseList, engineList, failedEngines, failedDatabases);
}

// Expected last log line: what is left to test after the unsuitable ids were dropped and the
// failed ones added.
QString testing(int databases, int engines, const QString &databaseList, const QString &engineList)
{
    return QStringLiteral("469|databaseCount=%1;engineCount=%2;databases=%3;engines=%4")
        .arg(databases)
        .arg(engines)
        .arg(databaseList, engineList);
}

// How an empty list reads in a log field.
const QString None = QStringLiteral("QList()");
const QString OneLinux = QStringLiteral("QList(\"eng_1_linux\")");
// %1 is the version of the engine under test; the database event below names no version.
const QString TestLinux
    = QStringLiteral("EVENT_TEST_ENGINE|engine=eng_1_linux,engine.state=downloaded,engine.version=%1");
const QString TestLinuxDatabase = QStringLiteral("EVENT_TEST_DATABASE|database=eng_1_linux,engine.state=downloaded");
// The "%2" is part of an engine id and not a placeholder, so this text is only passed as an
// argument.
const QString Alike = QStringLiteral("QList(\"eng%2_1_linux\", \"eng1_1_linux\")");
const QString Update = QStringLiteral("EVENT_UPDATE_ENGINE|engine=%1,engine.state=production");
// %2 is the version from the status table, not the one from the package row.
const QString Remove = QStringLiteral("EVENT_REMOVE_ENGINE|engine=%1,engine.state=production,version=%2");

// Follows one pass from the 475 line to the 469 line. With engine e2 at db_api 5 and database d20
// at 6, both ids appear in 475, the pair is then dropped with 409 and 410, and 469 lists nothing,
// so no event is posted. With 5 on both sides one engine test is posted, and 469 counts 0
// databases because the database is tested along with the engine.
TEST_F(TestCycleTest, ScenarioTable)
{
    // Failed packages go back to 1: from 5 at the next cycle, from 6 only when a new counterpart
    // is downloaded. A production pair missing from the status table is announced as an update,
    // and a held engine without a production pair as removed. Both announcements come once. For
    // the new interface version, eng_2_linux stays silent while the table holds eng_1_linux; after
    // the table holds eng_2_linux, adding eng_3_linux gives exactly one update. Inside a window e2
    // stays at 5 and eng_3_linux is not announced removed.
    const QList<Scenario> scenarios = {
        { "empty databases", {}, {}, false, {}, { downloaded(0, 0, None, None), testing(0, 0, None, None) }, {} },
        { "engine and database downloaded and compatible: the engine is tested, the database with it",
            { { 0, Linux, "2.0", "e2", 1, 5 }, { 1, Linux, "20", "d20", 1, 5 } }, {}, false, { TestLinux.arg("2.0") },
            { downloaded(1, 1, OneLinux, OneLinux), testing(0, 1, None, OneLinux) }, {} },
        { "database alone with the engine in production",
            { { 0, Linux, "1.0", "e1", 3, 5 }, { 1, Linux, "20", "d20", 1, 5 } }, {}, false, { TestLinuxDatabase },
            { downloaded(1, 0, OneLinux, None), "410|id=eng_1_linux;version=1.0", testing(1, 0, OneLinux, None) }, {} },
        { "incompatible db_api", { { 0, Linux, "2.0", "e2", 1, 5 }, { 1, Linux, "20", "d20", 1, 6 } }, {}, false, {},
            { downloaded(1, 1, OneLinux, OneLinux), "409|id=eng_1_linux", "410|id=eng_1_linux;version=2.0",
                testing(0, 0, None, None) },
            {} },
        { "unreadable engine descriptor", { { 0, Linux, "2.0", "e2", 1, Unreadable }, { 1, Linux, "20", "d20", 1, 5 } },
            {}, false, {},
            { downloaded(1, 1, OneLinux, OneLinux), "409|id=eng_1_linux", "410|id=eng_1_linux;version=2.0",
                testing(0, 0, None, None) },
            {} },
        { "temporarily failed and downloaded engine: listed once, retried",
            { { 0, Linux, "2.0", "e2", 1, 5, 100 }, { 0, Linux, "3.0", "e3", 5, 5, 200 },
                { 1, Linux, "10", "d10", 3, 5 } },
            {}, false, { TestLinux.arg("2.0") },
            { downloaded(0, 1, None, OneLinux), "4735|id=eng_1_linux", testing(0, 1, None, OneLinux) },
            { { "e3", 1 } } },
        { "temporarily failed database is retried and tested alone",
            { { 0, Linux, "1.0", "e1", 3, 5 }, { 1, Linux, "20", "d20", 5, 5 } }, {}, false, { TestLinuxDatabase },
            { downloaded(0, 0, None, None), "4734|id=eng_1_linux", "410|id=eng_1_linux;version=1.0",
                testing(1, 0, OneLinux, None) },
            { { "d20", 1 } } },
        { "new database resets a permanently failed engine",
            { { 0, Linux2, "2.0", "e2", 6, 5 }, { 1, Linux2, "20", "d20", 1, 5 } }, {}, false,
            { "EVENT_TEST_ENGINE|engine=eng_2_linux,engine.state=downloaded,engine.version=2.0" },
            { downloaded(1, 0, "QList(\"eng_2_linux\")", None, "QList(\"eng_2_linux\")"), "985|id=eng_2_linux",
                testing(0, 1, None, "QList(\"eng_2_linux\")") },
            { { "e2", 1 } } },
        { "new engine resets a permanently failed database",
            { { 0, Linux, "2.0", "e2", 1, 5 }, { 1, Linux, "20", "d20", 6, 5 } }, {}, false, { TestLinux.arg("2.0") },
            { downloaded(0, 1, None, OneLinux, None, OneLinux), "986|id=eng_1_linux", testing(0, 1, None, OneLinux) },
            { { "d20", 1 } } },
        { "two interface versions of one engine: one test",
            { { 0, Linux, "2.0", "e12", 1, 5 }, { 0, Linux2, "2.0", "e22", 1, 5 }, { 1, Linux, "10", "d1", 3, 5 },
                { 1, Linux2, "10", "d2", 3, 5 } },
            {}, false, { TestLinux.arg("2.0") },
            { downloaded(0, 2, None, "QList(\"eng_1_linux\", \"eng_2_linux\")"), testing(0, 1, None, OneLinux) }, {} },
        { "production engine the status table does not hold is announced",
            { { 0, Linux, "1.0", "e1", 3, 5 }, { 1, Linux, "10", "d10", 3, 5 } }, {}, false,
            { "EVENT_UPDATE_ENGINE|engine=eng_1_linux,engine.state=production" },
            { downloaded(0, 0, None, None), "410|id=eng_1_linux;version=1.0", testing(0, 0, None, None) }, {} },
        { "engine whose database left production is announced removed with the held version",
            { { 0, Linux, "1.0", "e1", 3, 5 }, { 1, Linux, "10", "d10", 4, 5 } }, { { Linux, "7.0" } }, false,
            { "EVENT_REMOVE_ENGINE|engine=eng_1_linux,engine.state=production,version=7.0" },
            { downloaded(0, 0, None, None), "410|id=eng_1_linux;version=1.0", testing(0, 0, None, None) }, {} },
        { "inside a window: only the update announcement",
            { { 0, Linux, "1.0", "e1", 3, 5 }, { 0, Linux2, "2.0", "e2", 5, 5 }, { 1, Linux2, "20", "d20", 1, 5 } },
            { { "eng_3_linux", "3.0" } }, true, { "EVENT_UPDATE_ENGINE|engine=eng_1_linux,engine.state=production" },
            { "1200|" }, {} },
        // The status table holds every engine active when asked without a version.
        { "database of an engine in staging: the inactive-engine rule never acts",
            { { 0, Linux, "2.0", "e2", 2, 5 }, { 1, Linux, "20", "d20", 1, 5 } }, {}, false, {},
            { downloaded(1, 0, OneLinux, None), "409|id=eng_1_linux", "410|id=eng_1_linux;version=2.0",
                testing(0, 0, None, None) },
            {} },
        { "update to a new interface version: announced once while the status table holds the old id, released "
          "by the new id",
            { { 0, Linux2, "2.0", "e2", 3, 5 }, { 1, Linux2, "20", "d20", 3, 5 } }, { { Linux, "1.0" } }, false,
            { Update.arg(Linux2), Remove.arg(Linux, "1.0") },
            { downloaded(0, 0, None, None), "410|id=eng_2_linux;version=2.0", testing(0, 0, None, None) }, {},
            { { { { Linux, "1.0" } }, {}, {} }, { { { Linux, "1.0" } }, {}, {} }, { { { Linux2, "2.0" } }, {}, {} },
                { { { Linux2, "2.0" } },
                    { { 0, "eng_3_linux", "3.0", "e3", 3, 5 }, { 1, "eng_3_linux", "30", "d30", 3, 5 } },
                    { Update.arg("eng_3_linux") } } } },
        { "removal: announced again for a new interface version once the status table no longer holds the old id", {},
            { { Linux, "1.0" } }, false, { Remove.arg(Linux, "1.0") },
            { downloaded(0, 0, None, None), testing(0, 0, None, None) }, {},
            { { { { Linux, "1.0" } }, {}, {} }, { { { Linux2, "2.0" } }, {}, { Remove.arg(Linux2, "2.0") } } } },
        { "engine ids that would read alike in a formatted key keep their own results: only the compatible pair "
          "is tested",
            { { 0, "eng%2_1_linux", "2.0", "e2", 1, 5 }, { 1, "eng%2_1_linux", "20", "d20", 1, 5 },
                { 0, "eng1_1_linux", "2.0", "f2", 1, 5 }, { 1, "eng1_1_linux", "20", "g20", 1, 6 } },
            {}, false, { "EVENT_TEST_ENGINE|engine=eng%2_1_linux,engine.state=downloaded,engine.version=2.0" },
            { downloaded(2, 2, Alike, Alike), "409|id=eng1_1_linux", "410|id=eng1_1_linux;version=2.0",
                testing(0, 1, None, "QList(\"eng%2_1_linux\")") },
            {} },
    };
    for (const Scenario &s : scenarios) {
        SCOPED_TRACE(s.name);
        prepare(s.packages, s.known);
        // Comes after prepare(), which replaces the pool and with it any window.
        if (s.insideWindow)
            setWindowAllWeek();
        // Starts from all present states, so a row that is not named in `changed` has to keep its
        // state.
        QMap<QString, qint32> expected = states();
        for (auto it = s.changed.constBegin(); it != s.changed.constEnd(); ++it)
            expected[it.key()] = it.value();

        runCycle();

        EXPECT_EQ(events(), s.events);
        EXPECT_EQ(cycleLogs(), s.logs);
        EXPECT_EQ(states(), expected);
        // A finished cycle has to leave the timer running, or no further one would follow.
        EXPECT_TRUE(timerActive());

        // These cycles use the same pool without prepare(), so what it announced before still
        // counts.
        for (int i = 0; i < s.later.size(); ++i) {
            SCOPED_TRACE(QStringLiteral("later cycle %1").arg(i + 1).toStdString());
            const LaterCycle &cycle = s.later.at(i);
            for (const Pkg &p : cycle.added)
                addPackage(p);
            setKnown(cycle.known);
            // Removes the events of the cycle before, so each list holds only its own cycle.
            receiver.clear();
            runCycle();
            EXPECT_EQ(events(), cycle.events);
        }
    }
}

TEST_F(TestCycleTest, AStopRequestEndsTheCycleAtOnce)
{
    // Chosen so that a full cycle would have work to do: e2 would go from 5 to 1, and eng_3_linux
    // has no package and would be announced removed.
    prepare({ { 0, Linux, "1.0", "e1", 3, 5 }, { 0, Linux2, "2.0", "e2", 5, 5 }, { 1, Linux, "10", "d10", 3, 5 } },
        { { Linux, "1.0" }, { "eng_3_linux", "3.0" } });
    const QMap<QString, qint32> before = states();
    bool active = true;
    pool->onPoolThread([&] {
        // Flag, slot and timer check share one call, so no timer event can come between them.
        pool->requestInterruption();
        pool->broadcastProductionEngines_slot();
        active = pool->cycleTimer()->isActive();
    });
    receiver.deliverPosted();
    EXPECT_EQ(events(), QStringList());
    EXPECT_EQ(cycleLogs(), QStringList());
    EXPECT_EQ(states(), before);
    // Unlike after a finished cycle, the timer is not running, so a stopping pool starts no
    // further pass.
    EXPECT_FALSE(active);
}

TEST_F(TestCycleTest, ASecondPackageIsTestedOnceTheFirstTestEnded)
{
    // The new engine 2.0 is tested against the database in production while 1.0 stays in use and
    // in the status table, so no announcement mixes into the events.
    prepare({ { 0, Linux, "2.0", "e2", 1, 5 }, { 1, Linux, "10", "d10", 3, 5 }, { 0, Linux, "1.0", "e1", 3, 5 } },
        { { Linux, "1.0" } });
    runCycle();
    ASSERT_EQ(events(), QStringList { TestLinux.arg("2.0") });

    // While the test runs the engine is not handed off again: dropped after 475, before 469.
    receiver.clear();
    ASSERT_TRUE(log->settle());
    log->clear();
    runCycle();
    EXPECT_EQ(events(), QStringList());
    // The row is still downloaded, so 475 lists the engine again. It is then passed over because
    // its test is running, 410 names the production version 1.0, and 469 is empty.
    EXPECT_EQ(cycleLogs(),
        (QStringList {
            downloaded(0, 1, None, OneLinux), "410|id=eng_1_linux;version=1.0", testing(0, 0, None, None) }));

    // The test ends with a failure; a newer package comes.
    ASSERT_TRUE(pool->setEngineStaging(Linux, "2.0"));
    ASSERT_TRUE(pool->failEngine(Linux, "2.0", true));
    // A fresh version, since 2.0 has just failed and should not be the one picked.
    addPackage({ 0, Linux, "3.0", "e3", 1, 5, 300 });
    receiver.clear();
    runCycle();
    EXPECT_EQ(events(), QStringList { TestLinux.arg("3.0") });
}

TEST_F(TestCycleTest, AnEngineAnnouncedRemovedIsAnnouncedAgainAfterItCameBackAndWent)
{
    // The engine has no database at all, so its production package alone does not keep it in use
    // and the version held, 7.0, is announced as removed.
    prepare({ { 0, Linux, "1.0", "e1", 3, 5 } }, { { Linux, "7.0" } });
    const QString removed = QStringLiteral("EVENT_REMOVE_ENGINE|engine=eng_1_linux,engine.state=production,version=%1");
    runCycle();
    ASSERT_EQ(events(), QStringList { removed.arg("7.0") });
    receiver.clear();
    runCycle();
    EXPECT_EQ(events(), QStringList()) << "announced once while it stays";

    // Gone from the status table, then back with another version.
    statusManager.removeEngineStatus(Linux);
    runCycle();
    // Another version than before, so this removal cannot be mistaken for the first. The receiver
    // is not cleared in between and collects the events of both cycles.
    statusManager.setEngineStatus(Linux, { { Linux, QVariantMap { { "engine_version", "8.0" } } } });
    runCycle();
    // While it was gone its production package was announced as an update.
    EXPECT_EQ(events(),
        (QStringList { "EVENT_UPDATE_ENGINE|engine=eng_1_linux,engine.state=production", removed.arg("8.0") }));
}

TEST_F(TestCycleTest, AnAnnouncedUpdateIsReleasedOnceTheStatusTableHoldsTheEngine)
{
    prepare({ { 0, Linux, "1.0", "e1", 3, 5 }, { 1, Linux, "10", "d10", 3, 5 } }, {});
    runCycle();
    ASSERT_EQ(events(), QStringList { "EVENT_UPDATE_ENGINE|engine=eng_1_linux,engine.state=production" });
    // Maps the id without interface version to the full id that was announced, here eng_linux to
    // eng_1_linux, so another interface version of the engine falls on the same entry.
    QHash<QString, QString> updated;
    pool->onPoolThread([&] { updated = pool->updatedEngineIds(); });
    EXPECT_EQ(updated, (QHash<QString, QString> { { "eng_linux", Linux } }));

    // The status now reports the engine as present, but the entry goes only when the next cycle
    // compares the two.
    statusManager.setEngineStatus(Linux, { { Linux, QVariantMap { { "engine_version", "1.0" } } } });
    runCycle();
    pool->onPoolThread([&] { updated = pool->updatedEngineIds(); });
    EXPECT_TRUE(updated.isEmpty());
}

} // namespace
