/*
 * Runs the tool as a child process against a live PostgreSQL server and checks its exit code, both
 * output streams, the new log lines and the rows left in scan.file. The suite shares one
 * installation and one cluster, and SetUp brings configuration, logs directory and tables back to
 * a known state before a run. A run then goes through runTool, logLinesSince and data, whose
 * results are compared with expected values. The table-driven test calls SetUp by hand for its
 * rows, so that one case's damage does not reach the next.
 */
#include "installation.h"
#include "pgcluster.h"
#include "tempdir.h"

#include "common/platform/serveraccount.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <sys/stat.h>

using namespace vek;

namespace {

const QString User = QStringLiteral("tarvex");
const QString Password = QStringLiteral("e2e-secret");
const QString Database = QStringLiteral("sentavia_core_e2e");

struct ToolRun
{
    // Stays apart from real exit codes, which are not negative on Unix, so a crash or a time-out
    // cannot pass for an expected result.
    int exitCode = -1;
    QString out;
    QString err;
};

const char *const Usage = "Usage:\n"
                          " * tarvex-data-normalizer\n"
                          " Options and arguments (and corresponding environment variables):\n"
                          " * no options\t: Normalize the data, default: filetype details\n"
                          " * -h\t\t: (--help) instruction\n";

} // namespace

// The real tool in a working directory of its own, against a real PostgreSQL 15 holding what the
// server's migration would have created.
class DataNormalizerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        dir = std::make_unique<test::TempDir>();
        install = std::make_unique<test::Installation>(dir->filePath(QStringLiteral("install")));
        install->linkPostgres();
        install->writeConfig();
        cluster = std::make_unique<test::PgCluster>(install->pgDataDirectory(), User, Password);
        cluster->init();
        // The cluster's own port stays held for the suite: the tool starts the server there again after a test
        // stopped it.
        cluster->start();
        // The port is known only from the cluster object, so the info file is written after the
        // cluster is set up.
        core::PostgresInfo info;
        info.host = QStringLiteral("127.0.0.1");
        info.port = cluster->port();
        info.user = User;
        info.password = Password;
        info.dbname = Database;
        info.private_password = QStringLiteral("0123456789abcdef0123456789abcdef");
        install->writeInfo(info);
        cluster->exec(QStringLiteral("CREATE DATABASE ") + Database);
    }
    static void TearDownTestSuite()
    {
        // Released in the reverse order of creation: the cluster was built on the installation's
        // data directory, and the installation on a path inside the temporary directory.
        cluster.reset();
        install.reset();
        dir.reset();
    }

    void SetUp() override
    {
        if (!cluster->isRunning())
            cluster->start();
        // Rows of the table test overwrite the configuration or delete the logs directory, so both
        // are restored before a run; mkpath also succeeds when the directory exists.
        install->writeConfig();
        QDir().mkpath(install->logsDirectory());
        seed();
    }

    // The migration's tables, with rows of three instances.
    static void seed()
    {
        // Dropping the schemas also removes what a case added or altered, such as the trigger
        // function in scan or the text columns in control_refresh. An instance's last_request_id
        // is the mark above which its rows get normalized: for instance 1 it is 100, so request
        // 150 is rewritten and request 90 is not. Instance 2 has request 101 above 100, and
        // instance 3 has 60 and 70 above 50. The marks are inserted as 3, 1, 2, so the ascending
        // order expected from the tool has to come from sorting.
        cluster->exec(QStringLiteral(
                          "SET client_min_messages = warning;"
                          "DROP SCHEMA IF EXISTS scan, warehouse, register, config CASCADE;"
                          "CREATE SCHEMA scan; CREATE SCHEMA warehouse; CREATE SCHEMA register; CREATE SCHEMA config;"
                          "CREATE TABLE warehouse.control_refresh(instance_id int, last_request_id bigint);"
                          "INSERT INTO warehouse.control_refresh VALUES (3, 50), (1, 100), (2, 100);"
                          "CREATE TABLE scan.file(request_id bigint, instance_id int, filetype_details text);"
                          "INSERT INTO scan.file VALUES (150, 1, 'name \\x41'), (90, 1, 'old \\x41'),"
                          "  (101, 2, 'lone \\ud83d here'), (60, 3, 'pair \\ud83d\\ude00 ok'), (70, 3, '\\u0000 zero');"
                          "CREATE TABLE register.instance(instance_id int, instance_name text);"
                          "CREATE TABLE config.schema_version(instance_id int, version int);"
                          "CREATE TABLE warehouse.control_schema_version(instance_id int, version int);"),
                      Database);
        const QString deploymentId = install->readInfoMap().value(QStringLiteral("deployment_id")).toString();
        cluster->exec(QStringLiteral("INSERT INTO register.instance VALUES (1, '%1');"
                                     "INSERT INTO config.schema_version VALUES (1, 68);"
                                     "INSERT INTO warehouse.control_schema_version VALUES (1, 3);")
                          .arg(deploymentId),
                      Database);
    }

    static QStringList data()
    {
        QStringList rows;
        // Sorted explicitly because an UPDATE stores a new row version and may change the order of
        // an unsorted read. A row becomes text such as 1/90 old \x41; the three-argument arg
        // replaces in one pass, so a percent sign in the stored text is not taken for a
        // placeholder.
        for (const auto &row : cluster->query(
                 QStringLiteral("SELECT instance_id, request_id, filetype_details FROM scan.file "
                                "ORDER BY instance_id, request_id"),
                 Database))
            rows << QStringLiteral("%1/%2 %3").arg(row[0].toString(), row[1].toString(), row[2].toString());
        return rows;
    }

    static QString logPath()
    {
        return install->logsDirectory()
            + QStringLiteral("/data_normalizer-%1.log").arg(QDate::currentDate().toString(QStringLiteral("yyyyMMdd")));
    }

    // The log file's lines since `offset`, with the time stamps replaced by "<time>".
    static QStringList logLinesSince(qint64 offset)
    {
        // A file that cannot be opened yields no lines, which suits the cases that expect an empty
        // log, such as the one without a logs directory.
        QFile file(logPath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        file.seek(offset);
        QString text = QString::fromUtf8(file.readAll());
        text.replace(QRegularExpression(QStringLiteral("\\d{4}\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}")),
                     QStringLiteral("<time>"));
        // A database error text may span lines; only the tagged lines start a log line.
        return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts).filter(QRegularExpression(QStringLiteral("^\\[")));
    }

    static ToolRun runTool(const QStringList &arguments)
    {
        QProcess process;
        process.setWorkingDirectory(install->workDirectory());
        process.start(QStringLiteral(VEK_TOOL_PATH), arguments);
        ToolRun run;
        // After a kill the second wait lets the process end, so that exitStatus reports a crash
        // and the code becomes -1.
        if (!process.waitForFinished(300000)) {
            process.kill();
            process.waitForFinished();
        }
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.out = QString::fromUtf8(process.readAllStandardOutput());
        run.err = QString::fromUtf8(process.readAllStandardError());
        return run;
    }

    static std::unique_ptr<test::TempDir> dir;
    static std::unique_ptr<test::Installation> install;
    static std::unique_ptr<test::PgCluster> cluster;
};

std::unique_ptr<test::TempDir> DataNormalizerTest::dir;
std::unique_ptr<test::Installation> DataNormalizerTest::install;
std::unique_ptr<test::PgCluster> DataNormalizerTest::cluster;

TEST_F(DataNormalizerTest, RunsAsTheArgumentsAndTheStateSay)
{
    const QStringList seeded = data();
    // Three of the five rows gain one backslash. Request 90 stays because it is not above its
    // instance's mark, and request 60 stays because its high and low surrogates form a valid pair.
    // In these literals two backslashes stand for one stored character.
    const QStringList normalized = {
        "1/90 old \\x41",       "1/150 name \\\\x41", "2/101 lone \\\\ud83d here",
        "3/60 pair \\ud83d\\ude00 ok", "3/70 \\\\u0000 zero",
    };
    const QString fileLog = QStringLiteral("File log: ") + logPath() + QLatin1Char('\n');
    const QString done = QStringLiteral("Data normalization is done, data: filetype_details, instance id: %1");

    struct Row
    {
        const char *name;
        QStringList arguments;
        std::function<void()> prepare;
        int exitCode;
        QString out;
        QString err; // a prefix when errPrefix is set
        bool errPrefix;
        QStringList logLines;
        QStringList dataAfter;
    };
    // Only an empty argument list starts the normalization; a single help option prints the usage
    // and exits with 1, and the other arguments tried here exit with 0 and leave the data alone.
    // The three cases with a bad configuration expect nothing on standard output, not even the log
    // path.
    const std::vector<Row> rows = {
        {"no argument normalizes every instance", {}, [] {}, 0,
         fileLog + done.arg(1) + "\n" + done.arg(2) + "\n" + done.arg(3) + "\n", "", false,
         {"[INFO\t] <time>: " + done.arg(1), "[INFO\t] <time>: " + done.arg(2), "[INFO\t] <time>: " + done.arg(3)},
         normalized},
        {"--help", {"--help"}, [] {}, 1, fileLog + Usage, "", false, {}, seeded},
        {"-h", {"-h"}, [] {}, 1, fileLog + Usage, "", false, {}, seeded},
        {"another argument", {"-H"}, [] {}, 0, fileLog, "", false, {}, seeded},
        {"-h twice", {"-h", "-h"}, [] {}, 0, fileLog, "", false, {}, seeded},
        {"configuration writable by others",
         {},
         [] { ::chmod(QFile::encodeName(install->configPath()).constData(), 0666); },
         1, "", "Refusing configuration file " + install->configPath(), true, {}, seeded},
        {"configuration without the REST keys",
         {},
         [] {
             QFile file(install->configPath());
             file.open(QIODevice::WriteOnly | QIODevice::Truncate);
             file.write("[internal]\ndata_directory=" + install->dataDirectory().toUtf8() + "\n");
         },
         1, "", "Required key missing from config: global/restaddress", false, {}, seeded},
        {"configuration that cannot be read",
         {},
         [] {
             // The section header lacks its closing bracket, so the expected message is about
             // reading the file and not about a missing key, although restaddress is there.
             QFile file(install->configPath());
             file.open(QIODevice::WriteOnly | QIODevice::Truncate);
             file.write("[global\nrestaddress=127.0.0.1\n");
         },
         1, "", "Can't read config from HKEY_LOCAL_MACHINE\\Software\\Halvorn\\Kovrant", false, {}, seeded},
        {"missing logs directory",
         {},
         [] { QDir(install->logsDirectory()).removeRecursively(); },
         1, fileLog, "ERROR: Cannot open file log: " + logPath() + "\n", false, {}, seeded},
        {"empty control_refresh",
         {},
         [] { cluster->exec(QStringLiteral("DELETE FROM warehouse.control_refresh"), Database); },
         0, fileLog, "", false, {}, seeded},
        {"dropped control_refresh",
         {},
         [] { cluster->exec(QStringLiteral("DROP TABLE warehouse.control_refresh"), Database); },
         1, fileLog, "ERROR: Data normalization is failed.\n", false,
         {"[ERROR\t] <time>: Select all last_request_id unsuccessfully. ERROR:  relation "
          "\"warehouse.control_refresh\" does not exist"},
         seeded},
        {"one instance fails, the others are normalized",
         {},
         [] {
             // The trigger makes the UPDATE fail for instance 2 alone. The expected data shows the
             // rewrite kept for instances 1 and 3, so one failure must neither stop nor roll back
             // the others, yet the exit code is 1.
             cluster->exec(QStringLiteral(
                               "CREATE FUNCTION scan.refuse() RETURNS trigger AS $$ BEGIN "
                               "IF NEW.instance_id = 2 THEN RAISE EXCEPTION 'instance 2 is read-only'; END IF; "
                               "RETURN NEW; END $$ LANGUAGE plpgsql;"
                               "CREATE TRIGGER refuse BEFORE UPDATE ON scan.file FOR EACH ROW EXECUTE FUNCTION scan.refuse();"),
                           Database);
         },
         1, fileLog + done.arg(1) + "\n" + done.arg(3) + "\n",
         "WARNING: Data normalization is failed, data: filetype_details, instance id: 2\n", false,
         {"[INFO\t] <time>: " + done.arg(1),
          "[WARNING] <time>: Data normalization is failed, data: filetype_details, instance id: 2. ERROR:  instance 2 "
          "is read-only",
          "[INFO\t] <time>: " + done.arg(3)},
         {"1/90 old \\x41", "1/150 name \\\\x41", "2/101 lone \\ud83d here", "3/60 pair \\ud83d\\ude00 ok",
          "3/70 \\\\u0000 zero"}},
        {"ids that read like SQL are refused, the others are normalized",
         {},
         [] {
             // The columns become text so that they can hold values that are not numbers. Instance
             // 1 fails on its id and instance 2 on its request id; pasted into the statement, '1
             // OR 1=1' could have reached rows of other instances. Instance 3 keeps the mark 50,
             // so its request 70 is still rewritten.
             cluster->exec(QStringLiteral(
                               "ALTER TABLE warehouse.control_refresh ALTER COLUMN instance_id TYPE text,"
                               "  ALTER COLUMN last_request_id TYPE text;"
                               "DELETE FROM warehouse.control_refresh;"
                               "INSERT INTO warehouse.control_refresh VALUES ('1 OR 1=1', '0'),"
                               "  ('2', '0; DELETE FROM scan.file'), ('3', '50');"),
                           Database);
         },
         1, fileLog + done.arg(3) + "\n",
         "WARNING: Data normalization is failed, data: filetype_details, instance id: 1 OR 1=1\n"
         "WARNING: Data normalization is failed, data: filetype_details, instance id: 2\n",
         false,
         {"[WARNING] <time>: Data normalization is failed, data: filetype_details, instance id: 1 OR 1=1. Invalid "
          "instance id: '1 OR 1=1'",
          "[WARNING] <time>: Data normalization is failed, data: filetype_details, instance id: 2. Invalid last "
          "request id: '0; DELETE FROM scan.file'",
          "[INFO\t] <time>: " + done.arg(3)},
         {"1/90 old \\x41", "1/150 name \\x41", "2/101 lone \\ud83d here", "3/60 pair \\ud83d\\ude00 ok",
          "3/70 \\\\u0000 zero"}},
    };

    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The framework runs SetUp once per test, not per row, so it is called here again.
        SetUp();
        row.prepare();
        // Measured after prepare and just before the run, so only this run's lines are compared; a
        // file that does not exist has size 0.
        const qint64 offset = QFileInfo(logPath()).size();
        const ToolRun run = runTool(row.arguments);
        EXPECT_EQ(run.exitCode, row.exitCode);
        EXPECT_EQ(run.out, row.out);
        if (row.errPrefix)
            EXPECT_TRUE(run.err.startsWith(row.err)) << run.err.toStdString();
        else
            EXPECT_EQ(run.err, row.err);
        const QStringList lines = logLinesSince(offset);
        ASSERT_EQ(lines.size(), row.logLines.size()) << lines.join("\n").toStdString();
        for (int i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(lines[i].startsWith(row.logLines[i])) << lines[i].toStdString();
        EXPECT_EQ(data(), row.dataAfter);
    }
}

TEST_F(DataNormalizerTest, SecondRunRewritesNothing)
{
    ASSERT_EQ(runTool({}).exitCode, 0);
    // xmin is the id of the transaction that wrote a row version. PostgreSQL writes a new version
    // even when an UPDATE sets equal values, so unchanged xmin values show that the second run
    // updated no row, which comparing the texts could not. Request ids are unique in the seed, so
    // the order is fixed.
    const auto versions = cluster->query(QStringLiteral("SELECT xmin::text FROM scan.file ORDER BY request_id"), Database);
    const ToolRun second = runTool({});
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ(cluster->query(QStringLiteral("SELECT xmin::text FROM scan.file ORDER BY request_id"), Database), versions);
}

TEST_F(DataNormalizerTest, StartsAndStopsAStoppedServer)
{
    cluster->stop();
    const ToolRun run = runTool({});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral("instance id: 3"))) << run.out.toStdString();

    // The tool stopped what it started and removed its registration.
    EXPECT_FALSE(QFile::exists(install->pgDataDirectory() + QStringLiteral("/postmaster.pid")));
    EXPECT_FALSE(QFile::exists(install->runtimeDirectory() + QStringLiteral("/tarvex-postgresql.service")));
    cluster->start();
    // The literal is two backslashes before ud83d. Request 101 has them after the rewrite, while
    // the pair in request 60 keeps its single backslash, so one row matches.
    EXPECT_EQ(data().filter(QStringLiteral("\\\\ud83d")).size(), 1);
}
