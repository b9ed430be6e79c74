/*
 * Checks how packages move between states when engines and databases are staged, activated, failed
 * or rolled back, and what else each move touches. A table of cases drives the pool's slots
 * directly on the pool thread; for each case the rows are rebuilt, one call is made, and the
 * stored states, folders, cached descriptors, audit rows, log records and failure records are
 * compared with the expectation. The remaining tests use the plain methods for sequences of calls,
 * a failing store and the cleanup after an engine is disabled. State numbers in the fake table are
 * the common yardstick throughout.
 */
#include "corepoolfixture.h"

#include "common/update/descriptorcache.h"
#include "packagefixture.h"

#include <QMap>

#include <functional>

namespace {

using vek::test::CorePoolFixture;
using vek::test::FakeEngineTable;
using vek::test::TestCorePool;
using vek::update::cachedDescriptor;
using vek::update::removeCachedDescriptor;

const QString Engine = QStringLiteral("eng_1_windows");

// Selects the setup of a case: Found uses the rows as they are, NotFound passes an id that has no
// rows, Disabled adds a row in state 9, and Stopping requests the interruption before the call.
enum class Variant { Found, NotFound, Disabled, Stopping };

// Folder, content type (0 engine, 1 database), version, state, download time.
struct Row
{
    QString folder;
    qint32 contentType;
    QString version;
    qint32 state;
    quint64 dTime;
};

// All rows share one engine id, so a call has to pick its row by content type, state and version.
// Folder names must stay unique, since states() uses them as keys. The state numbers can be read
// from the cases: staging turns 1 into 2, activation turns 2 into 3, and a replaced package ends
// in 4.
const QList<Row> Rows = {
    { "e_prod", 0, "1.0", 3, 100 },
    { "e_staged", 0, "2.0", 2, 300 },
    { "e_old", 0, "0.9", 5, 50 },
    { "e_down", 0, "3.0", 1, 400 },
    { "d_prod", 1, "10", 3, 100 },
    { "d_staged", 1, "11", 2, 300 },
    { "d_down", 1, "12", 1, 400 },
};
// Kept apart from Rows because it is added only for the Disabled variant. The other engine rows
// keep their states; this one extra row is enough to change how the calls treat the engine id.
const Row DisabledRow { "e_off", 0, "4.0", 9, 500 };

using Call = std::function<void(TestCorePool &pool, const QString &engineId, bool *ok)>;

// One call and what it leaves; the setters add to what an unchanged outcome expects.
struct TransitionCase
{
    // The name is kept as a bare pointer, so it must outlive the case; the string literals in the
    // table do.
    TransitionCase(const char *name, Call call, Variant variant, bool ok)
        : name(name)
        , call(std::move(call))
        , variant(variant)
        , ok(ok)
    {
    }
    // This and the other setters work only on a temporary and hand the same object on, so a chain
    // such as C(...).changes(...).audits(...) fills one case. The list takes it over before the
    // temporary ends; a reference kept beyond that expression would dangle.
    TransitionCase &&changes(const QMap<QString, qint32> &states) &&
    {
        changed = states;
        return std::move(*this);
    }
    // Folders that are gone afterwards, and those of them whose cached descriptor is gone too.
    TransitionCase &&removes(const QStringList &folders, const QStringList &uncachedFolders) &&
    {
        removed = folders;
        uncached = uncachedFolders;
        return std::move(*this);
    }
    TransitionCase &&audits(const QString &row) &&
    {
        audit = row;
        return std::move(*this);
    }
    TransitionCase &&logs(quint64 id) &&
    {
        logId = id;
        return std::move(*this);
    }
    // The flags are separate because an engine activation clears only the engine counts and a
    // database activation only the database counts.
    TransitionCase &&dropsCounts(bool engine, bool database) &&
    {
        engineCountsDropped = engine;
        databaseCountsDropped = database;
        return std::move(*this);
    }
    TransitionCase &&recordsFailedVersions(const QString &engine, const QString &database) &&
    {
        engineFailedVersion = engine;
        databaseFailedVersion = database;
        return std::move(*this);
    }

    // Shown through SCOPED_TRACE, so a failing check in the shared loop can be traced to its case.
    const char *name;
    Call call;
    Variant variant;
    bool ok;
    // Folder and state of each row that changed; the others keep theirs.
    QMap<QString, qint32> changed;
    QStringList removed;
    // May be smaller than removed: activating the engine deletes the folders of both e_prod and
    // e_old, but only the descriptor of e_prod leaves the cache.
    QStringList uncached;
    // "type|action|code|details|user" of the audit row, or empty.
    QString audit;
    // 0 means that none of the ids in NotFoundIds may be logged.
    quint64 logId = 0;
    bool engineCountsDropped = false;
    bool databaseCountsDropped = false;
    // The permanently failed versions recorded for the engine afterwards; empty for none.
    QString engineFailedVersion;
    QString databaseFailedVersion;
};

// These wrappers fix the extra arguments so that all slots fit one signature. Version 3.0 is the
// one of e_down, the only engine row in state 1; the engine failure calls name 2.0, the version of
// e_staged.
const Call SetEngineStaging
    = [](TestCorePool &p, const QString &id, bool *ok) { p.setEngineStaging_slot(id, "3.0", ok); };
const Call SetDatabaseStaging = [](TestCorePool &p, const QString &id, bool *ok) { p.setDatabaseStaging_slot(id, ok); };
const Call ActivateEngine = [](TestCorePool &p, const QString &id, bool *ok) { p.activateEngine_slot(id, ok); };
const Call ActivateDatabase = [](TestCorePool &p, const QString &id, bool *ok) { p.activateDatabase_slot(id, ok); };
const Call FailEngine = [](TestCorePool &p, const QString &id, bool *ok) { p.failEngine_slot(id, "2.0", false, ok); };
const Call FailEnginePermanently
    = [](TestCorePool &p, const QString &id, bool *ok) { p.failEngine_slot(id, "2.0", true, ok); };
const Call FailDatabase = [](TestCorePool &p, const QString &id, bool *ok) { p.failDatabase_slot(id, false, ok); };
const Call FailDatabasePermanently
    = [](TestCorePool &p, const QString &id, bool *ok) { p.failDatabase_slot(id, true, ok); };
const Call RollbackEngine = [](TestCorePool &p, const QString &id, bool *ok) { p.rollbackEngineState_slot(id, ok); };
const Call RollbackDatabase
    = [](TestCorePool &p, const QString &id, bool *ok) { p.rollbackDatabaseState_slot(id, ok); };

// Leaves text that cannot be read as a descriptor, so a later successful lookup must have come
// from the cache. A failed ASSERT_TRUE returns only from this helper; the calling test carries on
// with the failure recorded.
void overwrite(const QString &path)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("no descriptor");
}

// Only these ids are looked at by notFoundLogIds(), so an id used with logs() must be listed here
// too. For example, 288 belongs to engine staging, 414 to database staging and 470 to the engine
// roll back.
const QList<quint64> NotFoundIds = { 286, 287, 288, 412, 413, 414, 470, 471 };

class TransitionsTest : public CorePoolFixture
{
protected:
    // The rows recorded and their folders on disk, each with a descriptor; the pool runs.
    void prepareRows(bool disabled)
    {
        // The pool is stopped before its table is emptied and refilled, and a new one is made once
        // rows and folders are in place. Clearing the log comes last, so that records from
        // starting the pool do not count for the case.
        stopPool();
        table.clear();
        QList<Row> rows = Rows;
        if (disabled)
            rows.append(DisabledRow);
        for (const Row &r : rows) {
            table.addPackage(
                { r.contentType, Engine, r.version, "Eng", "av", r.folder, "a.zip", r.state, r.dTime, false, {} });
            vek::test::TestPackage()
                .set("engine.id", Engine)
                .writeDescriptor(folderPath(r), "zip", vek::test::TestPackage::Signing::Unsigned);
        }
        makePool();
        startPool();
        log->clear();
    }

    QString folderPath(const Row &r) const
    {
        // Content type 0 lies below the engines' directory, any other below the databases'
        // directory.
        return QDir(r.contentType == 0 ? engines->packagesDir() : databases->packagesDir()).filePath(r.folder);
    }
    QString descriptorPath(const Row &r) const { return QDir(folderPath(r)).filePath("packagedescriptor.yml"); }

    // Rows stay in the table after their folder is deleted, so a replaced package still appears
    // here, with state 4.
    QMap<QString, qint32> states() const
    {
        QMap<QString, qint32> result;
        for (const auto &p : table.packages())
            result.insert(p.folder, p.state);
        return result;
    }

    QStringList auditRows() const
    {
        QStringList rows;
        for (const auto &r : audits.records()) {
            // Audit records of other categories are left out. The numeric code needs an arg call
            // of its own; since each call fills the lowest markers left, the fields still come out
            // in the documented order.
            if (r.category == "update")
                rows.append(QStringLiteral("%1|%2|%3|%4|%5").arg(r.type, r.action).arg(r.code).arg(r.details, r.user));
        }
        return rows;
    }

    // Returns the matching ids in the order they were logged, repeats included, so a message
    // logged twice fails the comparison with a single expected id. Level and category are checked
    // along the way.
    QList<quint64> notFoundLogIds()
    {
        EXPECT_TRUE(log->settle());
        QList<quint64> ids;
        for (const auto &record : log->records()) {
            if (NotFoundIds.contains(record->msgid)) {
                ids.append(record->msgid);
                EXPECT_EQ(record->level, Log::Info);
                EXPECT_EQ(record->category, "core.update");
            }
        }
        return ids;
    }
};

TEST_F(TransitionsTest, OneTableOfSlotsAndCases)
{
    // The cases fill in the type and the version: activated.arg("engine", "2.0") gives "Eng
    // (windows)|engine|0|Activated version 2.0|localhost".
    const QString activated = QStringLiteral("Eng (windows)|%1|0|Activated version %2|localhost");
    // The second marker is the code, which is 2 for an engine and 1 for a database, whether the
    // failure is permanent or not.
    const QString failed = QStringLiteral("Eng (windows)|%1|%2|Activation failed, version %3|localhost");
    using C = TransitionCase;
    const Variant Found = Variant::Found;
    const Variant NotFound = Variant::NotFound;
    const Variant Disabled = Variant::Disabled;
    const Variant Stopping = Variant::Stopping;
    // Each call appears once per variant, with further rows for permanent failures. With a
    // disabled engine, staging works as usual, the other engine calls change nothing, and the
    // other database calls all return the staged database to state 1. The order of the cases does
    // not matter, as each one starts from fresh rows.
    const QList<TransitionCase> cases = {
        C("engine staging", SetEngineStaging, Found, true).changes({ { "e_down", 2 } }),
        C("engine staging, not found", SetEngineStaging, NotFound, false).logs(288),
        C("engine staging, disabled engine", SetEngineStaging, Disabled, true).changes({ { "e_down", 2 } }),
        C("engine staging, stopping", SetEngineStaging, Stopping, false),
        C("database staging", SetDatabaseStaging, Found, true).changes({ { "d_down", 2 } }),
        C("database staging, not found", SetDatabaseStaging, NotFound, false).logs(414),
        C("database staging, disabled engine", SetDatabaseStaging, Disabled, true).changes({ { "d_down", 2 } }),
        C("database staging, stopping", SetDatabaseStaging, Stopping, false),
        C("engine activation", ActivateEngine, Found, true)
            .changes({ { "e_staged", 3 }, { "e_prod", 4 }, { "e_old", 4 } })
            .removes({ "e_prod", "e_old" }, { "e_prod" })
            .audits(activated.arg("engine", "2.0"))
            .dropsCounts(true, false),
        C("engine activation, not found", ActivateEngine, NotFound, false).logs(286),
        // ok keeps what the caller set.
        C("engine activation, disabled engine", ActivateEngine, Disabled, true),
        C("engine activation, stopping", ActivateEngine, Stopping, false),
        C("database activation", ActivateDatabase, Found, true)
            .changes({ { "d_staged", 3 }, { "d_prod", 4 } })
            .removes({ "d_prod" }, { "d_prod" })
            .audits(activated.arg("database", "11"))
            .dropsCounts(false, true),
        C("database activation, not found", ActivateDatabase, NotFound, false).logs(412),
        C("database activation, disabled engine: roll back", ActivateDatabase, Disabled, true)
            .changes({ { "d_staged", 1 } }),
        C("database activation, stopping", ActivateDatabase, Stopping, false),
        C("engine failure", FailEngine, Found, true)
            .changes({ { "e_staged", 5 } })
            .audits(failed.arg("engine", "2", "2.0")),
        C("engine failure, permanent", FailEnginePermanently, Found, true)
            .changes({ { "e_staged", 6 } })
            .audits(failed.arg("engine", "2", "2.0"))
            .recordsFailedVersions("2.0", {}),
        C("engine failure, not found", FailEngine, NotFound, false).logs(287),
        C("engine failure, disabled engine", FailEnginePermanently, Disabled, true),
        C("engine failure, stopping", FailEngine, Stopping, false),
        C("database failure", FailDatabase, Found, true)
            .changes({ { "d_staged", 5 } })
            .audits(failed.arg("database", "1", "11")),
        C("database failure, permanent", FailDatabasePermanently, Found, true)
            .changes({ { "d_staged", 6 } })
            .audits(failed.arg("database", "1", "11"))
            .recordsFailedVersions({}, "11"),
        C("database failure, not found", FailDatabase, NotFound, false).logs(413),
        C("database failure, disabled engine: roll back", FailDatabasePermanently, Disabled, true)
            .changes({ { "d_staged", 1 } }),
        C("database failure, stopping", FailDatabase, Stopping, false),
        C("engine roll back", RollbackEngine, Found, true).changes({ { "e_staged", 1 } }),
        C("engine roll back, not found", RollbackEngine, NotFound, false).logs(470),
        C("engine roll back, disabled engine", RollbackEngine, Disabled, true),
        C("engine roll back, stopping", RollbackEngine, Stopping, false),
        C("database roll back", RollbackDatabase, Found, true).changes({ { "d_staged", 1 } }),
        C("database roll back, not found", RollbackDatabase, NotFound, false).logs(471),
        C("database roll back, disabled engine", RollbackDatabase, Disabled, true).changes({ { "d_staged", 1 } }),
        C("database roll back, stopping", RollbackDatabase, Stopping, false),
    };
    for (const TransitionCase &c : cases) {
        SCOPED_TRACE(c.name);
        prepareRows(c.variant == Variant::Disabled);
        // prepareRows() clears the log but not the audits, so only the rows added after this point
        // belong to the case.
        const int auditsBefore = auditRows().size();
        QMap<QString, qint32> expected = states();
        // Overlays the changes on the states read before the call. For the engine activation
        // e_staged becomes 3 and e_prod and e_old become 4, while e_down stays 1 and the database
        // rows keep their values. A misspelled folder would add a key and fail the comparison.
        for (auto it = c.changed.begin(); it != c.changed.end(); ++it)
            expected[it.key()] = it.value();
        // Every cached descriptor is served from the cache from here on, unless it was dropped.
        for (const Row &r : Rows) {
            // The descriptor must be loaded while it is still readable; overwriting it first would
            // make this lookup fail.
            ASSERT_NO_THROW(cachedDescriptor(descriptorPath(r), true));
            overwrite(descriptorPath(r));
        }

        // Starts as true so that a slot has to write false to report a failure. The engine calls
        // for a disabled engine rely on this, since they leave the value untouched.
        bool ok = true;
        vek::core::EngineFailureStats engineCounts;
        vek::core::EngineFailureStats databaseCounts;
        QMap<QString, QString> engineFailed;
        QMap<QString, QString> databaseFailed;
        // Slot call and reads share one block on the pool thread, so nothing else handled by that
        // thread comes between them. The results are copied out for the checks below.
        pool->onPoolThread([&] {
            // Gives the engine failure counts to lose; without an entry beforehand, a call that
            // drops them could not be told from one that leaves them.
            pool->increaseEngineFailedStat_slot(Engine);
            if (c.variant == Variant::Stopping)
                pool->requestInterruption();
            // No row carries the id "none_1_linux", so the lookup fails although packages in
            // suitable states exist for Engine.
            c.call(*pool, c.variant == Variant::NotFound ? QStringLiteral("none_1_linux") : Engine, &ok);
            engineCounts = pool->engineFailureStats();
            databaseCounts = pool->databaseFailureStats();
            engineFailed = pool->permanentlyFailedEngineVersions();
            databaseFailed = pool->permanentlyFailedDatabaseVersions();
        });

        EXPECT_EQ(ok, c.ok);
        // Compares the whole map, so a change to a row the case does not mention, such as e_off,
        // fails as well.
        EXPECT_EQ(states(), expected);
        for (const Row &r : Rows) {
            SCOPED_TRACE(r.folder.toStdString());
            const bool gone = c.removed.contains(r.folder);
            EXPECT_EQ(QDir(folderPath(r)).exists(), !gone);
            // Folder and cache are judged separately: after the engine activation the folder of
            // e_old is gone while its descriptor is still served.
            if (c.uncached.contains(r.folder))
                EXPECT_ANY_THROW(cachedDescriptor(descriptorPath(r), true));
            else
                EXPECT_NO_THROW(cachedDescriptor(descriptorPath(r), true));
            // The cache is reached through free functions rather than the pool, so a new pool
            // alone would not clear it. An entry left behind could answer for the descriptor the
            // next case writes.
            removeCachedDescriptor(descriptorPath(r));
        }
        const QStringList newAudits = auditRows().mid(auditsBefore);
        EXPECT_EQ(newAudits, c.audit.isEmpty() ? QStringList() : QStringList { c.audit });
        EXPECT_EQ(notFoundLogIds(), c.logId ? QList<quint64> { c.logId } : QList<quint64>());
        EXPECT_EQ(engineCounts.contains(Engine), !c.engineCountsDropped);
        EXPECT_EQ(databaseCounts.contains(Engine), !c.databaseCountsDropped);
        EXPECT_EQ(engineFailed.value(Engine), c.engineFailedVersion);
        // value() gives an empty string for a missing key, so the size is needed to rule out an
        // entry under another id.
        EXPECT_EQ(engineFailed.size(), c.engineFailedVersion.isEmpty() ? 0 : 1);
        EXPECT_EQ(databaseFailed.value(Engine), c.databaseFailedVersion);
        EXPECT_EQ(databaseFailed.size(), c.databaseFailedVersion.isEmpty() ? 0 : 1);
    }
}

// Where the slots leave ok as the caller set it, the plain methods must turn the same situation
// into false, and the staged engine must keep state 2.
TEST_F(TransitionsTest, ThePlainMethodsAnswerFalseForADisabledEngine)
{
    prepareRows(true);
    EXPECT_FALSE(pool->activateEngine(Engine));
    EXPECT_FALSE(pool->failEngine(Engine, "2.0", false));
    EXPECT_FALSE(pool->rollbackEngineState(Engine));
    EXPECT_EQ(states().value("e_staged"), 2);
    // The database slots roll the staged database back instead.
    EXPECT_TRUE(pool->activateDatabase(Engine));
    EXPECT_EQ(states().value("d_staged"), 1);
}

// With every state update failing, both activations must return false before they delete a folder
// or write an audit row. Otherwise the production package could be lost although its replacement
// was never recorded.
TEST_F(TransitionsTest, APromotionThatIsNotStoredLeavesTheProductionPackage)
{
    prepareRows(false);
    table.setAnswer("engine.updateState", FakeEngineTable::Answer::Failure);
    EXPECT_FALSE(pool->activateEngine(Engine));
    EXPECT_FALSE(pool->activateDatabase(Engine));
    EXPECT_EQ(states().value("e_prod"), 3);
    EXPECT_EQ(states().value("d_prod"), 3);
    for (const Row &r : Rows)
        EXPECT_TRUE(QDir(folderPath(r)).exists()) << r.folder.toStdString();
    EXPECT_TRUE(auditRows().isEmpty());
}

TEST_F(TransitionsTest, AnActivationDropsTheEnginesPermanentFailureAndCounts)
{
    prepareRows(false);
    // Both failures move the staged packages from 2 to 6, which frees the way for the downloaded
    // ones: engine 3.0 and database 12 then go from 1 to 2.
    ASSERT_TRUE(pool->failEngine(Engine, "2.0", true));
    ASSERT_TRUE(pool->failDatabase(Engine, true));
    ASSERT_TRUE(pool->setEngineStaging(Engine, "3.0"));
    ASSERT_TRUE(pool->setDatabaseStaging(Engine));
    QMap<QString, QString> engineFailed;
    QMap<QString, QString> databaseFailed;
    pool->onPoolThread([&] {
        engineFailed = pool->permanentlyFailedEngineVersions();
        databaseFailed = pool->permanentlyFailedDatabaseVersions();
    });
    // Staging a newer version does not clear the failure records; they still name the versions
    // that failed.
    EXPECT_EQ(engineFailed.value(Engine), "2.0");
    EXPECT_EQ(databaseFailed.value(Engine), "11");

    // The activations pick up the newly staged packages, so e_down and d_down end in state 3 and
    // the records of 2.0 and 11 disappear.
    ASSERT_TRUE(pool->activateEngine(Engine));
    ASSERT_TRUE(pool->activateDatabase(Engine));
    pool->onPoolThread([&] {
        engineFailed = pool->permanentlyFailedEngineVersions();
        databaseFailed = pool->permanentlyFailedDatabaseVersions();
    });
    EXPECT_TRUE(engineFailed.isEmpty());
    EXPECT_TRUE(databaseFailed.isEmpty());
    EXPECT_EQ(states().value("e_down"), 3);
    EXPECT_EQ(states().value("d_down"), 3);
}

// The engine is reset before the staged database is looked up, so the reset stays in effect even
// though the activation itself then fails.
TEST_F(TransitionsTest, ADatabaseActivationResetsAPermanentlyFailedEngineFirst)
{
    prepareRows(false);
    // Brings e_staged from 2 to 6 and, with the next call, d_staged from 2 to 1. The activation
    // then returns e_staged to 1, logs 987 for the reset and 412 for the database it cannot find.
    ASSERT_TRUE(pool->failEngine(Engine, "2.0", true));
    ASSERT_TRUE(pool->rollbackDatabaseState(Engine));
    // No database package is staged now.
    EXPECT_FALSE(pool->activateDatabase(Engine));
    EXPECT_EQ(states().value("e_staged"), 1);
    ASSERT_TRUE(log->settle());
    EXPECT_TRUE(log->contains(987));
    EXPECT_TRUE(log->contains(412));
    // Another interface version of the engine is not reset.
    ASSERT_TRUE(pool->setEngineStaging(Engine, "2.0"));
    // Back at 6 after being staged again from 1, so a wrong reset would show as a 1 in the last
    // check.
    ASSERT_TRUE(pool->failEngine(Engine, "2.0", true));
    EXPECT_FALSE(pool->activateDatabase("eng_2_windows"));
    EXPECT_EQ(states().value("e_staged"), 6);
}

TEST_F(TransitionsTest, ProductionTemporarilyFailed)
{
    prepareRows(false);
    bool engine = false;
    bool database = false;
    bool none = true;
    pool->onPoolThread([&] {
        // The same method serves both kinds of package; the first argument decides whether the
        // engine or the database in production goes from 3 to 5. An id without packages yields
        // false.
        engine = pool->setProductionTemporarilyFailed(engines.get(), Engine);
        database = pool->setProductionTemporarilyFailed(databases.get(), Engine);
        none = pool->setProductionTemporarilyFailed(engines.get(), "none_1_linux");
    });
    EXPECT_TRUE(engine);
    EXPECT_TRUE(database);
    EXPECT_FALSE(none);
    EXPECT_EQ(states().value("e_prod"), 5);
    EXPECT_EQ(states().value("d_prod"), 5);
    ASSERT_TRUE(log->settle());
    // The three calls together must leave exactly one record with this id.
    EXPECT_EQ(log->recordsWithId(4738).size(), 1);
}

TEST_F(TransitionsTest, CleanupAfterEngineDisableRollsBackTheStagedDatabasesOfDisabledEngines)
{
    // Sets up its own rows instead of using prepareRows(), as only table states and log records
    // matter here, not folders or descriptors.
    stopPool();
    table.clear();
    // Three pairs of an engine and its staged database: one engine in state 9, one in production,
    // and one in state 9 whose id differs from its database's only in case. The last pair shows
    // that ids are compared case-sensitively, so case_d stays at 2. The second half of the test
    // picks rows 2 and 3 by index, so their positions matter.
    const QList<FakeEngineTable::PackageRow> rows = {
        { 0, "off_1_linux", "1", "Off", "av", "off_e", "a.zip", 9, 1, false, {} },
        { 1, "off_1_linux", "1", "Off", "av", "off_d", "a.zip", 2, 1, false, {} },
        { 0, "on_1_linux", "1", "On", "av", "on_e", "a.zip", 3, 1, false, {} },
        { 1, "on_1_linux", "1", "On", "av", "on_d", "a.zip", 2, 1, false, {} },
        { 0, "Case_1_linux", "1", "Case", "av", "case_e", "a.zip", 9, 1, false, {} },
        { 1, "case_1_linux", "1", "case", "av", "case_d", "a.zip", 2, 1, false, {} },
    };
    for (const auto &r : rows)
        table.addPackage(r);
    makePool();
    startPool();
    pool->onPoolThread([&] { pool->cleanupAfterEngineDisable_slot(); });
    const QMap<QString, qint32> after = states();
    EXPECT_EQ(after.value("off_d"), 1);
    EXPECT_EQ(after.value("on_d"), 2);
    EXPECT_EQ(after.value("case_d"), 2);
    ASSERT_TRUE(log->settle());
    const auto lines = log->recordsWithId(840);
    // Must be fatal, because the next check reads the first element.
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(vek::test::RecordingOutput::field(*lines[0], "id"), "off_1_linux");

    // Nothing disabled: nothing changes.
    table.clear();
    // Only the pair with the production engine returns, and the pool keeps running while the table
    // changes. Its staged database must survive the second cleanup.
    table.addPackage(rows[2]);
    table.addPackage(rows[3]);
    pool->onPoolThread([&] { pool->cleanupAfterEngineDisable_slot(); });
    EXPECT_EQ(states().value("on_d"), 2);
}

} // namespace
