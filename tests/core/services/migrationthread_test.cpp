/*
 * Drives MigrationThread against shell scripts that stand in for the two external tools, one table
 * row per scenario. The single test body writes a row's scripts, starts the thread, lets the row
 * act on it while it runs, and waits for its end. Only then does it compare the signal, the
 * published status, the recorded run, the database files, the two tool logs and the log records
 * with the row. Scripts, core and test meet in files below one temporary directory: the progress
 * report in the logs directory, process id files, and files that one side creates for the other to
 * wait on.
 */
#include "core/services/migrationthread.h"

#include "common/log/loglevel.h"
#include "migrationtestenv.h"
#include "support/waituntil.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <functional>
#include <optional>
#include <signal.h>
#include <string>

namespace {

using vek::GlobalAsset;
using vek::core::MigrationThread;
using vek::test::RecordingOutput;
using vek::test::statusText;
using vek::test::waitUntil;

// What a run reports through migration_done.
enum class Report {
    // No signal at all, as after an interruption; this differs from a signal carrying false.
    None,
    // Says nothing about the migration's own success: the rows that stop at 99 % expect Ok
    // although 4020 is logged and the status ends in state 2.
    Ok,
    Failed,
};

// Also the list of permitted ids: a record whose id is missing here stops the test, so a new
// message in the thread needs an entry. The texts are compared exactly.
const QMap<quint64, QString> messages = {
    { 3901, "Error when start migration" },
    { 4009, "Upgrade failed. Cannot create log directory" },
    { 4010, "Starting migration database" },
    { 4011, "Running migration..." },
    { 4012, "Migration's process Crashed" },
    { 4013, "Migration's process FailedToStart" },
    { 4014, "Migration's process ReadError" },
    { 4015, "Migration's process WriteError" },
    { 4016, "Migration's process exits ok" },
    { 4017, "Migration's process exits not ok" },
    { 4018, "Something went wrong with migration" },
    { 4019, "Migration successful" },
    { 4020, "Migration failed" },
    { 4187, "Migration failed. Cannot create log directory" },
    { 4188, "Starting upgrade database" },
    { 4189, "Error when start upgrade v2" },
    { 4190, "Running upgrade..." },
    { 4191, "Upgrade's process Crashed" },
    { 4192, "Upgrade's process FailedToStart" },
    { 4193, "Upgrade's process ReadError" },
    { 4194, "Upgrade's process WriteError" },
    { 4195, "Upgrade's process exist ok" },
    { 4196, "Upgrade's process exist not ok" },
    { 4197, "Something went wrong with Upgrade" },
    { 4249, "Starting backup sqlite database files" },
    { 4250, "Backup sqlite database files done" },
};

// The status expected when no progress report was taken over: the tool never started, left no
// report, was interrupted before writing one, or had no logs directory. Only the state differs
// from what the start published.
GlobalAsset::MigrationStatus startingStatus(qint32 state)
{
    return { 0, "", "migrating", 0, 1000, 0, 0, 1, state, true };
}

// The status expected from a report that holds nothing but a percentage. Absent keys come out
// empty or 0 and do not keep the starting values, so {"percentage": 50} gives no stage and 0 where
// startingStatus() has 1000.
GlobalAsset::MigrationStatus fileStatus(quint32 percentage, qint32 state)
{
    return { percentage, "", "", 0, 0, 0, 0, 0, state, true };
}

// What a row may use while its thread runs.
struct Running
{
    vek::test::TempDir &tmp;
    GlobalAsset &asset;
    RecordingOutput *log;
    MigrationThread &thread;
};

// The rows fill this by position, so a field inserted in the middle shifts every value after it.
// The fields with defaults stand last so that most rows can leave them out.
struct Row
{
    const char *name;
    bool migrate;
    bool upgrade;
    // The stand-in tools' scripts ("%LOGS%" the logs directory, "%TMP%" the test's directory); none: nothing
    // at the tool's path.
    std::optional<QByteArray> migrateTool;
    std::optional<QByteArray> upgradeTool;
    // Called on the test's thread right after start(), when the tool may not exist yet, so it has
    // to wait for the state it needs.
    std::function<void(Running &)> whileRunning;

    Report report;
    GlobalAsset::MigrationStatus status;
    // In the rows, 3 goes with an upgrade that succeeded, 2 with one that failed or was
    // interrupted, and 0 with runs that never got to an upgrade.
    qint32 runState; // 0: no run recorded
    bool databasesMoved;
    // Need not be complete: an id in neither list may appear, and then only its text, category,
    // level and parameters are checked.
    QList<quint64> logged;
    QList<quint64> notLogged;
    // Exact file contents ("%CONFIG%" the configuration path, "%LIB%" the library directory); none: no file.
    std::optional<QByteArray> migrationLog;
    // An empty text is not the same as none: the upgrade interrupted before any output still
    // leaves an empty file.
    std::optional<QByteArray> upgradeLog;
    // The tool's standard error as it was written, line end included: "broken\n", or "  \n" for
    // blanks.
    QString errorField = {}; // of 4018 and 4197
    QString pidFile = {}; // where a hanging tool wrote its process id
    // Runs after the database files are written and before the thread is constructed, so it can
    // prepare or spoil the logs directory.
    std::function<void(vek::test::TempDir &)> before = {};
    QString endNote = {}; // a file the tool writes when asked to end
};

// Found by GoogleTest through argument-dependent lookup; it names the row in failure output where
// the default would dump the bytes of the struct.
void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

class MigrationThreadTest : public vek::test::MigrationTestEnv, public ::testing::WithParamInterface<Row>
{
public:
    // Has to match the relative path under which Run writes the script; it is also the parameter
    // expected with 4010.
    QString migrateToolPath() const { return tmp.filePath("tools/tarvex-migrate-db"); }
    QString upgradeToolPath() const { return tmp.filePath("tools/tarvex-upgrade-db-v2"); }

    // Takes its own copy because replace() changes the text in place. Scripts and expected log
    // contents both pass through here. The library directory is made canonical because the script
    // prints it with "pwd -P", which resolves symbolic links.
    QByteArray expand(QByteArray text) const
    {
        return text.replace("%LOGS%", logsDirectory().toUtf8())
            .replace("%TMP%", tmp.path().toUtf8())
            .replace("%CONFIG%", configPath.toUtf8())
            .replace("%LIB%", QFileInfo(libraryDirectory()).canonicalFilePath().toUtf8());
    }

    // Keeps a missing file (no value) apart from an empty one (an empty string), which the log
    // comparisons depend on.
    static std::optional<std::string> readIfThere(const QString &path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        return file.readAll().toStdString();
    }

    Log::LogParams expectedParams(const Log::LogInfo &record, const Row &row) const
    {
        switch (record.msgid) {
        case 4010:
            return { { "migrateEXEPath", migrateToolPath() } };
        case 4188:
            return { { "upgradeEXEPath", upgradeToolPath() } };
        case 4016:
            // The size does not follow the output: it is "0" here and "1" for 4195 in every row,
            // whether the tool printed something or not.
            return { { "size", "0" } };
        case 4195:
            return { { "size", "1" } };
        case 4187:
        case 4009:
            return { { "logDir.absolutePath()", logsDirectory() } };
        case 4018:
        case 4197:
            return { { "error", row.errorField } };
        default:
            // The remaining messages must carry no parameters, so an added one fails the
            // comparison.
            return {};
        }
    }
};

TEST_P(MigrationThreadTest, Run)
{
    const Row &row = GetParam();
    // Both paths are set even when the row has no script; the path then leads nowhere, which is
    // how the rows provoke a tool that fails to start.
    loader->setMigrateToolPath(migrateToolPath());
    loader->setUpgradeToolPath(upgradeToolPath());
    if (row.migrateTool)
        vek::test::writeStandInTool(tmp, "tools/tarvex-migrate-db", expand(*row.migrateTool));
    if (row.upgradeTool)
        vek::test::writeStandInTool(tmp, "tools/tarvex-upgrade-db-v2", expand(*row.upgradeTool));
    // Two files are enough to tell a backup from none: one is moved to "old_db", the other
    // disappears.
    tmp.writeFile("data/tarvex.db.sqlite", "legacy");
    tmp.writeFile("data/sandbox.db.sqlite", "sandbox");
    if (row.before)
        row.before(tmp);

    // The constructor takes the upgrade flag before the migrate flag, the reverse of the order in
    // Row. Both are bool, so swapping them would still compile.
    MigrationThread thread(&registry, row.upgrade, row.migrate, vek::core::PostgresInfo());
    // The grace period and rounds are short; starting may take long on a loaded machine and costs nothing.
    thread.setTiming({ 20000, 50, 200, 100 });
    // A list and not a flag, so that a signal sent twice fails too.
    QList<bool> reports;
    // Lives in the test's thread, so a signal emitted by the worker is queued and the lambda runs
    // here; the list needs no lock.
    QObject receiver;
    QObject::connect(&thread, &MigrationThread::migration_done, &receiver, [&](bool ok) { reports << ok; });
    const qint64 before = QDateTime::currentMSecsSinceEpoch();

    thread.start();
    if (row.whileRunning) {
        Running running { tmp, asset, log, thread };
        row.whileRunning(running);
    }
    ASSERT_TRUE(waitUntil([&] { return thread.isFinished(); }, 60000));
    // The thread can be finished while its last signal still waits in the queue; without this the
    // report could be missed.
    QCoreApplication::sendPostedEvents(&receiver);

    switch (row.report) {
    case Report::None:
        EXPECT_EQ(reports, QList<bool>());
        break;
    case Report::Ok:
        EXPECT_EQ(reports, QList<bool> { true });
        break;
    case Report::Failed:
        EXPECT_EQ(reports, QList<bool> { false });
        break;
    }

    // Read after the thread's end, so this is the final status; intermediate ones are the business
    // of whileRunning.
    EXPECT_EQ(statusText(asset.migrationStatus()), statusText(row.status));
    const GlobalAsset::MigrationRun run = asset.migrationRun();
    EXPECT_EQ(run.state, row.runState);
    if (row.runState == 0) {
        EXPECT_EQ(run.startTime, 0);
    } else {
        // Bounded by a time taken before start(), which catches a start time left at 0. The end
        // time must be set for failed and interrupted runs as well.
        EXPECT_GE(run.startTime, before);
        EXPECT_GE(run.endTime, run.startTime);
    }

    // All or nothing: either the copy exists and both originals are gone, or both originals remain
    // and there is no copy.
    EXPECT_EQ(QFileInfo::exists(tmp.filePath("data/old_db/tarvex.db.sqlite")), row.databasesMoved);
    EXPECT_EQ(QFileInfo::exists(tmp.filePath("data/tarvex.db.sqlite")), !row.databasesMoved);
    EXPECT_EQ(QFileInfo::exists(tmp.filePath("data/sandbox.db.sqlite")), !row.databasesMoved);

    const auto expandedOrNone = [&](const std::optional<QByteArray> &text) -> std::optional<std::string> {
        if (!text)
            return std::nullopt;
        return expand(*text).toStdString();
    };
    EXPECT_EQ(readIfThere(QDir(logsDirectory()).filePath("migration_log.log")), expandedOrNone(row.migrationLog));
    EXPECT_EQ(readIfThere(QDir(logsDirectory()).filePath("upgrade.log")), expandedOrNone(row.upgradeLog));

    if (!row.pidFile.isEmpty()) {
        const pid_t pid = tmp.readFile(row.pidFile).trimmed().toInt();
        // Unreadable text converts to 0, and kill(0, 0) would address the test's own process group
        // and succeed, so the number is checked first.
        ASSERT_GT(pid, 0);
        // Signal 0 delivers nothing and only asks whether the process exists. An ended child that
        // nobody has waited for still exists, so ESRCH also shows that it was reaped.
        const int rc = ::kill(pid, 0);
        // Saved at once, since the checks below may change errno.
        const int error = errno;
        EXPECT_EQ(rc, -1) << "the tool still runs";
        EXPECT_EQ(error, ESRCH);
    }

    if (!row.endNote.isEmpty()) {
        EXPECT_TRUE(QFileInfo::exists(tmp.filePath(row.endNote))) << "the tool was not asked to end";
    }

    // Waits for the log before it is read; the notLogged checks mean little while records may
    // still be on their way.
    ASSERT_TRUE(log->settle());
    for (const quint64 id : row.logged)
        EXPECT_TRUE(log->contains(id)) << id;
    for (const quint64 id : row.notLogged)
        EXPECT_FALSE(log->contains(id)) << id;
    for (const Log::log_info_ptr &record : log->records()) {
        SCOPED_TRACE(record->msgid);
        ASSERT_TRUE(messages.contains(record->msgid));
        EXPECT_EQ(record->message, messages.value(record->msgid));
        EXPECT_EQ(record->category, "core.db");
        // Only the two messages about the logs directory are errors. Even a failed start (4013)
        // and a failed migration (4020) are expected at Info.
        EXPECT_EQ(record->level, record->msgid == 4187 || record->msgid == 4009 ? Log::Error : Log::Info);
        EXPECT_EQ(record->params, expectedParams(*record, row));
    }
}

// The marker with its own line end. The expected upgrade.log has one more "\n" after the tool's
// output: "=== ALL DONE ===\n" is stored as "=== ALL DONE ===\n\n".
const QByteArray allDone = "echo '=== ALL DONE ==='\n";

// Polls for a file, as a tool waiting for the test (or for the core's log) would.
QByteArray waitFor(const QByteArray &condition)
{
    return "until " + condition + "; do sleep 0.02; done\n";
}

// What an earlier, complete migration left behind.
void earlierCompleteProgress(vek::test::TempDir &tmp)
{
    // Written before the thread starts, so a run that trusted whatever report it finds would see
    // 100 % and move the databases.
    tmp.writeFile("data/logs/migration_percent.log", R"({"percentage": 100, "db_name": "scan"})");
}

// Only a report of 100 from this run completes a migration and moves the databases; 99.5 is
// published as 99 and fails, yet a requested upgrade still runs. The upgrade is judged by its
// markers and exit code: FAILED loses even with exit code 0 or after ALL DONE, and a silent exit
// code 1 loses too. Text on standard error alone leaves it successful, and only text that is not
// blank adds the warning line to upgrade.log.
const Row rows[] = {
    { "onlyMigrateComplete", true, false,
        "printf '{\"percentage\": 40, \"db_name\": \"scan\", \"stage\": \"copy\"}' > %LOGS%/migration_percent.log\n"
        "echo copying\n"
            + waitFor("[ -e %TMP%/go ]")
            + "printf '{\"percentage\": 100, \"db_name\": \"scan\", \"stage\": \"done\", \"total_records\": 7, "
              "\"migrated_records\": 7, \"confirmed\": false}' > %LOGS%/migration_percent.log\n"
              "echo copied\n",
        std::nullopt,
        [](Running &r) {
            // The progress is published while the tool runs.
            EXPECT_TRUE(waitUntil([&] { return r.asset.migrationStatus().percentage == 40; }));
            // The first report has no counts and no "confirmed", so these read 0 and true, and the
            // state is 1 while the tool runs. The final report of 100 shows "ALL" in place of
            // "scan".
            EXPECT_EQ(
                statusText(r.asset.migrationStatus()), statusText({ 40, "scan", "copy", 0, 0, 0, 0, 0, 1, true }));
            // Releases the script, which polls for this file. Until then it cannot go on to 100,
            // so the check at 40 has no race.
            r.tmp.writeFile("go", "");
        },
        Report::Ok, { 100, "ALL", "done", 0, 0, 0, 7, 7, 3, false }, 0, true, { 4010, 4011, 4016, 4249, 4250, 4019 },
        { 4020, 4018, 4188 }, "copying\ncopied\n", std::nullopt },
    { "migrationAt99FailsAndKeepsTheOldDatabases", true, true,
        "printf '{\"percentage\": 99}' > %LOGS%/migration_percent.log\n", allDone, {}, Report::Ok, fileStatus(99, 2), 3,
        false, { 4016, 4020, 4188, 4195 }, { 4019, 4249, 4250 }, "", "=== ALL DONE ===\n\n" },
    // Rounded, 99.5 would read as complete.
    { "migrationAt99Point5FailsAndKeepsTheOldDatabases", true, false,
        "printf '{\"percentage\": 99.5}' > %LOGS%/migration_percent.log\n", std::nullopt, {}, Report::Ok,
        fileStatus(99, 2), 0, false, { 4016, 4020 }, { 4019, 4249, 4250 }, "", std::nullopt },
    { "migrationNotStartingFailsAndTheUpgradeRuns", true, true, std::nullopt, allDone, {}, Report::Ok,
        startingStatus(2), 3, false, { 4013, 4016, 4020, 4188 }, { 4011, 4019 }, "", "=== ALL DONE ===\n\n" },
    // An earlier run's report of 100 % does not make a run complete whose tool never started or left no report.
    { "migrationNotStartingBesideAnEarlierCompleteProgressFails", true, false, std::nullopt, std::nullopt, {},
        Report::Ok, startingStatus(2), 0, false, { 4013, 4020 }, { 4019, 4249 }, "", std::nullopt, {}, {},
        earlierCompleteProgress },
    { "migrationWithoutReportBesideAnEarlierCompleteProgressFails", true, false, "echo quiet\n", std::nullopt, {},
        Report::Ok, startingStatus(2), 0, false, { 4016, 4020 }, { 4019, 4249 }, "quiet\n", std::nullopt, {}, {},
        earlierCompleteProgress },
    { "migrationCrashing", true, false,
        "printf '{\"percentage\": 50}' > %LOGS%/migration_percent.log\n"
        "echo half\necho broken >&2\nkill -KILL $$\n",
        std::nullopt, {}, Report::Ok, fileStatus(50, 2), 0, false, { 4012, 4017, 4018, 4020 }, { 4016, 4249 },
        "half\nbroken\n", std::nullopt, "broken\n" },
    { "onlyUpgradeAllDoneExit0", false, true, std::nullopt, "echo \"$# $1 $(pwd -P)\"\n" + allDone, {}, Report::Ok,
        GlobalAsset::MigrationStatus(), 3, false, { 4188, 4190, 4195 }, { 4010, 4197 }, std::nullopt,
        "1 %CONFIG% %LIB%\n=== ALL DONE ===\n\n" },
    { "upgradeExit1Silently", false, true, std::nullopt, "exit 1\n", {}, Report::Failed, GlobalAsset::MigrationStatus(),
        2, false, { 4195 }, { 4197 }, std::nullopt, "\nUpgrade process finished with some error\n" },
    { "upgradeWarningOnStandardError", false, true, std::nullopt, allDone + "echo careful >&2\n", {}, Report::Ok,
        GlobalAsset::MigrationStatus(), 3, false, { 4195, 4197 }, {}, std::nullopt,
        "=== ALL DONE ===\n\nUpgrade process finished with some warning\ncareful\n", "careful\n" },
    { "upgradeBlanksOnStandardErrorExit0", false, true, std::nullopt, allDone + "printf '  \\n' >&2\n", {}, Report::Ok,
        GlobalAsset::MigrationStatus(), 3, false, { 4195, 4197 }, {}, std::nullopt, "=== ALL DONE ===\n\n  \n",
        "  \n" },
    { "upgradeFailedExit0", false, true, std::nullopt, "echo '=== FAILED ==='\n", {}, Report::Failed,
        GlobalAsset::MigrationStatus(), 2, false, { 4195 }, { 4191 }, std::nullopt, "=== FAILED ===\n\n" },
    { "upgradeFailedThenHanging", false, true, std::nullopt,
        "echo $$ > %TMP%/upgrade.pid\necho '=== FAILED ==='\ntrap '' TERM\nexec sleep 600\n", {}, Report::Failed,
        GlobalAsset::MigrationStatus(), 2, false, { 4195 }, { 4191 }, std::nullopt, "=== FAILED ===\n\n", {},
        "upgrade.pid" },
    // Asked to end, the tool notes it: a tool left to QProcess's destructor would be killed outright.
    { "upgradeAllDoneThenHanging", false, true, std::nullopt,
        "echo $$ > %TMP%/upgrade.pid\n" + allDone
            + "sleep 600 &\nchild=$!\ntrap 'echo asked > %TMP%/terminated; kill $child; exit 0' TERM\nwait $child\n",
        {}, Report::Ok, GlobalAsset::MigrationStatus(), 3, false, { 4195 }, { 4191 }, std::nullopt,
        "=== ALL DONE ===\n\n", {}, "upgrade.pid", {}, "terminated" },
    // The halves go out one after the other once the core has logged the one before, so they arrive as two
    // pieces. The marker seen ends the wait after the grace period, and the tool before "tail".
    { "upgradeMarkerSplitAcrossTwoPieces", false, true, std::nullopt,
        "printf '=== ALL '\n" + waitFor("grep -q '=== ALL' %LOGS%/upgrade.log") + "printf 'DONE ===\\n'\n"
            + "sleep 30 &\nchild=$!\ntrap 'echo asked > %TMP%/terminated; kill $child; exit 0' TERM\nwait $child\n"
              "echo tail\n",
        {}, Report::Ok, GlobalAsset::MigrationStatus(), 3, false, { 4195 }, {}, std::nullopt, "=== ALL DONE ===\n\n",
        {}, {}, {}, "terminated" },
    { "upgradeFailedMarkerSplitAcrossTwoPieces", false, true, std::nullopt,
        "printf '=== FAI'\n" + waitFor("grep -q '=== FAI' %LOGS%/upgrade.log") + "printf 'LED ===\\n'\n", {},
        Report::Failed, GlobalAsset::MigrationStatus(), 2, false, { 4195 }, {}, std::nullopt, "=== FAILED ===\n\n" },
    { "upgradeFailedInTheSameWriteAsAllDone", false, true, std::nullopt,
        "printf '=== ALL DONE ===\\n=== FAILED ===\\n'\n", {}, Report::Failed, GlobalAsset::MigrationStatus(), 2, false,
        { 4195 }, {}, std::nullopt, "=== ALL DONE ===\n=== FAILED ===\n\n" },
    { "interruptedDuringTheMigration", true, true, "echo $$ > %TMP%/migrate.pid\ntrap '' TERM\nexec sleep 600\n",
        allDone,
        [](Running &r) {
            // The process id must be on disk for the later check, and 4011 shows that the core has
            // seen the tool start. "exec" keeps that id, so it belongs to the sleep, which goes on
            // ignoring TERM.
            EXPECT_TRUE(
                waitUntil([&] { return QFileInfo::exists(r.tmp.filePath("migrate.pid")) && r.log->contains(4011); }));
            // The requested upgrade must not begin after this, hence 4188 among the ids not logged
            // and no recorded run.
            r.thread.requestInterruption();
        },
        Report::None, startingStatus(2), 0, false, { 4010, 4011 }, { 4016, 4017, 4020, 4188 }, "", std::nullopt, {},
        "migrate.pid" },
    // Asked to end, the tool is killed when it does not; the run is recorded as failed.
    { "interruptedDuringTheUpgrade", false, true, std::nullopt,
        "echo $$ > %TMP%/upgrade.pid\ntrap '' TERM\nexec sleep 600\n",
        [](Running &r) {
            EXPECT_TRUE(
                waitUntil([&] { return QFileInfo::exists(r.tmp.filePath("upgrade.pid")) && r.log->contains(4190); }));
            // Unlike an interruption during the migration, this one leaves a recorded run, in
            // state 2, but still no signal.
            r.thread.requestInterruption();
        },
        Report::None, GlobalAsset::MigrationStatus(), 2, false, { 4188, 4190 }, { 4195, 4196 }, std::nullopt, "", {},
        "upgrade.pid" },
    { "logsDirectoryCannotBeCreated", true, true, "printf '{\"percentage\": 100}' > %LOGS%/migration_percent.log\n",
        allDone, {}, Report::Failed, startingStatus(2), 2, false, { 4187, 4009 }, { 4010, 4188 }, std::nullopt,
        std::nullopt, {}, {}, [](vek::test::TempDir &tmp) { tmp.writeFile("data/logs", "not a directory"); } },
};

// The row names become test names, so they must be unique and consist of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Behaviours, MigrationThreadTest, ::testing::ValuesIn(rows), [](const auto &info) { return info.param.name; });

} // namespace
