/*
 * Checks the audit log against a fake database module, so no server is needed. A call on the audit
 * log goes through the extension manager to the fake, which keeps the call for inspection and lets
 * an in-memory table answer it; what the audit log reports arrives in a recording log output.
 * Tests therefore look at three places: the calls with their arguments, the rows left in the
 * table, and the log records by message id. Time comes from a manual clock, so cut-offs can be
 * compared exactly. The fake and the logger are shared by the whole process and are put back after
 * each test.
 */
#include "common/audit/auditlog.h"
#include "common/base/extensionmanager.h"
#include "common/base/sanitizerannotations.h"
#include "common/log/log.h"
#include "fakes/fakeaudittable.h"
#include "fakes/fakedbpg.h"
#include "fakes/recordingoutput.h"
#include "manualclock.h"
#include "waituntil.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

// Readable QString values in assertion failures.
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

using vek::audit::AuditLog;
using vek::test::FakeAuditTable;
using vek::test::FakeDbpg;
using vek::test::RecordingOutput;
using vek::test::waitUntil;
using Fields = Log::LogParams;

// In milliseconds, the unit of the record times, while the "cleanuprange" setting counts hours: a
// range of 1 gives the cut-off nowMs() - Hour.
constexpr qint64 Hour = 3600000;

// Reaches the clean-up hook that the facade's timer calls.
class TestAuditLog : public AuditLog
{
public:
    using AuditLog::AuditLog;
    using AuditLog::cleanupBefore;
};

// An audit log made in a test body is a local there, so it is gone before TearDown resets the fake
// and before the clock and the manager it was given are destroyed.
class AuditLogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The recorder must see low levels too: record 1811, checked below, is logged at Debug.
        recorder = RecordingOutput::install(Log::Dump);
        // The order matters: the shared fake is emptied first, then wired to this test's table,
        // and only then is the module set up that makes it reachable through the manager.
        fake().reset();
        table.install(fake());
        manager.addModule("dbpg", FakeDbpg::libraryPath());
        manager.setup({ { "dbpg", QVariantMap() } });
    }
    void TearDown() override
    {
        // The table is a member and outlives TearDown, so the shared fake lets go of it while it
        // still exists. Handlers that captured a test's locals are dropped here as well.
        fake().reset();
        // The logger is process-wide too; without this the recorder of one test would still be
        // attached during the next.
        Log::Logger::instance()->removeAllOutputs();
    }

    static FakeDbpg &fake() { return FakeDbpg::instance(); }
    qint64 nowMs() const { return clock.now().toMSecsSinceEpoch(); }

    // A passive audit log cleans up only when the test calls runCleanupStep(), which keeps the
    // number of batches exact. With false its own timer runs the steps, and the test has to wait
    // for the result.
    std::unique_ptr<TestAuditLog> makeAuditLog(bool passive)
    {
        auto audit = std::make_unique<TestAuditLog>(passive, &clock);
        audit->init(&manager);
        return audit;
    }

    // Every record logged before this call has reached the recorder.
    void flushLog() { ASSERT_TRUE(recorder->settle()); }

    // The ASSERT sits in flushLog() because gtest allows it only in functions returning void. It
    // leaves just that helper, so after a failed flush this still returns whatever has been
    // recorded so far.
    QList<Log::log_info_ptr> logged(quint64 msgid)
    {
        flushLog();
        return recorder->recordsWithId(msgid);
    }

    // All records belong to instance 1, the one the audit log under test works for; batches differ
    // only in their time.
    void addRecords(int count, qint64 time)
    {
        for (int i = 0; i < count; ++i)
            table.add({ 1, "config", "settings", "update", "[]", time, 0, "u" });
    }

    vek::test::ManualClock clock;
    vek::Extension::ExtensionManager manager;
    FakeAuditTable table;
    RecordingOutput *recorder = nullptr;
};

TEST_F(AuditLogTest, WriteStoresRowsAsOneConfigRecord)
{
    auto audit = makeAuditLog(true);
    audit->write("settings", "update", "admin",
        { { "/admin/config/user lockout_attempts", 3, 5 },
            { "/admin/config/user roles", QVariantList { "a" }, QVariantMap { { "k", true } } } });

    const auto calls = fake().calls("audit.insertLog");
    ASSERT_EQ(calls.size(), 1);
    EXPECT_FALSE(calls[0].lowPriority);
    const QVariantList &arguments = calls[0].arguments;
    ASSERT_EQ(arguments.size(), 8);
    // QVariant treats equal numbers of different integer types as equal, so the type the database
    // function receives needs a check of its own.
    EXPECT_EQ(arguments[0].typeId(), QMetaType::Short);
    EXPECT_EQ(arguments[0].toInt(), 1);
    // The rows travel as one compact JSON text, an array of [name, old, new] arrays, in which a
    // variant list becomes an array and a variant map an object.
    EXPECT_EQ(arguments.mid(1, 4),
        (QVariantList { "config", "settings", "update",
            R"([["/admin/config/user lockout_attempts",3,5],)"
            R"(["/admin/config/user roles",["a"],{"k":true}]])" }));
    EXPECT_EQ(arguments[5].typeId(), QMetaType::LongLong);
    EXPECT_EQ(arguments[5].toLongLong(), nowMs());
    EXPECT_EQ(arguments[6], QVariant(qint32(0)));
    EXPECT_EQ(arguments[7], QVariant("admin"));
    EXPECT_EQ(table.records().size(), 1);
}

// An empty change list is no error: nothing reaches the database, and only a Debug record tells of
// the attempt.
TEST_F(AuditLogTest, WriteWithoutRowsStoresNothing)
{
    auto audit = makeAuditLog(true);
    audit->write("rule", "update", "admin", {});
    EXPECT_TRUE(fake().calls("audit.insertLog").isEmpty());
    const auto records = logged(1811);
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0]->level, Log::Debug);
    EXPECT_EQ(records[0]->category, QStringLiteral("audit.config"));
    EXPECT_EQ(records[0]->message, QStringLiteral("Trying to write audit without modification"));
    EXPECT_EQ(records[0]->params, (Fields { { "type", "rule" }, { "action", "update" }, { "user", "admin" } }));
}

// Both calls must return normally although the database refuses them. The failure's text ends up
// in the "error" field; its code, -5 or -6, does not.
TEST_F(AuditLogTest, StorageFailuresAreLoggedNotThrown)
{
    auto audit = makeAuditLog(true);
    fake().setFailure("audit.insertLog", -5, "disk full");
    fake().setFailure("audit.clearRecentLogs", -6, "locked");
    audit->insertLog("engine", "package", "install", 2, "{}", "system");
    audit->clearRecentLogs("config", "config", "import");

    const auto insert = logged(828);
    ASSERT_EQ(insert.size(), 1);
    EXPECT_EQ(insert[0]->level, Log::Warning);
    EXPECT_EQ(insert[0]->category, QStringLiteral("common.audit.db"));
    EXPECT_EQ(insert[0]->message, QStringLiteral("Can't write audit log item"));
    EXPECT_EQ(insert[0]->params, (Fields { { "error", "disk full" } }));
    const auto clear = logged(4800);
    ASSERT_EQ(clear.size(), 1);
    EXPECT_EQ(clear[0]->message, QStringLiteral("Can't remove recent audit log items"));
    EXPECT_EQ(clear[0]->params, (Fields { { "error", "locked" } }));
}

TEST_F(AuditLogTest, ClearRecentLogsRemovesTheSelectedRecords)
{
    auto audit = makeAuditLog(true);
    table.add({ 1, "config", "config", "import", "[]", 1, 0, "u" });
    table.add({ 1, "config", "rule", "edit", "[]", 1, 0, "u" });
    audit->clearRecentLogs("config", "config", "import");

    const auto calls = fake().calls("audit.clearRecentLogs");
    ASSERT_EQ(calls.size(), 1);
    // The instance is sent as an Int here, whereas insertLog sends it as a Short.
    EXPECT_EQ(calls[0].arguments[0].typeId(), QMetaType::Int);
    EXPECT_EQ(calls[0].arguments, (QVariantList { 1, "config", "config", "import" }));
    ASSERT_EQ(table.records().size(), 1);
    EXPECT_EQ(table.records()[0].type, QStringLiteral("rule"));
}

// One parameter set: the values before and after a change, the rows expected from them, and the
// texts expected in the log. The name becomes part of the test's name, so it may hold only
// letters, digits and underscores.
struct ChangeRow
{
    const char *name;
    QString type;
    QVariantMap oldValues;
    QVariantMap newValues;
    // Each row is the item and parameter joined by a blank, then the old and the new value, with
    // secrets already masked.
    QList<QVariantList> rows;
    QList<QPair<QString, QString>> logged; // old and new text per row
};

// Without this overload gtest would print the bytes of the struct.
void PrintTo(const ChangeRow &row, std::ostream *out)
{
    *out << row.name;
}

std::vector<ChangeRow> changeRows()
{
    const QVariantMap ldapOld { { "host", "a" }, { "password", "old-secret" }, { "client_id", "id1" } };
    const QVariantMap ldapNew { { "host", "b" }, { "password", "new-secret" }, { "client_id", "id1" } };
    // Masking goes by key, not by change: client_id is "id1" on both sides and still becomes
    // "***", while host stays readable.
    const QVariantMap ldapOldMasked { { "host", "a" }, { "password", "***" }, { "client_id", "***" } };
    const QVariantMap ldapNewMasked { { "host", "b" }, { "password", "***" }, { "client_id", "***" } };
    const QVariantList serversOld { QVariantMap { { "host", "s1" }, { "client_secret", "x" } } };
    const QVariantList serversNew { QVariantMap { { "host", "s2" }, { "client_secret", "y" } } };
    const QVariantList serversMasked1 { QVariantMap { { "host", "s1" }, { "client_secret", "***" } } };
    const QVariantList serversMasked2 { QVariantMap { { "host", "s2" }, { "client_secret", "***" } } };
    // The first case shows which keys give a row. "email" is equal on both sides and gives none,
    // nor does "gone", which only the old values have; "roles" is new and gets an invalid old
    // value. Rows come in key order: api_key, password, roles. The "roles" list is kept in its row
    // but logged as an empty text, whereas the list of maps in the directory case is logged as
    // JSON. The last case shows that masking depends on the type: a role's "password" stays in
    // clear.
    return {
        { "user_secrets_masked", "user",
            { { "password", "old" }, { "api_key", "k1" }, { "email", "a@x" }, { "gone", 1 } },
            { { "password", "new" }, { "api_key", "k2" }, { "email", "a@x" }, { "roles", QVariantList { "admin" } } },
            { { "alice api_key", "***", "***" }, { "alice password", "***", "***" },
                { "alice roles", QVariant(), QVariantList { "admin" } } },
            { { "***", "***" }, { "***", "***" }, { "", "" } } },
        { "user_reset_token_masked", "user", { { "reset_password_token", "old-secret" } },
            { { "reset_password_token", "new-secret" } }, { { "alice reset_password_token", "***", "***" } },
            { { "***", "***" } } },
        { "ldap_map_masked", "LDAP", { { "server", ldapOld } }, { { "server", ldapNew } },
            { { "alice server", ldapOldMasked, ldapNewMasked } },
            { { R"({"client_id":"***","host":"a","password":"***"})",
                R"({"client_id":"***","host":"b","password":"***"})" } } },
        { "directory_servers_list_masked", "directory", { { "servers", serversOld }, { "client_secret", "s" } },
            { { "servers", serversNew }, { "client_secret", "t" } },
            { { "alice client_secret", "***", "***" }, { "alice servers", serversMasked1, serversMasked2 } },
            { { "***", "***" },
                { R"([{"client_secret":"***","host":"s1"}])", R"([{"client_secret":"***","host":"s2"}])" } } },
        { "role_not_masked", "role", { { "password", "p1" }, { "perms", QVariantMap { { "a", 1 } } } },
            { { "password", "p2" }, { "perms", QVariantMap { { "a", 2 } } } },
            { { "alice password", "p1", "p2" },
                { "alice perms", QVariantMap { { "a", 1 } }, QVariantMap { { "a", 2 } } } },
            { { "p1", "p2" }, { R"({"a":1})", R"({"a":2})" } } },
    };
}

class ConfigurationChanges : public AuditLogTest, public ::testing::WithParamInterface<ChangeRow>
{
};

TEST_P(ConfigurationChanges, RowsAndLogRecords)
{
    const ChangeRow &row = GetParam();
    auto audit = makeAuditLog(true);
    // The new values come before the old ones in this call; swapped, they would still compile and
    // reverse every change.
    const QList<QVariantList> rows
        = audit->configurationChanges(row.type, 42, row.newValues, "alice", "admin", row.oldValues, "edit");
    EXPECT_EQ(rows, row.rows);

    const auto records = logged(1810);
    // Fatal, because the loop uses the record's index to read the expected texts.
    ASSERT_EQ(records.size(), row.logged.size());
    for (int i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i]->level, Log::Info);
        EXPECT_EQ(records[i]->category, QStringLiteral("audit.config"));
        EXPECT_EQ(records[i]->message, QStringLiteral("Configuration change"));
        // Drops "alice ", five letters and a blank: "alice password" leaves "password".
        const QString parameter = rows[i][0].toString().mid(6);
        EXPECT_EQ(records[i]->params,
            (Fields { { "type", row.type }, { "action", "edit" }, { "id", "42" }, { "item", "alice" },
                { "parameter", parameter }, { "old", row.logged[i].first }, { "new", row.logged[i].second },
                { "user", "admin" } }));
    }
    // No secret reaches the log in clear.
    for (const auto &record : recorder->records()) {
        // Covers every record of the test, not only those with id 1810. "p1" and "p2" are missing
        // from the list because the role case logs them on purpose.
        for (const auto &field : record->params) {
            for (const char *secret : { "old-secret", "new-secret", "k1", "k2" })
                EXPECT_FALSE(field.second.contains(QLatin1String(secret))) << secret;
        }
    }
}

// Gives readable names such as Types/ConfigurationChanges.RowsAndLogRecords/role_not_masked
// instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Types, ConfigurationChanges, ::testing::ValuesIn(changeRows()),
    [](const ::testing::TestParamInfo<ChangeRow> &info) { return std::string(info.param.name); });

// Joins the two halves as a caller does: the rows from configurationChanges() go straight into
// write(), so a secret is already masked when it is stored.
TEST_F(AuditLogTest, MaskedRowsAreWhatGetsStored)
{
    auto audit = makeAuditLog(true);
    audit->write("user", "edit", "admin",
        audit->configurationChanges(
            "user", 1, { { "password", "new" } }, "bob", "admin", { { "password", "old" } }, "edit"));
    ASSERT_EQ(table.records().size(), 1);
    EXPECT_EQ(table.records()[0].details, QStringLiteral(R"([["bob password","***","***"]])"));
}

TEST_F(AuditLogTest, SettingsListenerSetsTheRetention)
{
    auto audit = makeAuditLog(true);
    EXPECT_EQ(audit->keys(), QStringList { "/admin/config/auditlog" });
    // With a range of one hour the 250 records two hours old are due, and the five that are half
    // an hour old must survive.
    addRecords(250, nowMs() - 2 * Hour);
    addRecords(5, nowMs() - Hour / 2);

    audit->onConfig("/admin/config/auditlog", { { "cleanuprange", 1 } });
    audit->runCleanupStep();
    EXPECT_TRUE(fake().calls("audit.clear").isEmpty()) << "applied later by the event loop, not inside the write";
    QCoreApplication::processEvents();

    // More steps than needed: the fourth batch finds nothing and ends the pass, so the remaining
    // six must not call the database.
    for (int step = 0; step < 10; ++step)
        audit->runCleanupStep();
    const auto calls = fake().calls("audit.clear");
    ASSERT_EQ(calls.size(), 4); // 100, 100, 50, then none left
    for (const auto &call : calls) {
        EXPECT_TRUE(call.lowPriority);
        EXPECT_EQ(call.arguments, (QVariantList { 1, nowMs() - Hour, 100 }));
        EXPECT_EQ(call.arguments[1].typeId(), QMetaType::LongLong);
    }
    EXPECT_EQ(table.records().size(), 5);
    const auto done = logged(4063);
    ASSERT_EQ(done.size(), 1);
    EXPECT_EQ(done[0]->message, QStringLiteral("No more records to delete"));
}

TEST_F(AuditLogTest, RangeBelowOneSwitchesTheCleanupOff)
{
    auto audit = makeAuditLog(true);
    // Far older than 24 hours, so a range of 24 left in force would delete them.
    addRecords(3, nowMs() - 1000 * Hour);
    for (const QVariantMap &value : { QVariantMap { { "cleanuprange", 0 } }, QVariantMap(),
             QVariantMap { { "cleanuprange", "many" } }, QVariantMap { { "cleanuprange", -3 } },
             QVariantMap { { "cleanuprange", "24" } }, QVariantMap { { "cleanuprange", true } } }) {
        // A valid range goes first, so each value has something to switch off. Both settings wait
        // for the same processEvents(), and the later one must win. The text "24" and true do not
        // count as numbers.
        audit->onConfig("/admin/config/auditlog", { { "cleanuprange", 24 } });
        audit->onConfig("/admin/config/auditlog", value);
        QCoreApplication::processEvents();
        audit->runCleanupStep();
    }
    EXPECT_TRUE(fake().calls("audit.clear").isEmpty());
    EXPECT_EQ(table.records().size(), 3);
}

// range × 3600000 ms would not fit 64 bits (wrapped, the retention came out at minutes and every older
// record went): such a range keeps every record.
TEST_F(AuditLogTest, RangeBeyondTheArithmeticKeepsEveryRecord)
{
    auto audit = makeAuditLog(true);
    addRecords(3, nowMs() - 1000 * Hour);
    // The first value is just past the limit. The last one times 3600000 is 18446744073711600000,
    // which exceeds 2^64 by 2048384: wrapped, that is a retention of about 34 minutes.
    for (const qlonglong range : { AuditLog::MaxCleanupRange + 1, qlonglong(1) << 42, qlonglong(5124095576031) }) {
        SCOPED_TRACE(range);
        audit->onConfig("/admin/config/auditlog", { { "cleanuprange", 24 } });
        audit->onConfig("/admin/config/auditlog", { { "cleanuprange", range } });
        QCoreApplication::processEvents();
        audit->runCleanupStep();
    }
    EXPECT_TRUE(fake().calls("audit.clear").isEmpty());
    EXPECT_EQ(table.records().size(), 3);
}

TEST_F(AuditLogTest, ReminderTakesANewCutOff)
{
    auto audit = makeAuditLog(true);
    audit->setupCleanupRange_slot(24);
    // 10 ms newer than the cut-off, so the first step keeps it.
    addRecords(1, nowMs() - 24 * Hour + 10);
    audit->runCleanupStep();
    EXPECT_EQ(table.records().size(), 1);

    clock.advanceMs(Hour);
    // The clock alone does not move the cut-off; the reminder takes it again from the current
    // time. The record is now 10 ms short of 25 hours old and falls due.
    audit->remindCleanup_slot();
    audit->runCleanupStep();
    EXPECT_EQ(table.records().size(), 0);
    EXPECT_EQ(fake().calls("audit.clear").last().arguments[1].toLongLong(), nowMs() - 24 * Hour);
}

TEST_F(AuditLogTest, ActiveAuditLogCleansUpOnItsTimer)
{
    auto audit = makeAuditLog(false);
    addRecords(150, nowMs() - 48 * Hour);
    audit->onConfig("/admin/config/auditlog", { { "cleanuprange", 24 } });
    // Nothing here runs a step: only the facade's timer can empty the table.
    // 100, 50, then a batch that finds nothing ends the pass.
    EXPECT_TRUE(waitUntil([this] { return table.records().isEmpty() && fake().calls("audit.clear").size() == 3; }));
}

// The reminder timer is a child of the audit log: moved with it, it is started on the audit log's thread.
TEST_F(AuditLogTest, ReminderTimerFollowsTheAuditLogToItsThread)
{
    QThread worker;
    worker.start();
    auto audit = makeAuditLog(false);
    audit->moveToThread(&worker);
    auto *const timer = audit->findChild<QTimer *>();
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->thread(), &worker);

    // A QTimer may be used only on its own thread, so its state is read there while this thread
    // waits.
    const auto onWorker = [&](const std::function<void()> &body) { vek::invokeBlocking(audit.get(), body); };
    audit->onConfig("/admin/config/auditlog", { { "cleanuprange", 24 } });
    EXPECT_TRUE(waitUntil([&] {
        bool active = false;
        onWorker([&] { active = timer->isActive(); });
        return active;
    }));
    audit->onConfig("/admin/config/auditlog", { { "cleanuprange", 0 } });
    EXPECT_TRUE(waitUntil([&] {
        bool active = true;
        onWorker([&] { active = timer->isActive(); });
        return !active;
    }));

    // Qt lets an object be moved only from the thread it lives on, so the worker hands it back.
    // The audit log is then deleted on this thread, and the worker has ended before its QThread is
    // destroyed.
    QThread *const home = QThread::currentThread();
    onWorker([&] { audit->moveToThread(home); });
    worker.quit();
    worker.wait();
}

// The audit log lives and is deleted on a thread of its own while the application thread runs one of its
// clean-up steps; the deletion waits for the step. The step's flag is relaxed so that it orders nothing:
// under ThreadSanitizer (-DVEK_TSAN=ON) a teardown that does not wait shows as a race on the vptr.
TEST_F(AuditLogTest, DeletionWaitsForARunningCleanupStep)
{
    addRecords(1, nowMs() - 48 * Hour);
    std::atomic<bool> stepRunning { false };
    std::atomic<bool> deleting { false };
    // Runs inside the clean-up step and holds it open until the owner is about to delete the audit
    // log. The deadline keeps a failure from hanging the test.
    fake().setHandler("audit.clear", [&](const FakeDbpg::Call &) {
        stepRunning.store(true, std::memory_order_relaxed);
        QDeadlineTimer deadline(10000);
        while (!deleting && !deadline.hasExpired())
            QThread::msleep(1);
        // A full batch: the pass goes on until the deletion ends it.
        return FakeDbpg::Reply::rows({ QVariant(QVariantList { 100 }) });
    });

    std::atomic<bool> deleted { false };
    std::thread owner([&] {
        auto *audit = new AuditLog(false, &clock);
        audit->init(&manager);
        // Takes the retention in milliseconds, unlike the setting, which is in hours.
        audit->requestCleanup(24 * Hour);
        QDeadlineTimer deadline(10000);
        while (!stepRunning.load(std::memory_order_relaxed) && !deadline.hasExpired())
            QThread::msleep(1);
        // Set just before the deletion: it lets the handler return, so the step the destructor
        // waits for can finish.
        deleting = true;
        delete audit;
        deleted = true;
    });
    // This thread must keep processing events, since the step runs on it; joining straight away
    // would leave the owner waiting for a step that never starts.
    const bool done = waitUntil([&] { return deleted.load(); });
    // Comes before the ASSERT, which may leave the function: destroying a thread that is still
    // joinable ends the program.
    owner.join();
    ASSERT_TRUE(done);
    // Rules out a pass in which the owner merely ran into its deadline and deleted an idle audit
    // log.
    EXPECT_TRUE(stepRunning);
}

TEST_F(AuditLogTest, CleanupReplies)
{
    auto audit = makeAuditLog(true);
    addRecords(2, 5);
    table.add({ 2, "config", "x", "y", "[]", 5, 0, "other instance" });

    // A cut-off of 0 removes all records of the own instance in one call, without batches. The
    // result is false on success and on failure alike, so only record 4375 tells the two apart.
    EXPECT_FALSE(audit->cleanupBefore(0));
    ASSERT_EQ(fake().calls("audit.clearall").size(), 1);
    EXPECT_EQ(fake().calls("audit.clearall")[0].arguments, QVariantList { QVariant::fromValue(qint16(1)) });
    EXPECT_EQ(table.records().size(), 1);

    fake().setFailure("audit.clearall", -1, "gone");
    EXPECT_FALSE(audit->cleanupBefore(0));
    const auto all = logged(4375);
    ASSERT_EQ(all.size(), 1);
    EXPECT_EQ(all[0]->message, QStringLiteral("Could not delete all records"));
    EXPECT_EQ(all[0]->params, (Fields { { "reason", "gone" } }));

    // A reply without any row differs from a batch that deleted nothing: it is logged as a
    // warning, and the call returns true.
    fake().setRows("audit.clear", {});
    EXPECT_TRUE(audit->cleanupBefore(1000));
    const auto noRows = logged(4062);
    ASSERT_EQ(noRows.size(), 1);
    EXPECT_EQ(noRows[0]->level, Log::Warning);
    EXPECT_EQ(noRows[0]->message, QStringLiteral("Could not delete records"));

    const auto start = logged(4061);
    // One start record for each of the three cleanupBefore() calls so far; the last belongs to the
    // cut-off of 1000.
    ASSERT_EQ(start.size(), 3);
    EXPECT_EQ(start[2]->params, (Fields { { "in_start_point", "1000" } }));
}

TEST_F(AuditLogTest, MetaObject)
{
    AuditLog audit;
    EXPECT_STREQ(audit.metaObject()->className(), "vek::audit::AuditLog");
    // A base class part may lie at another address than the object itself, so the pointer is
    // converted to the base before its address is compared.
    EXPECT_EQ(
        audit.qt_metacast("vek::sql::DbPrivate"), static_cast<void *>(static_cast<vek::sql::DbPrivate *>(&audit)));
    EXPECT_EQ(audit.schemaName(), QStringLiteral("audit"));
}

} // namespace
