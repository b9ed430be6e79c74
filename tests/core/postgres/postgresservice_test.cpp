#include "core/postgres/postgresservice.h"

#include "common/base/commonfunctions.h"
#include "common/base/exception.h"
#include "common/config/coreconfigloader.h"
#include "common/log/log.h"
#include "common/platform/serveraccount.h"
#include "core/postgres/deploymentid.h"
#include "fakes/recordingoutput.h"
#include "fakes/recordingservicecontrol.h"
#include "fifo.h"
#include "installation.h"
#include "loopbackport.h"
#include "standintools.h"
#include "tempdir.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTimeZone>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

using namespace vek;
using namespace vek::core;
using ::testing::ElementsAreArray;

namespace {

// Owns the fake until the service takes it; a base so it exists before the service is built.
struct ControlHolder
{
    explicit ControlHolder(QStringList *journal)
        : owned(std::make_unique<test::RecordingServiceControl>(journal))
        , control(owned.get())
    {
    }
    std::unique_ptr<test::RecordingServiceControl> owned;
    test::RecordingServiceControl *control;
};

// The probe answers from a script and is journalled with the service commands.
class ScriptedService : private ControlHolder, public PostgresService
{
public:
    ScriptedService(CoreConfigLoader *loader, QStringList *journal, std::function<bool()> answering)
        : ControlHolder(journal)
        , PostgresService(loader, true, false, std::move(owned))
        , m_journal(journal)
        , m_answering(std::move(answering))
    {
        setPollTiming({ 0, 3, 0, 2, 180000 });
    }

    bool testConnection(const QString &dbName) override
    {
        *m_journal << QStringLiteral("probe ") + dbName;
        return m_answering();
    }

    test::RecordingServiceControl *control() const { return ControlHolder::control; }

private:
    QStringList *m_journal;
    std::function<bool()> m_answering;
};

PostgresInfo sampleInfo(int port)
{
    PostgresInfo info;
    info.host = QStringLiteral("127.0.0.1");
    info.port = port;
    info.user = QStringLiteral("tarvex");
    info.password = QStringLiteral("secret");
    info.dbname = QStringLiteral("sentavia_core_unit");
    info.private_password = QStringLiteral("0123456789abcdef0123456789abcdef");
    return info;
}

} // namespace

class PostgresServiceTest : public test::TempDirTest
{
protected:
    void SetUp() override
    {
        install = std::make_unique<test::Installation>(tmp.path());
        QDir().mkpath(install->pgDataDirectory());
        tmp.writeFile(QStringLiteral("data/pg_data/PG_VERSION"), "15\n");
        setConfig({});
        recorder = test::RecordingOutput::install();
    }

    void TearDown() override { Log::Logger::instance()->removeAllOutputs(); }

    void setConfig(const std::vector<std::pair<QString, QString>> &extra)
    {
        install->writeConfig(extra);
        settings = install->openConfig();
        loader = std::make_unique<CoreConfigLoader>(settings.get(), config::SourceKind::IniFile, install->configPath());
    }

    // The texts of the service's own messages since the last call, in order.
    QStringList messages()
    {
        EXPECT_TRUE(recorder->settle());
        QStringList texts;
        for (const auto &record : recorder->records())
            texts << test::RecordingOutput::field(*record, record->msgid == 4084 ? "error" : "info");
        recorder->clear();
        return texts;
    }

    // Runs body with the data folder where it was made, then once more with the folder moved to another disk
    // and a link left at its configured path, as an administrator moves a cluster.
    void inEachDataFolderLayout(const std::function<void()> &body)
    {
        {
            SCOPED_TRACE("data folder in place");
            body();
        }
        SCOPED_TRACE("data folder moved, a link at its path");
        const QString moved = tmp.filePath(QStringLiteral("disk2/pg_data"));
        ASSERT_TRUE(QDir().mkpath(tmp.filePath(QStringLiteral("disk2"))));
        ASSERT_TRUE(QDir().rename(install->pgDataDirectory(), moved));
        ASSERT_TRUE(QFile::link(moved, install->pgDataDirectory()));
        body();
    }

    std::unique_ptr<test::Installation> install;
    std::unique_ptr<QSettings> settings;
    std::unique_ptr<CoreConfigLoader> loader;
    test::RecordingOutput *recorder = nullptr;
    // Held, and nothing listens there, so the upgrade check's real connection fails at once.
    test::LoopbackPort heldPort;
    int port = heldPort.number();
    QStringList journal;
};

struct StartRow
{
    const char *name;
    int statusExitCode;
    bool registered;
    // When the scripted server answers: "always", "after start" or "never".
    const char *answers;
    bool result;
    bool startedByThis;
    QStringList commands;
    QStringList mustLog;
    QStringList mustNotLog;
};

TEST_F(PostgresServiceTest, StartSequenceDecisions)
{
    const QString status = QStringLiteral("status pg_ctl pg_data 30000");
    const QString reg = QStringLiteral("register tarvex-postgresql pg_ctl pg_data %1");
    const QString probe = QStringLiteral("probe postgres");
    const QString probeDb = QStringLiteral("probe sentavia_core_unit");
    const QString start = QStringLiteral("start tarvex-postgresql");
    const QString stop = QStringLiteral("stop tarvex-postgresql");
    const QString unreg = QStringLiteral("unregister tarvex-postgresql pg_ctl");

    const std::vector<StartRow> rows = {
        // A server that answers the first probe is not asked for its status.
        { "running server", 0, false, "always", true, false, { probe },
            { "Postgresql server is ready", "Upgrade database status: 0" },
            { "Starting tarvex postgresql service..." } },
        { "stopped, not registered", 3, false, "after start", true, true,
            { probe, status, "exists tarvex-postgresql", reg.arg(port), probe, probeDb, start, probe, probe, probe,
                probe },
            { "Starting tarvex postgresql service...", "Starting postgres service successful",
                "Postgresql server is ready" },
            { "Unregistering old postgres service..." } },
        { "stopped, stale registration", 3, true, "after start", true, true,
            { probe, status, "exists tarvex-postgresql", stop, unreg, reg.arg(port), probe, probeDb, start, probe,
                probe, probe, probe },
            { "Unregistering old postgres service...", "Unregister postgres service. Exit code: 0" }, {} },
        { "status fails", 4, false, "never", false, false, { probe, status }, {}, { "Postgresql server is ready" } },
        { "service never answers", 3, false, "never", false, true,
            { probe, status, "exists tarvex-postgresql", reg.arg(port), probe, probeDb, start, probe, probe, probe,
                probe, probe },
            { "Trying to connect to database, try count: 1", "Trying to connect to database, try count: 3",
                "Failed to connect to postgres server, giving up" },
            { "Trying to connect to database, try count: 4" } },
        { "running server goes silent", 0, false, "never", false, true,
            { probe, status, probe, probe, probe, probe, stop, stop, unreg, reg.arg(port), probe, probeDb, start, probe,
                probe, probe, probe, probe },
            { "Trying to connect to database, try count: 2",
                "Failed to connect to postgres server, trying to restart the service...",
                "Failed to connect to postgres server, giving up" },
            { "Postgresql server is ready" } },
    };

    for (const StartRow &row : rows) {
        SCOPED_TRACE(row.name);
        journal.clear();
        install->writeInfo(sampleInfo(port));
        bool started = false;
        const QString answers = QString::fromLatin1(row.answers);
        {
            ScriptedService service(loader.get(), &journal, [&] {
                return answers == QLatin1String("always") || (answers == QLatin1String("after start") && started);
            });
            service.control()->script.statusExitCode = row.statusExitCode;
            service.control()->script.exists = row.registered;
            service.control()->script.onStart = [&] { started = true; };

            EXPECT_EQ(service.start(false, true, false), row.result);
            EXPECT_EQ(service.startedByThis(), row.startedByThis);
            EXPECT_THAT(journal, ElementsAreArray(row.commands));
            // The destructor below must not stop a server this object did not start.
            journal.clear();
        }
        if (!row.startedByThis) {
            EXPECT_TRUE(journal.isEmpty()) << journal.join(", ").toStdString();
        }
        const QStringList logged = messages();
        for (const QString &text : row.mustLog)
            EXPECT_TRUE(logged.contains(text)) << text.toStdString();
        for (const QString &text : row.mustNotLog)
            EXPECT_FALSE(logged.contains(text)) << text.toStdString();
    }
}

TEST_F(PostgresServiceTest, DestructorStopsWhatItStarted)
{
    struct Row
    {
        const char *name;
        int mode;
        bool stopAlsoWhenShared;
        int stops;
    };
    for (const Row &row : { Row { "standalone", 1, false, 1 }, Row { "standalone, also when shared", 1, true, 2 },
             Row { "shared", 4, false, 0 }, Row { "shared, also when shared", 4, true, 1 } }) {
        SCOPED_TRACE(row.name);
        setConfig({ { "global/dbmode", QString::number(row.mode) }, { "global/instance_name", "unit" } });
        install->writeInfo(sampleInfo(port));
        journal.clear();
        {
            bool started = false;
            ScriptedService service(loader.get(), &journal, [&] { return started; });
            service.control()->script.statusExitCode = 3;
            service.control()->script.onStart = [&] { started = true; };
            service.setStopAlsoWhenShared(row.stopAlsoWhenShared);
            ASSERT_TRUE(service.start(false, true, false));
            journal.clear();
        }
        // Each stop is: stop, then the removal of the registration (stop, unregister).
        EXPECT_EQ(journal.count(QStringLiteral("unregister tarvex-postgresql pg_ctl")), row.stops);
        EXPECT_EQ(journal.count(QStringLiteral("stop tarvex-postgresql")), 2 * row.stops);
    }
}

TEST_F(PostgresServiceTest, StopKillsTheServerNamedInThePidFile)
{
    install->writeInfo(sampleInfo(port));
    inEachDataFolderLayout([&] {
        ScriptedService service(loader.get(), &journal, [] { return true; });
        ASSERT_TRUE(service.start(false, true, false));
        tmp.writeFile(QStringLiteral("data/pg_data/postmaster.pid"), "4242\n/data/pg_data\n");
        journal.clear();
        service.stopService();
        EXPECT_THAT(journal,
            ElementsAreArray(QStringList { "stop tarvex-postgresql", "kill 4242 pg_data 30000",
                "stop tarvex-postgresql", "unregister tarvex-postgresql pg_ctl" }));
        EXPECT_TRUE(messages().contains(QStringLiteral("Forcibly kill postgres service process. PID: 4242.")));

        tmp.writeFile(QStringLiteral("data/pg_data/postmaster.pid"), "not a pid\n");
        journal.clear();
        service.stopService();
        EXPECT_EQ(journal.filter(QStringLiteral("kill")).size(), 0);
    });
}

TEST_F(PostgresServiceTest, StopReadsOnlyASmallRegularPidFile)
{
    install->writeInfo(sampleInfo(port));
    inEachDataFolderLayout([&] {
        ScriptedService service(loader.get(), &journal, [] { return true; });
        ASSERT_TRUE(service.start(false, true, false));
        const QString pidPath = install->pgDataDirectory() + QStringLiteral("/postmaster.pid");
        struct Row
        {
            const char *name;
            std::function<void()> put;
        };
        std::unique_ptr<test::Fifo> fifo;
        const Row rows[] = {
            { "FIFO", [&] { fifo = std::make_unique<test::Fifo>(pidPath); } },
            { "oversized", [&] { tmp.writeFile("data/pg_data/postmaster.pid", "4242\n" + QByteArray(8192, '#')); } },
            { "link to /dev/zero", [&] { ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), pidPath)); } },
        };
        for (const Row &row : rows) {
            SCOPED_TRACE(row.name);
            QFile::remove(pidPath);
            row.put();
            journal.clear();
            recorder->clear();
            EXPECT_TRUE(test::returnsWithoutWaiting([&] { service.stopService(); }, { fifo.get() }));
            EXPECT_EQ(journal.filter(QStringLiteral("kill")).size(), 0);
            ASSERT_TRUE(recorder->settle());
            QStringList refused;
            for (const auto &record : recorder->recordsWithId(5420))
                refused << test::RecordingOutput::field(*record, "filePath");
            EXPECT_EQ(refused.join(QStringLiteral(", ")).toStdString(), pidPath.toStdString());
        }
    });
}

TEST_F(PostgresServiceTest, ConfigIsMadeNewAndNeverWrittenThroughALink)
{
    install->writeInfo(sampleInfo(port));
    inEachDataFolderLayout([&] {
        const QString confPath = install->pgDataDirectory() + QStringLiteral("/postgresql.conf");
        const QString victim = tmp.writeFile(QStringLiteral("victim"), "keep");
        const QString absent = tmp.filePath(QStringLiteral("absent"));
        struct Row
        {
            const char *name;
            // Where a link at the name leads; none when empty.
            QString linkTo;
            // The link comes before the start, which removes the old file first; otherwise it comes after that
            // removal, right before the write.
            bool beforeStart;
        };
        const Row rows[] = {
            { "nothing there", QString(), false },
            { "link to a file, before the start", victim, true },
            { "link to a file, before the write", victim, false },
            { "dangling link, before the start", absent, true },
            { "dangling link, before the write", absent, false },
        };
        for (const Row &row : rows) {
            SCOPED_TRACE(row.name);
            ScriptedService service(loader.get(), &journal, [] { return true; });
            QFile::remove(confPath);
            if (row.beforeStart) {
                ASSERT_TRUE(QFile::link(row.linkTo, confPath));
            }
            ASSERT_TRUE(service.start(row.beforeStart, true, false));
            if (!row.beforeStart) {
                QFile::remove(confPath);
                if (!row.linkTo.isEmpty()) {
                    ASSERT_TRUE(QFile::link(row.linkTo, confPath));
                }
                EXPECT_EQ(service.writeConfig(), row.linkTo.isEmpty());
            }
            EXPECT_EQ(tmp.readFile(QStringLiteral("victim")), QByteArray("keep"));
            EXPECT_FALSE(QFileInfo::exists(absent));
            if (!row.linkTo.isEmpty() && !row.beforeStart) {
                EXPECT_TRUE(QFileInfo(confPath).isSymLink());
                EXPECT_TRUE(messages().contains(QStringLiteral("Can't create postgres config file")));
                continue;
            }
            // Written whole, as the server account's own file, with the mode a new file gets.
            struct stat status;
            ASSERT_EQ(::lstat(QFile::encodeName(confPath).constData(), &status), 0);
            EXPECT_TRUE(S_ISREG(status.st_mode));
            const mode_t mask = ::umask(0);
            ::umask(mask);
            EXPECT_EQ(status.st_mode & 07777, 0666 & ~mask);
            EXPECT_EQ(status.st_uid, platform::ServerAccount::current().uid());
            QFile tpl(QStringLiteral(":/postgres.tpl"));
            ASSERT_TRUE(tpl.open(QIODevice::ReadOnly));
            EXPECT_EQ(tmp.readFile(QStringLiteral("data/pg_data/postgresql.conf")),
                PostgresService::renderConfig(QString::fromLatin1(tpl.readAll()), install->pgDataDirectory(),
                    QString::fromUtf8(QTimeZone::systemTimeZoneId()), loader->postgresDirectory(), port)
                    .toUtf8());
        }
    });
}

// Without its data folder the server does not start: an error that names the folder and says why.
TEST_F(PostgresServiceTest, ADataFolderThatCannotBeOpenedIsAnErrorThatSaysWhy)
{
    install->writeInfo(sampleInfo(port));
    ScriptedService service(loader.get(), &journal, [] { return true; });
    ASSERT_TRUE(service.start(false, true, false));
    const QString data = install->pgDataDirectory();
    struct Row
    {
        const char *name;
        std::function<void()> put;
        QString why;
        // Whether a stop finds something there to say it cannot read.
        bool stopWarns;
    };
    const Row rows[] = {
        { "a file", [&] { tmp.writeFile(QStringLiteral("data/pg_data"), "x"); }, "Not a directory", true },
        { "a dangling link", [&] { ASSERT_TRUE(QFile::link(tmp.filePath(QStringLiteral("gone")), data)); },
            "No such file or directory", false },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(QFile::remove(data) || removeDirectory(data));
        row.put();
        recorder->clear();
        EXPECT_FALSE(service.writeConfig());
        ASSERT_TRUE(recorder->settle());
        const auto errors = recorder->recordsWithId(4084);
        ASSERT_EQ(errors.size(), 1);
        EXPECT_EQ(test::RecordingOutput::field(*errors.first(), "error"), "Can't create postgres config file");
        const QString why = QStringLiteral("the data folder %1 cannot be opened: %2").arg(data, row.why);
        EXPECT_EQ(test::RecordingOutput::field(*errors.first(), "param"), why);

        recorder->clear();
        service.stopService();
        ASSERT_TRUE(recorder->settle());
        const auto unread = recorder->recordsWithId(5420);
        ASSERT_EQ(unread.size(), row.stopWarns ? 1 : 0);
        if (row.stopWarns) {
            EXPECT_EQ(test::RecordingOutput::field(*unread.first(), "error"), why);
        }
    }
}

TEST_F(PostgresServiceTest, InitdbPasswordFileIsTheAccountsButNotItsFolder)
{
    if (!platform::ServerAccount::current().dropsPrivileges())
        GTEST_SKIP() << "only root hands initdb's password file to another account";
    // The stand-in initdb notes, as the server account, who owns its password file and the folder around it.
    const QString initdb = test::writeStandInTool(tmp, QStringLiteral("lib/postgres/bin/initdb"),
        "for arg; do case $arg in --pwfile=*) pw=${arg#--pwfile=} ;; "
        "esac; done\nstat -c '%U %a' \"${pw%/*}\" \"$pw\" > \"$2/seen\"\n");
    ASSERT_TRUE(QFile::setPermissions(initdb, QFile::permissions(initdb) | QFile::ExeOther | QFile::ReadOther));
    install->writeInfo(sampleInfo(port));
    QFile::remove(install->pgDataDirectory() + QStringLiteral("/PG_VERSION"));
    ScriptedService service(loader.get(), &journal, [] { return true; });
    ASSERT_TRUE(service.start(false, true, false));
    EXPECT_EQ(tmp.readFile(QStringLiteral("data/pg_data/seen")), QByteArray("root 711\npostgres 600\n"));
}

TEST_F(PostgresServiceTest, FirstSetupGeneratesIdentifiersAndWritesTheInfoFile)
{
    // No info file at all: defaults, generated names, and a file written at the primary path.
    ScriptedService service(loader.get(), &journal, [] { return true; });
    EXPECT_TRUE(service.start(false, true, false));
    const QString id
        = installationIdentity(install->dataDirectory()).mid(deploymentIdPrefixString().size(), 6).toLower();
    ASSERT_EQ(id.size(), 6);

    const QVariantMap stored = install->readInfoMap();
    EXPECT_EQ(stored.value("deployment_id").toString(), id);
    EXPECT_EQ(stored.value("instance_name").toString(), id);
    EXPECT_EQ(stored.value("dbname").toString(), QStringLiteral("sentavia_core_") + id);
    EXPECT_EQ(stored.value("private_password").toString().size(), 32);
    EXPECT_EQ(service.workingDatabaseName(), stored.value("dbname").toString());
    EXPECT_EQ(service.privateUser(),
        QStringLiteral("usr_") + QCryptographicHash::hash(id.toUtf8(), QCryptographicHash::Sha1).toHex());
    const QStringList logged = messages();
    EXPECT_TRUE(logged.contains(QStringLiteral("Could not read postgres's information file")));
    EXPECT_TRUE(logged.contains(QStringLiteral("Generating database name for the first time")));
}

TEST_F(PostgresServiceTest, StoredPrivatePasswordIsKept)
{
    install->writeInfo(sampleInfo(port));
    for (int run = 0; run < 2; ++run) {
        ScriptedService service(loader.get(), &journal, [] { return true; });
        EXPECT_TRUE(service.start(false, true, false));
    }
    EXPECT_EQ(install->readInfo().private_password, sampleInfo(port).private_password);
    EXPECT_FALSE(messages().contains(QStringLiteral("Generating private password for the first time")));
}

TEST_F(PostgresServiceTest, SharedModeTakesTheInstanceNameIntoTheConfiguration)
{
    setConfig({ { "global/dbmode", "4" } });
    PostgresInfo info = sampleInfo(port);
    info.dbname.clear();
    info.instance_name = QStringLiteral("hub-7");
    info.private_username = QStringLiteral("private user");
    install->writeInfo(info);

    ScriptedService service(loader.get(), &journal, [] { return true; });
    ASSERT_TRUE(service.start(false, true, false));
    EXPECT_EQ(loader->instanceName(), QStringLiteral("hub-7"));
    EXPECT_EQ(service.workingDatabaseName(), QStringLiteral("sentavia_core"));
    EXPECT_EQ(service.privateUser(), QStringLiteral("private%20user"));

    const QVariantMap map = service.infoMap();
    EXPECT_EQ(map.size(), 19);
    EXPECT_EQ(map.value("privileges_version").toInt(), 1);
    EXPECT_EQ(map.value("mode").toInt(), 4);
    EXPECT_EQ(map.value("private_user").toString(), QStringLiteral("private%20user"));
}

TEST_F(PostgresServiceTest, UpgradeFlagInTheInfoFileSkipsTheCheck)
{
    install->writeInfo(sampleInfo(port));
    TripleDesCipher cipher;
    cipher.loadOrCreateKeyFile(install->keyPath());
    QVariantMap map = sampleInfo(port).toMap();
    map.insert(QStringLiteral("is_need_db_upgrade"), true);
    map.insert(QStringLiteral("upgrade_v2_status"), false);
    QFile::remove(install->infoPath());
    tmp.writeFile(QStringLiteral("lib/tarvex_postgres.dat"), cipher.encrypt(variantMapToJson(map).toUtf8()));

    ScriptedService service(loader.get(), &journal, [] { return true; });
    ASSERT_TRUE(service.start(false, true, false));
    EXPECT_TRUE(service.needUpgrade());
    EXPECT_TRUE(service.upgradeV2Ready());
    const QStringList logged = messages();
    EXPECT_TRUE(logged.contains(QStringLiteral("Upgrade database status: 1")));
    EXPECT_FALSE(logged.contains(QStringLiteral("Checking for database upgrade")));
}

TEST_F(PostgresServiceTest, RefusesBadConnectionCountAndBadPort)
{
    setConfig({ { "internal/db_connection", "0" } });
    install->writeInfo(sampleInfo(port));
    {
        ScriptedService service(loader.get(), &journal, [] { return true; });
        try {
            service.start(false, true, false);
            ADD_FAILURE() << "no exception";
        } catch (const InvalidValueException &e) {
            EXPECT_EQ(e.message(), QStringLiteral("Invalid total database connections value: 0"));
        }
    }
    setConfig({});
    for (int badPort : { -1, 0, 65536 }) {
        SCOPED_TRACE(badPort);
        install->writeInfo(sampleInfo(badPort));
        journal.clear();
        ScriptedService service(loader.get(), &journal, [] { return false; });
        service.control()->script.statusExitCode = 3;
        EXPECT_FALSE(service.start(false, true, false));
        EXPECT_FALSE(journal.contains(QStringLiteral("start tarvex-postgresql")));
        EXPECT_FALSE(QFile::exists(install->pgDataDirectory() + QStringLiteral("/postgresql.conf")));
    }
}

TEST_F(PostgresServiceTest, UnreadableInfoFileIsNeverOverwritten)
{
    tmp.writeFile(QStringLiteral("lib/tarvex_postgres.cat"), QByteArray(24, 'k'));
    tmp.writeFile(QStringLiteral("lib/tarvex_postgres.dat"), "credentials that do not decrypt");
    ScriptedService service(loader.get(), &journal, [] { return true; });
    EXPECT_FALSE(service.start(false, true, false));
    EXPECT_EQ(tmp.readFile(QStringLiteral("lib/tarvex_postgres.dat")), QByteArray("credentials that do not decrypt"));
    const QStringList logged = messages();
    EXPECT_TRUE(
        logged.contains(QStringLiteral("Refusing to overwrite postgres's information file that could not be read")));
    EXPECT_FALSE(logged.contains(QStringLiteral("Could not open file for write")));
}

TEST_F(PostgresServiceTest, TwoStartsWithoutAnInfoFile)
{
    // The first start writes a record without connection settings, which the next read rejects; the second
    // start keeps that file and says why instead of blaming the file system.
    {
        ScriptedService first(loader.get(), &journal, [] { return true; });
        EXPECT_TRUE(first.start(false, true, false));
    }
    const QByteArray written = tmp.readFile(QStringLiteral("lib/tarvex_postgres.dat"));
    recorder->clear();
    ScriptedService second(loader.get(), &journal, [] { return true; });
    EXPECT_FALSE(second.start(false, true, false));
    EXPECT_EQ(tmp.readFile(QStringLiteral("lib/tarvex_postgres.dat")), written);
    ASSERT_TRUE(recorder->settle());
    QStringList details;
    for (const auto &record : recorder->recordsWithId(4084))
        details << test::RecordingOutput::field(*record, "error") + QStringLiteral(" | ")
                + test::RecordingOutput::field(*record, "param");
    EXPECT_THAT(details,
        ::testing::Contains(
            QStringLiteral("Refusing to overwrite postgres's information file that could not be read | %1: Could not "
                           "load postgres's information from file, config file is invalid, host is empty")
                .arg(install->infoPath())));
    EXPECT_TRUE(details.filter(QStringLiteral("Could not open file for write")).isEmpty());
}

TEST_F(PostgresServiceTest, DestructorWithAnUntrustedRuntimeDirectoryLogsAndGoesOn)
{
    // The default runtime directory is refused, as a link to someone else's would be: building the service
    // layer throws. (Root's default lies in /run, which the test leaves alone.)
    class RefusedRuntimeLoader : public CoreConfigLoader
    {
    public:
        using CoreConfigLoader::CoreConfigLoader;
        QString defaultRuntimeDirectory() const override
        {
            throw ConfigException(
                QStringLiteral("Runtime directory /run/tarvex is not private: it is a symbolic link"));
        }
    };
    settings->remove(QStringLiteral("internal/runtime_directory"));
    settings->sync();
    loader = std::make_unique<RefusedRuntimeLoader>(settings.get(), config::SourceKind::IniFile, install->configPath());
    {
        PostgresService service(loader.get(), true, true);
    }
    ASSERT_TRUE(recorder->settle());
    const auto failed = recorder->find(4084);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(test::RecordingOutput::field(*failed, "error"), QStringLiteral("Could not stop postgres service"));
    EXPECT_TRUE(test::RecordingOutput::field(*failed, "param").contains(QStringLiteral("is not private")));
}

TEST_F(PostgresServiceTest, ConnectionNamesAreUniqueWithinOneMillisecond)
{
    install->writeInfo(sampleInfo(port));
    ScriptedService service(loader.get(), &journal, [] { return true; });
    ASSERT_TRUE(service.start(false, true, false));
    QStringList names;
    for (int i = 0; i < 50; ++i) {
        QSqlDatabase db;
        QString name;
        EXPECT_FALSE(service.connect(&db, QStringLiteral("nothing"), &name, false));
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
        names << name;
    }
    names.removeDuplicates();
    EXPECT_EQ(names.size(), 50);
    EXPECT_TRUE(names.first().startsWith(QStringLiteral("svcore_connection_")));
}

TEST(PostgresConfigTemplate, RendersTheGoldenFile)
{
    QFile tpl(QStringLiteral(":/postgres.tpl"));
    ASSERT_TRUE(tpl.open(QIODevice::ReadOnly));
    const QString rendered
        = PostgresService::renderConfig(QString::fromLatin1(tpl.readAll()), QStringLiteral("/srv/tarvex/data/pg_data"),
            QStringLiteral("Europe/Berlin"), QStringLiteral("/srv/tarvex/lib/postgres"), 5433);
    QFile golden(QStringLiteral(VEK_TEST_DATA_DIR "/postgres/postgresql.conf.golden"));
    ASSERT_TRUE(golden.open(QIODevice::ReadOnly));
    EXPECT_EQ(rendered.toUtf8(), golden.readAll());
    EXPECT_TRUE(rendered.endsWith(QStringLiteral("\r\nport = 5433")));
}

TEST(PostgresConfigTemplate, MissingTimeZoneBecomesUtc)
{
    const QString rendered = PostgresService::renderConfig(
        QStringLiteral("a = %TIMEZONE%\r\nb = %TIMEZONE%"), QStringLiteral("/d"), QString(), QStringLiteral("/p"), 1);
    EXPECT_EQ(rendered, QStringLiteral("a = 'UTC'\r\nb = 'UTC'"));
}
