#include "core/postgres/postgresservice.h"

#include "common/config/coreconfigloader.h"
#include "common/log/log.h"
#include "common/platform/serveraccount.h"
#include "fakes/recordingoutput.h"
#include "fakes/recordingservicecontrol.h"
#include "installation.h"
#include "loopbackport.h"
#include "pgcluster.h"
#include "qstringprinter.h"
#include "serverguard.h"
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace vek;
using namespace vek::core;

namespace {

int pgCtlStatus(const QString &dataDirectory)
{
    QProcess process;
    platform::ServerAccount::current().prepare(process);
    process.start(test::PgCluster::binDirectory() + QStringLiteral("/pg_ctl"),
                  {QStringLiteral("status"), QStringLiteral("-D"), dataDirectory});
    process.waitForFinished(30000);
    return process.exitCode();
}

// Journals the service commands without running them, and the probes, which still ask the real server.
class JournalledService : public PostgresService
{
public:
    JournalledService(CoreConfigLoader *loader, QStringList *journal)
        : PostgresService(loader, true, false, std::make_unique<test::RecordingServiceControl>(journal))
        , m_journal(journal)
    {
    }

    bool testConnection(const QString &dbName) override
    {
        *m_journal << QStringLiteral("probe ") + dbName;
        return PostgresService::testConnection(dbName);
    }

private:
    QStringList *m_journal;
};

} // namespace

// The service against a real PostgreSQL 15: it creates the cluster, configures and starts the server,
// detects a due upgrade and stops what it started.
class PostgresServicePgTest : public test::TempDirTest
{
protected:
    void SetUp() override
    {
        // initdb's password file is made below the temporary directory: make that one ours to inspect.
        scratch = tmp.mkdir(QStringLiteral("scratch"));
        test::makeTraversable(scratch + QStringLiteral("/x"));
        qputenv("TMPDIR", scratch.toUtf8());

        install = std::make_unique<test::Installation>(tmp.filePath(QStringLiteral("install")));
        install->linkPostgres();
        // The service starts the server through pg_ctl, detached from the test: it ends with the test all the same.
        guard = std::make_unique<test::ServerGuard>(install->pgDataDirectory() + QStringLiteral("/postmaster.pid"),
            install->pgDataDirectory(), SIGQUIT);
        install->writeConfig();
        settings = install->openConfig();
        loader = std::make_unique<CoreConfigLoader>(settings.get(), config::SourceKind::IniFile, install->configPath());
        PostgresInfo info;
        info.host = QStringLiteral("127.0.0.1");
        info.port = port.number();
        info.user = QStringLiteral("tarvex");
        info.password = QStringLiteral("s3cret'\"pw");
        install->writeInfo(info);
        recorder = test::RecordingOutput::install();
    }

    void TearDown() override
    {
        Log::Logger::instance()->removeAllOutputs();
        if (QFile::exists(install->pgDataDirectory() + QStringLiteral("/postmaster.pid"))) {
            QProcess stop;
            platform::ServerAccount::current().prepare(stop);
            stop.start(test::PgCluster::binDirectory() + QStringLiteral("/pg_ctl"),
                       {QStringLiteral("stop"), QStringLiteral("-m"), QStringLiteral("immediate"),
                        QStringLiteral("-D"), install->pgDataDirectory()});
            stop.waitForFinished(30000);
        }
        qunsetenv("TMPDIR");
    }

    bool logged(const QString &text)
    {
        EXPECT_TRUE(recorder->settle());
        for (const auto &record : recorder->records()) {
            if (test::RecordingOutput::field(*record, "info") == text
                || test::RecordingOutput::field(*record, "error") == text)
                return true;
        }
        return false;
    }

    QString scratch;
    std::unique_ptr<test::Installation> install;
    std::unique_ptr<test::ServerGuard> guard;
    std::unique_ptr<QSettings> settings;
    std::unique_ptr<CoreConfigLoader> loader;
    test::RecordingOutput *recorder = nullptr;
    test::LoopbackPort port; // the server's, held also while it is down
};

TEST_F(PostgresServicePgTest, FirstStartCreatesStartsChecksAndStops)
{
    auto first = std::make_unique<PostgresService>(loader.get(), true, false);
    ASSERT_TRUE(first->start(true, true, false));
    EXPECT_TRUE(first->startedByThis());
    EXPECT_TRUE(QFile::exists(install->pgDataDirectory() + QStringLiteral("/PG_VERSION")));
    EXPECT_TRUE(logged(QStringLiteral("Creating postgres database cluster successful")));
    EXPECT_TRUE(logged(QStringLiteral("Starting postgres service successful")));
    EXPECT_TRUE(QDir(scratch).isEmpty()) << "initdb's password file was left behind";

    QFile conf(install->pgDataDirectory() + QStringLiteral("/postgresql.conf"));
    ASSERT_TRUE(conf.open(QIODevice::ReadOnly));
    const QByteArray confText = conf.readAll();
    EXPECT_TRUE(confText.endsWith("\r\nport = " + QByteArray::number(port.number()))) << confText.toStdString();
    EXPECT_TRUE(confText.contains("dynamic_shared_memory_type = posix"));

    // The cluster asks for scram-sha-256 passwords: a wrong one is refused.
    EXPECT_TRUE(first->testConnection(QStringLiteral("postgres")));
    QFile hba(install->pgDataDirectory() + QStringLiteral("/pg_hba.conf"));
    ASSERT_TRUE(hba.open(QIODevice::ReadOnly));
    int methods = 0;
    for (const QByteArray &line : hba.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (line.trimmed().isEmpty() || line.trimmed().startsWith('#'))
            continue;
        ++methods;
        EXPECT_EQ(fields.last(), QByteArray("scram-sha-256")) << line.toStdString();
    }
    EXPECT_GT(methods, 0);
    {
        QSqlDatabase wrong = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("wrong_password"));
        wrong.setHostName(QStringLiteral("127.0.0.1"));
        wrong.setPort(port.number());
        wrong.setDatabaseName(QStringLiteral("postgres"));
        wrong.setUserName(QStringLiteral("tarvex"));
        wrong.setPassword(QStringLiteral("not the password"));
        EXPECT_FALSE(wrong.open());
        EXPECT_TRUE(wrong.lastError().text().contains(QStringLiteral("password authentication failed")))
            << wrong.lastError().text().toStdString();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("wrong_password"));
    EXPECT_FALSE(first->needUpgrade());
    EXPECT_TRUE(logged(QStringLiteral("Can't create connection")));

    // A running server is asked nothing and not waited for; without the working database it still answers
    // the probe of "postgres".
    const auto startRunning = [&](const QStringList &expected) {
        EXPECT_TRUE(recorder->settle());
        recorder->clear();
        QStringList journal;
        JournalledService service(loader.get(), &journal);
        EXPECT_TRUE(service.start(false, true, false));
        EXPECT_EQ(journal, expected);
        EXPECT_FALSE(service.startedByThis());
        EXPECT_TRUE(logged(QStringLiteral("Postgresql server is ready")));
    };
    startRunning({ QStringLiteral("probe postgres") });

    // What the server's migration would have made, at the required versions.
    const PostgresInfo info = install->readInfo();
    test::PgCluster cluster(install->pgDataDirectory(), info.user, info.password);
    cluster.attach(port.number());
    cluster.exec(QStringLiteral("CREATE DATABASE %1").arg(info.dbname));
    startRunning({});
    cluster.exec(QStringLiteral("CREATE SCHEMA register; CREATE SCHEMA config; CREATE SCHEMA warehouse;"
                                "CREATE TABLE register.instance(instance_id int, instance_name text);"
                                "INSERT INTO register.instance VALUES (7, '%1'), (8, 'other');"
                                "CREATE TABLE config.schema_version(instance_id int, version int);"
                                "INSERT INTO config.schema_version VALUES (7, 68), (8, 1);"
                                "CREATE TABLE warehouse.control_schema_version(instance_id int, version int);"
                                "INSERT INTO warehouse.control_schema_version VALUES (7, 3);")
                     .arg(info.deployment_id),
                 info.dbname);

    {
        PostgresService second(loader.get(), true, false);
        ASSERT_TRUE(second.start(false, true, false));
        EXPECT_FALSE(second.startedByThis());
        EXPECT_FALSE(second.needUpgrade());
        EXPECT_TRUE(logged(QStringLiteral("DBMode is standalone, checking for deploymentId")));

        // The connection to the working database is the one the upgrade check opened; a second one is new.
        const QList<QVariantList> afterStart
            = cluster.query(QStringLiteral("SELECT pid FROM pg_stat_activity WHERE datname = current_database() "
                                           "AND backend_type = 'client backend' AND pid <> pg_backend_pid()"),
                info.dbname);
        ASSERT_EQ(afterStart.size(), 1);
        QString names[2];
        for (QString &name : names) {
            QSqlDatabase db;
            ASSERT_TRUE(second.connect(&db, info.dbname, &name, true));
            QSqlQuery pid(db);
            ASSERT_TRUE(pid.exec(QStringLiteral("SELECT pg_backend_pid()")) && pid.next());
            EXPECT_EQ(pid.value(0).toInt() == afterStart.first().first().toInt(), &name == &names[0]);
        }
        EXPECT_NE(names[0], names[1]);
        for (const QString &name : names)
            QSqlDatabase::removeDatabase(name);
    }
    cluster.exec(QStringLiteral("UPDATE config.schema_version SET version = 67 WHERE instance_id = 7"), info.dbname);
    {
        PostgresService third(loader.get(), true, false);
        ASSERT_TRUE(third.start(false, true, false));
        EXPECT_TRUE(third.needUpgrade());
        EXPECT_TRUE(third.upgradeV2Ready());
        EXPECT_TRUE(logged(QStringLiteral("Upgrade database status: 1")));
    }
    // An instance name that reads like SQL is only ever a value: pasted into the statement it would find
    // instance 8, whose schema is old, and ask for an upgrade.
    settings->setValue(QStringLiteral("global/instance_name"), QStringLiteral("nobody' OR instance_name = 'other"));
    settings->sync();
    cluster.exec(QStringLiteral("UPDATE config.schema_version SET version = 68 WHERE instance_id = 7"), info.dbname);
    {
        PostgresService fourth(loader.get(), true, false);
        loader->sync();
        recorder = test::RecordingOutput::install(); // the sync set the logger up from the file
        ASSERT_TRUE(fourth.start(false, true, false));
        EXPECT_FALSE(fourth.needUpgrade());
        EXPECT_TRUE(logged(QStringLiteral("DBMode is standalone, checking for deploymentId")));
    }
    cluster.stop();

    // The first object started the server, so destroying it stops it again.
    EXPECT_EQ(pgCtlStatus(install->pgDataDirectory()), 0);
    first.reset();
    EXPECT_EQ(pgCtlStatus(install->pgDataDirectory()), 3);
    EXPECT_FALSE(QFile::exists(install->runtimeDirectory() + QStringLiteral("/tarvex-postgresql.service")));
}

// An administrator moved the cluster to another disk and left a link at its path (absolute, relative, or one to
// another link): it starts and stops there.
TEST_F(PostgresServicePgTest, AClusterMovedByALinkStartsAndStops)
{
    auto first = std::make_unique<PostgresService>(loader.get(), true, false);
    ASSERT_TRUE(first->start(true, true, false));
    first.reset();
    ASSERT_EQ(pgCtlStatus(install->pgDataDirectory()), 3);

    const QString moved = tmp.filePath(QStringLiteral("disk2/pg_data"));
    ASSERT_TRUE(QDir().mkpath(tmp.filePath(QStringLiteral("disk2"))));
    test::makeTraversable(moved);
    const auto links = install->moveDataFolder(moved);
    ASSERT_FALSE(links.empty()) << "the data folder was not moved";
    for (const auto &[name, target] : links) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(install->linkDataFolder(target));
        QFile::remove(moved + QStringLiteral("/postgresql.conf"));
        recorder->clear();

        PostgresService again(loader.get(), true, false);
        ASSERT_TRUE(again.start(true, true, false));
        EXPECT_TRUE(again.startedByThis());
        EXPECT_TRUE(logged(QStringLiteral("Starting postgres service successful")));
        EXPECT_TRUE(QFileInfo(moved + QStringLiteral("/postgresql.conf")).isFile());
        EXPECT_EQ(pgCtlStatus(moved), 0);
        again.stopService();
        EXPECT_EQ(pgCtlStatus(moved), 3);
        EXPECT_FALSE(QFile::exists(install->runtimeDirectory() + QStringLiteral("/tarvex-postgresql.service")));
    }
}

// Before the first start an administrator made a new folder on another disk and left a link to it at the data
// folder's path: the cluster is made there, the server account's, and starts and stops.
TEST_F(PostgresServicePgTest, AFirstStartThroughALinkToANewFolderMakesTheClusterThere)
{
    const QString folder = tmp.filePath(QStringLiteral("disk2/pg_data"));
    ASSERT_TRUE(QDir().mkpath(folder));
    test::makeTraversable(folder);
    ASSERT_TRUE(QFile::link(folder, install->pgDataDirectory()));

    PostgresService service(loader.get(), true, false);
    ASSERT_TRUE(service.start(true, true, false));
    EXPECT_TRUE(service.startedByThis());
    EXPECT_TRUE(logged(QStringLiteral("Creating postgres database cluster successful")));
    EXPECT_TRUE(QFileInfo(install->pgDataDirectory()).isSymLink());
    struct stat made;
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &made), 0);
    EXPECT_EQ(made.st_uid, platform::ServerAccount::current().uid());
    EXPECT_EQ(made.st_mode & 07777, 0700u);
    EXPECT_TRUE(QFileInfo(folder + QStringLiteral("/PG_VERSION")).isFile());
    EXPECT_EQ(pgCtlStatus(folder), 0);
    service.stopService();
    EXPECT_EQ(pgCtlStatus(folder), 3);
}

TEST_F(PostgresServicePgTest, FailedInitdbFailsTheStartAndLeavesNoPasswordFile)
{
    // initdb refuses a superuser name in the reserved "pg_" range.
    PostgresInfo info = install->readInfo();
    info.user = QStringLiteral("pg_reserved");
    QFile::remove(install->infoPath());
    install->writeInfo(info);
    PostgresService service(loader.get(), true, false);
    EXPECT_FALSE(service.start(true, true, false));
    EXPECT_FALSE(service.startedByThis());
    EXPECT_TRUE(logged(QStringLiteral("Can not create database cluster for the first time")));
    EXPECT_FALSE(QFile::exists(install->pgDataDirectory() + QStringLiteral("/PG_VERSION")));
    EXPECT_TRUE(QDir(scratch).isEmpty()) << "initdb's password file was left behind";
}
