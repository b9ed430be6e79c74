/*
 * Runs the PostgreSQL service layer against a temporary installation and checks what it does to
 * the service control, the log and the files on disk. A fake service control and a scripted
 * connection probe write into one journal, so a test can compare the exact order of status,
 * register, start, stop and kill commands with the probes between them. Tests write a
 * configuration and usually an info file, build a service on the shared loader, call start, and
 * then read the journal and the recorded log. Several tests repeat their body with the data folder
 * reached through links, or owned by other accounts. The two template tests at the end need no
 * installation and check the rendered configuration text alone.
 */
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
#include "pgcluster.h"
#include "qstringprinter.h"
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
    // Members are initialised in the order they are declared, so owned has to stay above control:
    // control is read out of it.
    explicit ControlHolder(QStringList *journal)
        : owned(std::make_unique<test::RecordingServiceControl>(journal))
        , control(owned.get())
    {
    }
    std::unique_ptr<test::RecordingServiceControl> owned;
    // Stays usable after owned has been moved into the service, because the move hands over the
    // pointer and leaves the object where it is. It must not be used once the service has let the
    // fake go.
    test::RecordingServiceControl *control;
};

// The probe answers from a script and is journalled with the service commands.
class ScriptedService : private ControlHolder, public PostgresService
{
public:
    // ControlHolder comes first in the list of bases, so std::move(owned) below takes from a
    // finished object. At destruction the order reverses and the service goes before the holder.
    ScriptedService(CoreConfigLoader *loader, QStringList *journal, std::function<bool()> answering)
        : ControlHolder(journal)
        , PostgresService(loader, true, false, std::move(owned))
        , m_journal(journal)
        , m_answering(std::move(answering))
    {
        // StartSequenceDecisions lists every single probe, so its expected journals depend on
        // these numbers. Change them together with the rows of that table.
        setPollTiming({ 0, 3, 0, 2, 180000 });
    }

    // The entry is written before the script is asked, so a script that looks into the journal
    // already finds its own probe there. While the PostgresService destructor runs, this override
    // is no longer reached: virtual calls then go to the base's version.
    bool testConnection(const QString &dbName) override
    {
        *m_journal << QStringLiteral("probe ") + dbName;
        return m_answering();
    }

    // The qualified name is needed because this method hides the inherited field of the same name,
    // and the private base keeps that field from the tests.
    test::RecordingServiceControl *control() const { return ControlHolder::control; }

private:
    // Borrowed from the fixture. It has to outlive the service, since the destructor can still
    // issue stop commands that are journalled.
    QStringList *m_journal;
    // The scripts capture locals of the tests by reference, so what they capture must be declared
    // before the service.
    std::function<bool()> m_answering;
};

// Gives path to the owner with mode, as an administrator or initdb leaves a folder.
void giveTo(const QString &path, uid_t owner, mode_t mode)
{
    const QByteArray native = QFile::encodeName(path);
    // chmod follows a link at path while lchown below does not, so path has to be the folder
    // itself. A link's owner is changed by calling lchown directly, as the refused folder test
    // does.
    ASSERT_EQ(::chmod(native.constData(), mode), 0) << path.toStdString();
    // A group of -1 leaves the group as it is. A failed assertion returns from this helper only,
    // and the calling test runs on with the failure recorded.
    ASSERT_EQ(::lchown(native.constData(), owner, static_cast<gid_t>(-1)), 0) << path.toStdString();
}

// The owner and mode of a folder and of each of its entries, with their sizes, to compare before and after.
std::string snapshotOf(const QString &folder)
{
    // An empty folder of root's with mode 0755 comes out as "user 0, mode 755, 0 bytes". One test
    // compares with that very text and others match it with a regular expression, so the wording
    // is part of their expectations.
    const auto describe = [](const QString &path) {
        struct stat status;
        // lstat describes a link itself and not its target, so replacing an entry by a link to an
        // equal file still changes the snapshot.
        if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
            return QStringLiteral("nothing");
        // The mask drops the file type bits and the mode is printed in octal. A folder counts as 0
        // bytes because its real size depends on the file system; changes inside it show up
        // through its entries.
        return QStringLiteral("user %1, mode %2, %3 bytes")
            .arg(status.st_uid)
            .arg(status.st_mode & 07777, 0, 8)
            .arg(S_ISDIR(status.st_mode) ? 0 : status.st_size);
    };
    QStringList lines { describe(folder) };
    // One level deep only: what lies in a subfolder is not seen. Hidden and System bring in dot
    // files, FIFOs and dangling links, which a plain listing leaves out. QDir sorts by name
    // ignoring case, so PG_VERSION comes before postgresql.conf, and a regular expression below
    // counts on that.
    for (const QString &name :
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        lines << name + QStringLiteral(": ") + describe(folder + QLatin1Char('/') + name);
    return lines.join(QStringLiteral("; ")).toStdString();
}

// A complete record, so a start has no name or password to generate. The database name differs
// from "postgres", which lets the journal tell the two kinds of probe apart. The port is not
// checked here, so tests can pass bad ones.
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

// Tests build their services as locals in the body, so each is gone before TearDown and before the
// fixture's loader, journal and port are destroyed.
class PostgresServiceTest : public test::TempDirTest
{
protected:
    void SetUp() override
    {
        // Everything below works on this installation, so it comes first. The PG_VERSION file
        // makes the folder count as an existing cluster; tests that want initdb to run remove it
        // again.
        install = std::make_unique<test::Installation>(tmp.path());
        QDir().mkpath(install->pgDataDirectory());
        tmp.writeFile(QStringLiteral("data/pg_data/PG_VERSION"), "15\n");
        // The server account's own, as initdb leaves a cluster.
        giveTo(install->pgDataDirectory(), account.uid(), 0700);
        setConfig({});
        recorder = test::RecordingOutput::install();
    }

    // The logger is one object for the whole process, so an output left in place would go on
    // receiving the records of the next test.
    void TearDown() override { Log::Logger::instance()->removeAllOutputs(); }

    // Can be called again within a test; an empty list brings back the base configuration. No
    // service built on the previous loader may be alive by then, as the old settings and loader
    // are destroyed here.
    void setConfig(const std::vector<std::pair<QString, QString>> &extra)
    {
        install->writeConfig(extra);
        // Between this line and the next the old loader points at settings that no longer exist,
        // so nothing may use it in between.
        settings = install->openConfig();
        loader = std::make_unique<CoreConfigLoader>(settings.get(), config::SourceKind::IniFile, install->configPath());
    }

    // The texts of the service's own messages since the last call, in order.
    QStringList messages()
    {
        // Records have to be settled before they are read, or late ones would be missed now and
        // turn up in the next call. The list is also cleared at the end, so a test that checks
        // several texts keeps the result in a local.
        EXPECT_TRUE(recorder->settle());
        QStringList texts;
        // Records with id 4084 carry their text in the "error" field, the others are read from
        // "info".
        for (const auto &record : recorder->records())
            texts << test::RecordingOutput::field(*record, record->msgid == 4084 ? "error" : "info");
        recorder->clear();
        return texts;
    }

    // The records of id since the last call, each as "<first field> | <second field>", one a line.
    std::string records(int id, const char *first, const char *second)
    {
        // Returns an empty string when no such record came. Callers compare the whole text, so a
        // repeated message fails them just as a missing one does.
        EXPECT_TRUE(recorder->settle());
        QStringList texts;
        for (const auto &record : recorder->recordsWithId(id))
            texts << test::RecordingOutput::field(*record, first) + QStringLiteral(" | ")
                    + test::RecordingOutput::field(*record, second);
        recorder->clear();
        return texts.join(QLatin1Char('\n')).toStdString();
    }

    // Runs body with the data folder where it was made, then with the folder moved to another disk and a link
    // left at its configured path as an administrator moves a cluster: absolute, relative, or the first of two.
    void inEachDataFolderLayout(const std::function<void()> &body)
    {
        {
            // The inner block ends this trace, so it is not printed with failures from the linked
            // layouts.
            SCOPED_TRACE("data folder in place");
            body();
        }
        // An assertion that fails here leaves only this helper. The test body has run once by
        // then, and the remaining layouts are left out with the failure recorded.
        ASSERT_TRUE(QDir().mkpath(tmp.filePath(QStringLiteral("disk2"))));
        const auto links = install->moveDataFolder(tmp.filePath(QStringLiteral("disk2/pg_data")));
        // With no links the loop would run nothing, and the test would pass without having tried a
        // moved folder.
        ASSERT_FALSE(links.empty()) << "the data folder was not moved";
        // The folder is moved once and only the link changes, so files left by one run of body are
        // still there in the next. A body has to remove or overwrite what it depends on.
        for (const auto &[name, target] : links) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(install->linkDataFolder(target));
            body();
        }
    }

    // The account the server is meant to run as. dropsPrivileges tells whether it differs from
    // this process's own; tests that need folders of other accounts skip when it does not.
    const platform::ServerAccount account = platform::ServerAccount::current();

    std::unique_ptr<test::Installation> install;
    std::unique_ptr<QSettings> settings;
    // Works on a raw pointer to settings, so it is declared after it and destroyed before it.
    std::unique_ptr<CoreConfigLoader> loader;
    test::RecordingOutput *recorder = nullptr;
    // Held, and nothing listens there, so the upgrade check's real connection fails at once.
    test::LoopbackPort heldPort;
    // Initialised from heldPort, which therefore has to be declared above it.
    int port = heldPort.number();
    // Shared by all services of a test and not cleared by them; tests clear it where a new
    // sequence begins.
    QStringList journal;
};

// One scripted situation and everything the start must make of it. The commands are the complete
// journal in order, while mustLog and mustNotLog only look for single texts among the messages.
struct StartRow
{
    const char *name;
    // What the scripted "pg_ctl status" exits with. As pg_ctl defines it, 0 is a running server, 3
    // a stopped one and 4 a data folder that cannot be used.
    int statusExitCode;
    bool registered;
    // When the scripted server answers: "always", "after start" or "never".
    const char *answers;
    bool result;
    // Independent of result: a start that issued the start command and then gave up still counts
    // as having started the server, and its destructor has to stop it.
    bool startedByThis;
    QStringList commands;
    QStringList mustLog;
    QStringList mustNotLog;
};

TEST_F(PostgresServiceTest, StartSequenceDecisions)
{
    const QString status = QStringLiteral("status pg_ctl pg_data 30000");
    // The port is filled in when the rows are built, so the registration must carry the port of
    // the info file.
    const QString reg = QStringLiteral("register tarvex-postgresql pg_ctl pg_data %1");
    const QString probe = QStringLiteral("probe postgres");
    const QString probeDb = QStringLiteral("probe sentavia_core_unit");
    const QString start = QStringLiteral("start tarvex-postgresql");
    const QString stop = QStringLiteral("stop tarvex-postgresql");
    const QString unreg = QStringLiteral("unregister tarvex-postgresql pg_ctl");

    // The rows follow the decisions in order. A first probe that is answered ends the start at
    // once. Otherwise the status decides: 3 leads to the registration and the start command, 4
    // ends the start right after the status. An existing registration adds stop and unregister
    // before the new one. With status 0 and no answer, further probes are made, then the service
    // is stopped, unregistered, registered again and started, and only when that stays silent too
    // does the start give up.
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
        // Written anew for each row, so that no row depends on what the start before it stored.
        install->writeInfo(sampleInfo(port));
        bool started = false;
        // Turned into a QString because comparing the raw pointers with == would compare addresses
        // and not the text.
        const QString answers = QString::fromLatin1(row.answers);
        {
            // With "after start" the probes fail until the fake receives the start command and
            // onStart sets the flag. The two probes between registration and start therefore fail,
            // and those after the start succeed.
            ScriptedService service(loader.get(), &journal, [&] {
                return answers == QLatin1String("always") || (answers == QLatin1String("after start") && started);
            });
            service.control()->script.statusExitCode = row.statusExitCode;
            service.control()->script.exists = row.registered;
            service.control()->script.onStart = [&] { started = true; };

            EXPECT_EQ(service.start(false, true, false), row.result);
            EXPECT_EQ(service.startedByThis(), row.startedByThis);
            // Compares the whole sequence, so an additional, missing or misplaced command fails
            // the row. The journal is cleared afterwards to leave only what the destructor does.
            EXPECT_THAT(journal, ElementsAreArray(row.commands));
            // The destructor below must not stop a server this object did not start.
            journal.clear();
        }
        // Only the rows that started nothing are checked here; what the destructor stops otherwise
        // is the subject of DestructorStopsWhatItStarted.
        if (!row.startedByThis) {
            EXPECT_TRUE(journal.isEmpty()) << journal.join(", ").toStdString();
        }
        // Read once per row and after the destructor, so its messages are included and none are
        // left over for the next row.
        const QStringList logged = messages();
        for (const QString &text : row.mustLog)
            EXPECT_TRUE(logged.contains(text)) << text.toStdString();
        for (const QString &text : row.mustNotLog)
            EXPECT_FALSE(logged.contains(text)) << text.toStdString();
    }
}

// The two reasons to stop add up. A standalone server is stopped once and a shared one not at all,
// and setStopAlsoWhenShared adds one more stop to either, which gives 1, 2, 0 and 1 in the rows.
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
        // Replaces the loader, so the service of this row is built only afterwards.
        setConfig({ { "global/dbmode", QString::number(row.mode) }, { "global/instance_name", "unit" } });
        install->writeInfo(sampleInfo(port));
        journal.clear();
        {
            bool started = false;
            ScriptedService service(loader.get(), &journal, [&] { return started; });
            // A stopped server, so the service has to start it itself; one that was already
            // running would not be its own to stop.
            service.control()->script.statusExitCode = 3;
            service.control()->script.onStart = [&] { started = true; };
            service.setStopAlsoWhenShared(row.stopAlsoWhenShared);
            ASSERT_TRUE(service.start(false, true, false));
            // Removes the commands of the start, so that the counts below come from the destructor
            // alone.
            journal.clear();
        }
        // Each stop is: stop, then the removal of the registration (stop, unregister).
        EXPECT_EQ(journal.count(QStringLiteral("unregister tarvex-postgresql pg_ctl")), row.stops);
        // For the row with two stops this means four stop commands and two removals.
        EXPECT_EQ(journal.count(QStringLiteral("stop tarvex-postgresql")), 2 * row.stops);
    }
}

TEST_F(PostgresServiceTest, StopKillsTheServerNamedInThePidFile)
{
    install->writeInfo(sampleInfo(port));
    inEachDataFolderLayout([&] {
        // The probe is answered from the beginning, so this start issues no start command. An
        // explicit stopService acts all the same, whoever started the server.
        ScriptedService service(loader.get(), &journal, [] { return true; });
        ASSERT_TRUE(service.start(false, true, false));
        // The first line is the process id. The kill belongs after the first stop command and
        // before the registration is removed, as the expected journal shows.
        tmp.writeFile(QStringLiteral("data/pg_data/postmaster.pid"), "4242\n/data/pg_data\n");
        journal.clear();
        service.stopService();
        EXPECT_THAT(journal,
            ElementsAreArray(QStringList { "stop tarvex-postgresql", "kill 4242 pg_data 30000",
                "stop tarvex-postgresql", "unregister tarvex-postgresql pg_ctl" }));
        EXPECT_TRUE(messages().contains(QStringLiteral("Forcibly kill postgres service process. PID: 4242.")));

        // A first line that is not a number must not lead to a kill, whatever process id an
        // earlier file held.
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
        // The configured path and not the one a link leads to: the refusals below have to name the
        // file this way in each layout.
        const QString pidPath = install->pgDataDirectory() + QStringLiteral("/postmaster.pid");
        struct Row
        {
            const char *name;
            std::function<void()> put;
            // Why the file is not read: the file's own fault, whichever way the folder was reached.
            const char *why;
        };
        // Kept outside the row so the FIFO object lives on while stopService meets it;
        // returnsWithoutWaiting is given the same object.
        std::unique_ptr<test::Fifo> fifo;
        // Each file would do harm if simply read. Opening a FIFO waits for a writer, and /dev/zero
        // never ends. The oversized file begins with a proper "4242" line but has 5 + 8192 = 8197
        // bytes, above the limit of 4096, so its process id must not be used either.
        const Row rows[] = {
            { "FIFO", [&] { fifo = std::make_unique<test::Fifo>(pidPath); }, "file to open is not a regular file" },
            { "oversized", [&] { tmp.writeFile("data/pg_data/postmaster.pid", "4242\n" + QByteArray(8192, '#')); },
                "file is larger than 4096 bytes" },
            { "link to /dev/zero", [&] { ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), pidPath)); },
                "file to open is a symbolic link" },
        };
        for (const Row &row : rows) {
            SCOPED_TRACE(row.name);
            // Making a link or a FIFO fails when the name is taken, by the row before or by the
            // previous layout. Removing a link leaves its target alone.
            QFile::remove(pidPath);
            row.put();
            journal.clear();
            // Drops what the start and the row before logged, so the refusals counted below come
            // from this one stop.
            recorder->clear();
            EXPECT_TRUE(test::returnsWithoutWaiting([&] { service.stopService(); }, { fifo.get() }));
            EXPECT_EQ(journal.filter(QStringLiteral("kill")).size(), 0);
            ASSERT_TRUE(recorder->settle());
            QStringList refused;
            for (const auto &record : recorder->recordsWithId(5420))
                refused << test::RecordingOutput::field(*record, "filePath") + QStringLiteral(": ")
                        + test::RecordingOutput::field(*record, "error");
            // One refusal and no more: a second record would be joined on with a comma and fail
            // the comparison.
            EXPECT_EQ(refused.join(QStringLiteral(", ")).toStdString(), pidPath.toStdString() + ": " + row.why);
        }
    });
}

// Two ways of writing meet a link here. A start that removes the old file must replace the link by
// a new file, and a write that finds a link at the name must fail and leave it there. In neither
// case may the link's target change or come into being.
TEST_F(PostgresServiceTest, ConfigIsMadeNewAndNeverWrittenThroughALink)
{
    install->writeInfo(sampleInfo(port));
    inEachDataFolderLayout([&] {
        const QString confPath = install->pgDataDirectory() + QStringLiteral("/postgresql.conf");
        const QString victim = tmp.writeFile(QStringLiteral("victim"), "keep");
        // Never created by the test. A write that followed the dangling link would make this file,
        // which the check after the start looks for.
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
            // In the rows with the link in place beforehand the start itself has to write the
            // configuration, although the server already answers. The other rows call writeConfig
            // themselves further down.
            ASSERT_TRUE(service.start(row.beforeStart, true, false));
            if (!row.beforeStart) {
                // Clears the name of whatever the start left there, since the link could not be
                // made over it.
                QFile::remove(confPath);
                if (!row.linkTo.isEmpty()) {
                    ASSERT_TRUE(QFile::link(row.linkTo, confPath));
                }
                // Succeeds only in the row without a link; a link is refused whether its target
                // exists or not.
                EXPECT_EQ(service.writeConfig(), row.linkTo.isEmpty());
            }
            EXPECT_EQ(tmp.readFile(QStringLiteral("victim")), QByteArray("keep"));
            EXPECT_FALSE(QFileInfo::exists(absent));
            // After a refused write there is no new file to examine. The link must still be there,
            // which shows that it was neither followed nor replaced.
            if (!row.linkTo.isEmpty() && !row.beforeStart) {
                EXPECT_TRUE(QFileInfo(confPath).isSymLink());
                EXPECT_TRUE(messages().contains(QStringLiteral("Can't create postgres config file")));
                continue;
            }
            // Written whole, as the server account's own file, with the mode a new file gets.
            struct stat status;
            // lstat and not stat, so a link left at the name cannot pass for the regular file it
            // leads to.
            ASSERT_EQ(::lstat(QFile::encodeName(confPath).constData(), &status), 0);
            EXPECT_TRUE(S_ISREG(status.st_mode));
            // The mask can only be read by setting a new one, so it is set to 0 and put back at
            // once. With a mask of 022 the mode expected below is 0666 & ~022 = 0644.
            const mode_t mask = ::umask(0);
            ::umask(mask);
            EXPECT_EQ(status.st_mode & 07777, 0666 & ~mask);
            EXPECT_EQ(status.st_uid, platform::ServerAccount::current().uid());
            QFile tpl(QStringLiteral(":/postgres.tpl"));
            ASSERT_TRUE(tpl.open(QIODevice::ReadOnly));
            // The expected text is rendered with the configured data folder, so a moved folder
            // must not bring its real location into the file.
            EXPECT_EQ(tmp.readFile(QStringLiteral("data/pg_data/postgresql.conf")),
                PostgresService::renderConfig(QString::fromLatin1(tpl.readAll()), install->pgDataDirectory(),
                    QString::fromUtf8(QTimeZone::systemTimeZoneId()), loader->postgresDirectory(), port)
                    .toUtf8());
        }
    });
}

// Without a data folder fit for it the server does not start: the start, a write of the configuration and a
// stop each say so, naming the folder and why. Where the server account swapped its folder for a link to
// someone else's, nothing is made, changed or signalled there.
TEST_F(PostgresServiceTest, ADataFolderThatCannotBeOpenedIsAnErrorThatSaysWhy)
{
    install->writeInfo(sampleInfo(port));
    const QString data = install->pgDataDirectory();
    const QString notTheAccounts
        = QStringLiteral("is refused: it is owned by user %1, not by the server account (user %2)");
    // The account's folder, below which a moved cluster lay, now holds a link of the account's to folder.
    const auto swapTo = [&](const QString &folder) {
        // Builds a chain of two links: the configured path leads to home/pg_data, and that leads
        // on to folder. The second link lies in a folder of the account's, which could point it
        // elsewhere at any time.
        const QString home = tmp.mkdir(QStringLiteral("home"));
        const QString swapped = home + QStringLiteral("/pg_data");
        ASSERT_TRUE(QFile::link(folder, swapped));
        giveTo(home, account.uid(), 0700);
        // Changes the owner of the link itself; chown would have followed it and given away the
        // folder behind it.
        ASSERT_EQ(::lchown(QFile::encodeName(swapped).constData(), account.uid(), static_cast<gid_t>(-1)), 0);
        ASSERT_TRUE(QFile::link(swapped, data));
    };
    // A folder of owner's: a running cluster with its configuration and pid file, or an empty one.
    const auto folderOf = [&](uid_t owner, mode_t mode, bool cluster) {
        const QString folder = tmp.mkdir(QStringLiteral("elsewhere"));
        if (cluster) {
            // The pid file holds a well-formed process id, so a stop that read it would journal a
            // kill. That makes the empty list of kills below mean something.
            tmp.writeFile(QStringLiteral("elsewhere/PG_VERSION"), "15\n");
            tmp.writeFile(QStringLiteral("elsewhere/postgresql.conf"), "port = 5432\n");
            tmp.writeFile(QStringLiteral("elsewhere/postmaster.pid"), "4242\n" + folder.toUtf8() + "\n");
        }
        // Handed over only after it has been filled. The files inside keep the owner they were
        // created with.
        giveTo(folder, owner, mode);
        swapTo(folder);
        return folder;
    };
    struct Row
    {
        const char *name;
        // Puts something at the data folder's path; answers the folder it leads to, which must stay as it was.
        std::function<QString()> put;
        // What every message says after the folder's path.
        QString why;
        // What the start says: it makes a cluster where it finds none.
        QString startError;
        // Whether a stop finds something there to say it cannot read.
        bool stopWarns;
        // A folder of another account than this process's is only made by root.
        bool needsRoot;
    };
    const QString noCluster = QStringLiteral("Can not create database cluster for the first time");
    const QString noConfig = QStringLiteral("Can't create postgres config file");
    // A start that finds a cluster fails at the configuration, and one that finds none fails at
    // creating the cluster, hence the two start errors. A stop has nothing to report for the
    // dangling link, where no pid file can be, but does for a path that is there and cannot be
    // used.
    const Row rows[] = {
        { "a file",
            [&] {
                tmp.writeFile(QStringLiteral("data/pg_data"), "x");
                return QString();
            },
            "cannot be opened: Not a directory", noCluster, true, false },
        { "a dangling link",
            [&] {
                swapTo(tmp.filePath(QStringLiteral("gone")));
                return QString();
            },
            "cannot be opened: No such file or directory", noCluster, false, false },
        { "a link to a cluster of root's", [&] { return folderOf(0, 0700, true); },
            notTheAccounts.arg(0).arg(account.uid()), noConfig, true, true },
        { "a link to a cluster of another account's", [&] { return folderOf(65534, 0700, true); },
            notTheAccounts.arg(65534).arg(account.uid()), noConfig, true, true },
        { "a link to an empty folder of another account's", [&] { return folderOf(65534, 0700, false); },
            notTheAccounts.arg(65534).arg(account.uid()), noCluster, true, true },
        { "a link to a cluster of the account's open to others", [&] { return folderOf(account.uid(), 0755, true); },
            "is refused: it is open to other accounts (mode 0755)", noConfig, true, false },
    };
    bool skipped = false;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Only remembered here, so the rows that need no root still run before the test reports
        // itself as skipped.
        if (row.needsRoot && !account.dropsPrivileges()) {
            skipped = true;
            continue;
        }
        // Removing as a file comes first, so a link at the data folder's path is deleted itself
        // and its target is not emptied through it. The last condition accepts a name that was not
        // there.
        for (const QString &name :
            { data, tmp.filePath(QStringLiteral("home")), tmp.filePath(QStringLiteral("elsewhere")) })
            ASSERT_TRUE(QFile::remove(name) || removeDirectory(name) || !QFileInfo::exists(name));
        const QString folder = row.put();
        // Taken after put has finished and before any service exists, so each difference found
        // later comes from the service.
        const std::string before = snapshotOf(folder);
        const QString why = QStringLiteral("the data folder %1 %2").arg(data, row.why);
        recorder->clear();
        journal.clear();
        // The server answers each probe, and the start has to fail all the same: an answering
        // server does not make up for an unusable data folder.
        ScriptedService service(loader.get(), &journal, [] { return true; });
        EXPECT_FALSE(service.start(true, true, false));
        EXPECT_EQ(records(4084, "error", "param"), (row.startError + QStringLiteral(" | ") + why).toStdString());
        EXPECT_FALSE(service.writeConfig());
        EXPECT_EQ(records(4084, "error", "param"), (noConfig + QStringLiteral(" | ") + why).toStdString());
        service.stopService();
        // A stop reports the folder's problem under the path of the pid file it wanted to read,
        // with the same reason as the other two messages.
        EXPECT_EQ(records(5420, "filePath", "error"),
            row.stopWarns ? (data + QStringLiteral("/postmaster.pid | ") + why).toStdString() : std::string());
        EXPECT_EQ(journal.filter(QStringLiteral("kill")).join(QLatin1Char(',')).toStdString(), "");

        if (!folder.isEmpty()) {
            EXPECT_EQ(snapshotOf(folder), before);
        }
    }
    if (skipped)
        GTEST_SKIP() << "rows with a folder of another account need root";
}

// The data folder moved below a folder of the server account's, which swaps it for a link to a folder of root's
// once the configuration is written: the folder of the server's start-up log is made in the folder that was
// checked, the account's, and nothing in root's.
TEST_F(PostgresServiceTest, TheStartUpLogFolderIsMadeInTheDataFolderChecked)
{
    install->writeInfo(sampleInfo(port));
    const QString data = install->pgDataDirectory();
    const QString home = tmp.mkdir(QStringLiteral("home"));
    // Afterwards the configured path is a link into home, and home belongs to the account, so the
    // step below the configured path can be exchanged while the start is under way.
    ASSERT_TRUE(QDir().rename(data, home + QStringLiteral("/pg_data")));
    ASSERT_TRUE(QFile::link(home + QStringLiteral("/pg_data"), data));
    giveTo(home, account.uid(), 0700);
    const QString roots = tmp.mkdir(QStringLiteral("roots"));
    const std::string before = snapshotOf(roots);
    bool swapped = false;
    // The script serves as a hook into the middle of the start. It makes the exchange on the first
    // probe that finds a registration in the journal, and swapped keeps it from happening twice.
    ScriptedService service(loader.get(), &journal, [&] {
        // The probes that follow the registration come after the configuration's write.
        if (!swapped && !journal.filter(QStringLiteral("register ")).isEmpty()) {
            swapped = QDir().rename(home + QStringLiteral("/pg_data"), home + QStringLiteral("/checked"))
                && QFile::link(roots, home + QStringLiteral("/pg_data"));
        }
        // No answer at all, so the start goes through its whole sequence up to the start command
        // and fails in the end.
        return false;
    });
    service.control()->script.statusExitCode = 3;
    EXPECT_FALSE(service.start(false, true, false));
    // Without the exchange the checks below would pass without having tested anything.
    ASSERT_TRUE(swapped);
    EXPECT_TRUE(journal.contains(QStringLiteral("start tarvex-postgresql")));
    EXPECT_EQ(snapshotOf(roots), before);
    // The folder that was checked is now called checked. Its log folder belongs to the account, is
    // closed to others and is empty, since an entry would add text after "0 bytes".
    EXPECT_THAT(snapshotOf(home + QStringLiteral("/checked/log")),
        ::testing::MatchesRegex("user " + std::to_string(account.uid()) + ", mode 700, 0 bytes"));
}

// A first start makes its cluster in the folder that the data folder's path leads to, given to the server account
// through its descriptor: one the start made, the account's own, or one of root's where no other account can
// have led the path.
TEST_F(PostgresServiceTest, AFirstStartTakesAFolderOfRootsOnlyWhereNoOtherAccountLedThePath)
{
    if (!account.dropsPrivileges())
        GTEST_SKIP() << "only root gives a folder to another account";
    // Fills the folder as the server account, as the real initdb does.
    const QString initdb
        = test::writeStandInTool(tmp, QStringLiteral("lib/postgres/bin/initdb"), "echo 15 > \"$2/PG_VERSION\"\n");
    // The tool is made by root but run as the server account, which can read and execute it only
    // with the permissions for others.
    ASSERT_TRUE(QFile::setPermissions(initdb, QFile::permissions(initdb) | QFile::ExeOther | QFile::ReadOther));
    install->writeInfo(sampleInfo(port));
    const QString data = install->pgDataDirectory();
    const QString disk = tmp.filePath(QStringLiteral("disk2/pg_data"));
    // Calls symlink directly so the target is stored exactly as given. A relative target is
    // resolved from the folder that holds the link: "../disk2/pg_data" works from data and from
    // mounts alike.
    const auto link = [](const QString &target, const QString &at) {
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()), 0);
    };
    // A new empty folder at path of owner's, with the mode a folder gets.
    const auto folderAt = [&](const QString &path, uid_t owner) {
        ASSERT_TRUE(QDir().mkpath(path));
        giveTo(path, owner, 0755);
    };
    struct Row
    {
        const char *name;
        // Leaves the data folder's path as the administrator or the account did; answers where it leads.
        std::function<QString()> put;
        // Why the folder is refused, after "is refused: "; empty when it is taken.
        QString refusal;
    };
    const QString rootsNotTheAccounts
        = QStringLiteral("it is owned by user 0, not by the server account (user %1), and ").arg(account.uid());
    // What decides is who could have changed the way to a folder of root's, not how many links it
    // has. Links that root made in its own folders are accepted, absolute, relative or chained.
    // One folder on the way that another account owns or may write is enough for a refusal, and
    // the message names that folder.
    const Row rows[] = {
        { "nothing there", [&] { return data; }, QString() },
        { "an absolute link to a new folder of root's",
            [&] {
                folderAt(disk, 0);
                link(disk, data);
                return disk;
            },
            QString() },
        { "a relative link to a new folder of root's",
            [&] {
                folderAt(disk, 0);
                link(QStringLiteral("../disk2/pg_data"), data);
                return disk;
            },
            QString() },
        { "a link to a relative link to a new folder of root's",
            [&] {
                folderAt(disk, 0);
                tmp.mkdir(QStringLiteral("mounts"));
                link(QStringLiteral("../disk2/pg_data"), tmp.filePath(QStringLiteral("mounts/pg_data")));
                link(tmp.filePath(QStringLiteral("mounts/pg_data")), data);
                return disk;
            },
            QString() },
        { "a link to an empty folder of the account's",
            [&] {
                // Needs no look at the way: the folder is the account's already, so nothing of
                // anyone else's is given away.
                folderAt(disk, account.uid());
                link(disk, data);
                return disk;
            },
            QString() },
        { "a link to a folder of root's that the account linked to in a folder of its own",
            [&] {
                folderAt(disk, 0);
                const QString home = tmp.mkdir(QStringLiteral("home"));
                link(disk, home + QStringLiteral("/pg_data"));
                // The link in home was made by root here, but as the owner of home the account
                // could replace it, so the path counts as led by the account.
                giveTo(home, account.uid(), 0755);
                link(home + QStringLiteral("/pg_data"), data);
                return disk;
            },
            rootsNotTheAccounts
                + QStringLiteral("other accounts may change %1 on the way to it")
                      .arg(tmp.filePath(QStringLiteral("home"))) },
        { "a link to a folder of root's in a folder that others may write",
            [&] {
                const QString shared = tmp.mkdir(QStringLiteral("shared"));
                // Belongs to root, but mode 0777 lets any account rename or replace the entries in
                // it.
                giveTo(shared, 0, 0777);
                folderAt(shared + QStringLiteral("/pg_data"), 0);
                link(shared + QStringLiteral("/pg_data"), data);
                return shared + QStringLiteral("/pg_data");
            },
            rootsNotTheAccounts
                + QStringLiteral("other accounts may change %1 on the way to it")
                      .arg(tmp.filePath(QStringLiteral("shared"))) },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // This also removes the cluster that SetUp made, so each row begins without one and the
        // first row without even the folder.
        for (const char *name : { "data/pg_data", "disk2", "mounts", "home", "shared" }) {
            const QString path = tmp.filePath(QString::fromLatin1(name));
            ASSERT_TRUE(QFile::remove(path) || removeDirectory(path) || !QFileInfo::exists(path));
        }
        const QString folder = row.put();
        recorder->clear();
        ScriptedService service(loader.get(), &journal, [] { return true; });
        // The first argument is true, so a successful start writes the configuration too, which is
        // the second file the snapshot looks for.
        EXPECT_EQ(service.start(true, true, false), row.refusal.isEmpty());
        if (!row.refusal.isEmpty()) {
            EXPECT_EQ(records(4084, "error", "param"),
                QStringLiteral("Can not create database cluster for the first time | the data folder %1 is refused: %2")
                    .arg(data, row.refusal)
                    .toStdString());
            // Still root's, still mode 755 and still empty: a refusal must come before anything is
            // given away or written.
            EXPECT_EQ(snapshotOf(folder), "user 0, mode 755, 0 bytes");
            continue;
        }
        // initdb, run as the account, and the configuration filled it.
        const std::string owner = "user " + std::to_string(account.uid());
        // Folders made with mode 0755 must have been closed to 0700, and both files must belong to
        // the account although the start itself runs as root.
        EXPECT_THAT(snapshotOf(folder),
            ::testing::MatchesRegex(owner + ", mode 700, 0 bytes; PG_VERSION: " + owner + ", mode [0-7]+, 3 bytes; "
                + "postgresql.conf: " + owner + ", mode [0-7]+, [0-9]+ bytes"));
        // A link at the configured path has to survive; the cluster goes into the folder behind it
        // and does not take the link's place.
        EXPECT_EQ(QFileInfo(data).isSymLink(), folder != data);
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
    // Without this file the folder no longer counts as a cluster, so the start runs initdb.
    QFile::remove(install->pgDataDirectory() + QStringLiteral("/PG_VERSION"));
    ScriptedService service(loader.get(), &journal, [] { return true; });
    ASSERT_TRUE(service.start(false, true, false));
    // With mode 711 the account can pass through root's folder to the file it was told of, but can
    // neither list the folder nor put another file in its place. The password file itself is
    // readable by its owner alone.
    EXPECT_EQ(tmp.readFile(QStringLiteral("data/pg_data/seen")), QByteArray("root 711\npostgres 600\n"));
}

TEST_F(PostgresServiceTest, FirstSetupGeneratesIdentifiersAndWritesTheInfoFile)
{
    // No info file at all: defaults, generated names, and a file written at the primary path.
    ScriptedService service(loader.get(), &journal, [] { return true; });
    EXPECT_TRUE(service.start(false, true, false));
    // The identifier is the six characters after the prefix of the installation's identity, in
    // lower case. mid returns fewer when the identity is too short, which the assertion on the
    // size catches.
    const QString id
        = installationIdentity(install->dataDirectory()).mid(deploymentIdPrefixString().size(), 6).toLower();
    ASSERT_EQ(id.size(), 6);

    const QVariantMap stored = install->readInfoMap();
    EXPECT_EQ(stored.value("deployment_id").toString(), id);
    EXPECT_EQ(stored.value("instance_name").toString(), id);
    EXPECT_EQ(stored.value("dbname").toString(), QStringLiteral("sentavia_core_") + id);
    EXPECT_EQ(stored.value("private_password").toString().size(), 32);
    EXPECT_EQ(service.workingDatabaseName(), stored.value("dbname").toString());
    // With no private user name stored it is derived from the identifier: "usr_" and the 40 hex
    // digits of its SHA-1, so the same installation arrives at the same name each time.
    EXPECT_EQ(service.privateUser(),
        QStringLiteral("usr_") + QCryptographicHash::hash(id.toUtf8(), QCryptographicHash::Sha1).toHex());
    const QStringList logged = messages();
    EXPECT_TRUE(logged.contains(QStringLiteral("Could not read postgres's information file")));
    EXPECT_TRUE(logged.contains(QStringLiteral("Generating database name for the first time")));
}

TEST_F(PostgresServiceTest, StoredPrivatePasswordIsKept)
{
    install->writeInfo(sampleInfo(port));
    // The second run reads whatever the first one left in the info file, so a password replaced on
    // either start would be noticed.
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
    // With no database name stored, shared mode uses the plain "sentavia_core", without the
    // identifier that FirstSetup finds appended to it.
    info.dbname.clear();
    info.instance_name = QStringLiteral("hub-7");
    info.private_username = QStringLiteral("private user");
    install->writeInfo(info);

    ScriptedService service(loader.get(), &journal, [] { return true; });
    ASSERT_TRUE(service.start(false, true, false));
    // The configuration written above has no instance name, so this one can only have come from
    // the info file by way of the start.
    EXPECT_EQ(loader->instanceName(), QStringLiteral("hub-7"));
    EXPECT_EQ(service.workingDatabaseName(), QStringLiteral("sentavia_core"));
    // The space is percent-encoded, and infoMap has to give out the same encoded form.
    EXPECT_EQ(service.privateUser(), QStringLiteral("private%20user"));

    const QVariantMap map = service.infoMap();
    // Counts the entries, so a key added to or dropped from the map has to be reflected here.
    EXPECT_EQ(map.size(), 19);
    EXPECT_EQ(map.value("privileges_version").toInt(), 1);
    EXPECT_EQ(map.value("mode").toInt(), 4);
    EXPECT_EQ(map.value("private_user").toString(), QStringLiteral("private%20user"));
}

TEST_F(PostgresServiceTest, UpgradeFlagInTheInfoFileSkipsTheCheck)
{
    install->writeInfo(sampleInfo(port));
    TripleDesCipher cipher;
    // Uses the installation's own key file, as the service must be able to decrypt the record
    // written below.
    cipher.loadOrCreateKeyFile(install->keyPath());
    QVariantMap map = sampleInfo(port).toMap();
    // These two keys are put into the map by hand. The stored true must come back from needUpgrade
    // without a check being made, and with false stored for the second key upgradeV2Ready is
    // expected to be true.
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
        // A connection count of 0 ends the start with an exception, whereas the bad ports below
        // make it return false.
        ScriptedService service(loader.get(), &journal, [] { return true; });
        try {
            service.start(false, true, false);
            // Reached only if start returns. An exception of another type is not caught here and
            // fails the test by itself.
            ADD_FAILURE() << "no exception";
        } catch (const InvalidValueException &e) {
            EXPECT_EQ(e.message(), QStringLiteral("Invalid total database connections value: 0"));
        }
    }
    setConfig({});
    // The values just outside the range of TCP ports, 1 to 65535, and a negative one.
    for (int badPort : { -1, 0, 65536 }) {
        SCOPED_TRACE(badPort);
        install->writeInfo(sampleInfo(badPort));
        journal.clear();
        ScriptedService service(loader.get(), &journal, [] { return false; });
        // A stopped server that does not answer, so the start would have to issue the start
        // command if it accepted the port.
        service.control()->script.statusExitCode = 3;
        EXPECT_FALSE(service.start(false, true, false));
        EXPECT_FALSE(journal.contains(QStringLiteral("start tarvex-postgresql")));
        EXPECT_FALSE(QFile::exists(install->pgDataDirectory() + QStringLiteral("/postgresql.conf")));
    }
}

// The counterpart of FirstSetup: a missing info file is replaced by a new one, but a file that is
// there and cannot be read is kept byte for byte, since overwriting it would lose the credentials
// in it for good.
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
    // Read after the first service is gone, so anything its destructor might write is part of the
    // comparison.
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
    // The reason is the read error of the second start, "host is empty", together with the path of
    // the file, so the log shows what to repair.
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
    // Without the configured directory the loader has to ask for its default, which is the method
    // overridden above.
    settings->remove(QStringLiteral("internal/runtime_directory"));
    settings->sync();
    loader = std::make_unique<RefusedRuntimeLoader>(settings.get(), config::SourceKind::IniFile, install->configPath());
    {
        // No service control is passed in, so the service has to build its own, and the loader's
        // exception comes up on the way. An exception that left the destructor would end the whole
        // process, so reaching the next line is part of the test.
        PostgresService service(loader.get(), true, true);
    }
    ASSERT_TRUE(recorder->settle());
    const auto failed = recorder->find(4084);
    // An assertion and not an expectation, because the record is dereferenced right after it.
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
        // The connection fails since nothing listens on the held port, but the name must be handed
        // out all the same: it is needed to remove the connection.
        EXPECT_FALSE(service.connect(&db, QStringLiteral("nothing"), &name, false));
        // Qt wants no handle left on a connection when it is removed, so db is emptied first.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
        names << name;
    }
    // Duplicates would shrink the list below 50. So many quick rounds are likely to fall partly
    // within the same millisecond, where a name made from the time alone would repeat.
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
    // Compared as bytes, so the "\r\n" line ends count too.
    EXPECT_EQ(rendered.toUtf8(), golden.readAll());
    // The port is the last line and has no line end after it.
    EXPECT_TRUE(rendered.endsWith(QStringLiteral("\r\nport = 5433")));
}

TEST(PostgresConfigTemplate, MissingTimeZoneBecomesUtc)
{
    const QString rendered = PostgresService::renderConfig(
        QStringLiteral("a = %TIMEZONE%\r\nb = %TIMEZONE%"), QStringLiteral("/d"), QString(), QStringLiteral("/p"), 1);
    // Both placeholders are replaced, and the quotes around the value come from renderConfig and
    // not from the template.
    EXPECT_EQ(rendered, QStringLiteral("a = 'UTC'\r\nb = 'UTC'"));
}
