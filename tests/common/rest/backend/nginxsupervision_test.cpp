// A real nginx run by the front end's thread: curl → nginx with the test's Lua handler → the REST back end
// → an embedded workflow with fake blocks, reloads, restricted mode, HTTPS, stops, outside kills and the
// rotation of nginx's log. Every nginx is ended by the fixture, whatever the test did.
#include "nginxfixture.h"

#include "common/base/serviceregistry.h"
#include "common/communication/channeltimeouts.h"
#include "common/rest/backend/restserver.h"
#include "common/rest/backend/restworker.h"
#include "common/rest/certmanager.h"
#include "common/workflow/blockregistry.h"
#include "common/workflow/evaluationpool.h"
#include "common/workflow/restworkflowexecutor.h"
#include "common/workflow/workflowconfiguration.h"
#include "common/workflow/workflowconfigurationloader.h"
#include "common/workflow/workflowfactory.h"
#include "common/workflow/workflowmanager.h"

#include "fakes/fakeconfigblocks.h"
#include "fakes/recordingoutput.h"
#include "support/manualclock.h"
#include "support/testcertificates.h"
#include "support/waituntil.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

using namespace std::chrono_literals;
using vek::rest::RestBackend;
using vek::test::NginxLayout;
using vek::test::processGroupGone;
using vek::test::RecordingOutput;

// Milliseconds given to one curl or gzip run, and to the polling loops that repeat a request until
// nginx gives the awaited status.
constexpr int WaitMs = 20000;

using Reply = vek::test::HttpReply;

// The constructor prepares everything but the front end's thread, so a test can still change
// settings, periods, certificates or files under layout before start() builds the RestBackend from
// them. The members are public because the table rows further down arrange their cases through a
// reference to the fixture.
class NginxSupervisionTest : public ::testing::Test
{
public:
    // Builds factory, manager, worker and server in this order, since each takes a pointer to the
    // one before it. The clock stands at noon on 15 January 2024; the archive names expected by
    // the rotation tests follow from that date.
    NginxSupervisionTest()
        : loader(QSharedPointer<vek::workflow::WorkflowConfigurationLoader>::create())
        , pool(1, 1000ms)
        , clock(QDateTime(QDate(2024, 1, 15), QTime(12, 0)))
    {
        log = RecordingOutput::install(Log::Debug);
        vek::test::registerFakeConfigBlocks(blocks);
        services.add(&pool);
        QMap<int, QStringList> restTriggers;
        QStringList paths;
        for (const QString &name : QDir(QStringLiteral(":/workflows")).entryList(QDir::Files, QDir::Name)) {
            const QString path = QStringLiteral(":/workflows/") + name;
            paths << path;
            // The position of a workflow's method in restMethodNames is the key under which its
            // path is registered as a trigger. A workflow whose method is not in that list gets no
            // trigger, but its path is still known to the factory.
            const std::string method = loader->load(path)->method().toStdString();
            const auto &names = vek::workflow::restMethodNames;
            const auto found = std::find(names.begin(), names.end(), method);
            if (found != names.end())
                restTriggers[int(found - names.begin())] << path;
        }
        factory = std::make_unique<vek::workflow::WorkflowFactory>(
            &services, &blocks, loader, paths, QMap<QString, QString>(), restTriggers);
        manager = std::make_unique<vek::workflow::WorkflowManager>(factory.get(), QVariantMap());
        worker = std::make_unique<vek::rest::RestWorker>(manager.get());
        server = std::make_unique<vek::rest::RestServer>(worker.get());
        // EXPECT and not ASSERT, because a fatal assertion returns from the function, which a
        // constructor does not allow.
        EXPECT_TRUE(server->listenOnLoopback());
        settings = layout.settings(port.number());
        // Rotation is on by default here; the table of rotation cases turns it off before the
        // start so that its own call is the one rotation that runs.
        settings.nginxLogRotation = true;
        // Short periods, so that the cases below which expect up to ten logged tries still end
        // quickly.
        periods.pidWaitMs = 20;
        periods.stopWaitMs = 2000;
        periods.commandTimeoutMs = 10000;
        periods.rotationRetryMs = 10;
        periods.rotationCheckMs = 20;
    }

    // Stops the thread first, then kills what is left of the recorded groups, and last waits for
    // the executors, which must be gone before the manager they belong to is destroyed with the
    // members.
    ~NginxSupervisionTest() override
    {
        if (backend) {
            vek::test::runWithDeadline(
                "stopping the front end", [this] { backend->stopAndWait(); }, 60000);
            // A negative pid addresses the whole process group, so workers that outlived their
            // master are ended too. For a group that is already gone kill() just fails. A zero
            // must not get into this list: kill() would then signal the test's own group.
            for (qint64 group : groups)
                ::kill(pid_t(-group), SIGKILL);
        }
        EXPECT_TRUE(vek::test::waitUntil([this] { return manager->runningCount() == 0; }, 10000));
        // Objects released with deleteLater() are deleted here, while the manager and the server
        // still exist; without a running event loop nothing else would deliver these events.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Switches the fixture to HTTPS. Call it before start(), which hands settings to the back end.
    // The name "web" must be the same in the entry and in settings.certificateName, because the
    // certificate is looked up by it; an unknown name makes the thread fail, as the row
    // https_with_unknown_certificate shows.
    void addCertificate()
    {
        certificates = vek::test::TestCertificates::make(layout.tmp.mkdir(QStringLiteral("certs")));
        QVariantMap entry { { QStringLiteral("name"), QStringLiteral("web") },
            { QStringLiteral("cert"), certificates.certPath }, { QStringLiteral("key"), certificates.keyPath } };
        certManager.onConfig(
            QStringLiteral("/admin/config/certs"), { { QStringLiteral("certs"), QVariantList { entry } } });
        settings.httpsEnabled = true;
        settings.certificateName = QStringLiteral("web");
    }

    // Starts the thread and waits until nginx answers.
    void start(const QStringList &restricted = {})
    {
        // The periods and the restricted URLs are set between construction and start(), before the
        // new thread runs.
        backend = std::make_unique<RestBackend>(server.get(), manager.get(), &certManager, settings, &clock);
        backend->setPeriods(periods);
        backend->setRestrictedUrls(restricted);
        backend->start();
        // A finished thread ends the wait as well, so a front end that fails at once is reported
        // with its own message instead of a bare timeout.
        ASSERT_TRUE(vek::test::waitUntil([this] { return backend->frontendPid() != 0 || backend->isFinished(); }));
        ASSERT_FALSE(backend->isFinished()) << backend->exception()->message().toStdString();
        // Recorded before the first request, so that the destructor ends this nginx even if it
        // never answers. The pid of the master also serves as the id of its process group.
        groups << backend->frontendPid();
        // A pid shows that the process exists, not that it accepts connections. Any HTTP status
        // counts as an answer here, an error included.
        ASSERT_TRUE(vek::test::waitUntil([this] { return request("GET", "/").code > 0; }, WaitMs));
    }

    // curl on its own process while this thread's event loop serves the back end.
    Reply request(const char *method, const QString &path, bool authorised = true, const QByteArray &body = {})
    {
        const bool https = settings.httpsEnabled;
        QStringList arguments { QStringLiteral("-X"), QLatin1String(method),
            QStringLiteral("%1://127.0.0.1:%2%3").arg(https ? "https" : "http").arg(port.number()).arg(path) };
        if (authorised)
            arguments << QStringLiteral("-H") << QStringLiteral("apikey: good-key");
        // The certificate comes from the test's own authority, which curl does not know unless it
        // is named here.
        if (https)
            arguments << QStringLiteral("--cacert") << certificates.caPath;
        return vek::test::curlRequest(arguments, body, WaitMs);
    }

    // Repeats the whole request until the status matches, because a reload or restart takes effect
    // some time after the signal that asks for it.
    bool servedAgain(int code)
    {
        return vek::test::waitUntil([&] { return request("GET", "/admin/export").code == code; }, WaitMs);
    }

    NginxLayout layout;
    QSharedPointer<vek::workflow::WorkflowConfigurationLoader> loader;
    vek::workflow::BlockRegistry blocks;
    vek::workflow::EvaluationPool pool;
    vek::ServiceRegistry services;
    vek::rest::CertManager certManager;
    vek::test::TestCertificates certificates;
    vek::test::ManualClock clock;
    RecordingOutput *log = nullptr;
    std::unique_ptr<vek::workflow::WorkflowFactory> factory;
    std::unique_ptr<vek::workflow::WorkflowManager> manager;
    std::unique_ptr<vek::rest::RestWorker> worker;
    std::unique_ptr<vek::rest::RestServer> server;
    vek::test::LoopbackPort port; // nginx's, held also while it starts again
    RestBackend::Settings settings;
    RestBackend::Periods periods;
    // Declared after the server, manager, certificate manager and clock whose pointers it
    // receives, so it is destroyed before them.
    std::unique_ptr<RestBackend> backend;
    QList<qint64> groups; // every nginx group started, ended at the end whatever happened
};

// The fake block answers with its own type name, so the expected body shows that the request went
// through nginx, the back end and the workflow, and that the answer came back the same way. A
// known URL with a method that has no workflow is treated like an unknown URL.
TEST_F(NginxSupervisionTest, RequestReachesTheEmbeddedWorkflowAndAWrongMethodIs404)
{
    start();
    const Reply reply = request("GET", "/admin/export");
    EXPECT_EQ(reply.code, 200);
    EXPECT_EQ(reply.body, R"({"block":"ExportConfig"})");
    EXPECT_EQ(request("GET", "/admin/export", false).code, 403); // the session check of the workflow
    EXPECT_EQ(request("DELETE", "/admin/export").code, 404);
    EXPECT_EQ(request("GET", "/unknown/url").code, 404);
}

TEST_F(NginxSupervisionTest, RestrictedUrlAnswers500UntilTheRestrictionIsLifted)
{
    // The list does not name the refused URLs: with /status/coremode in it, it is /admin/export
    // that gets the 500.
    start({ QStringLiteral("/status/coremode") });
    const Reply refused = request("GET", "/admin/export");
    EXPECT_EQ(refused.code, 500);
    EXPECT_TRUE(refused.body.contains("restricted")) << refused.body.toStdString();

    emit backend->reloadConfigAndResetRestrictedUrl_signal();
    EXPECT_TRUE(servedAgain(200));
    // Other threads write these records, so the log is settled first; otherwise the absence of
    // 2912, the record of a refused reload, would prove little.
    ASSERT_TRUE(log->settle());
    EXPECT_TRUE(log->contains(2909));
    EXPECT_FALSE(log->contains(2912));
}

TEST_F(NginxSupervisionTest, HttpsWithTheTestAuthority)
{
    addCertificate();
    start();
    const Reply reply = request("GET", "/admin/export");
    EXPECT_EQ(reply.code, 200);
    EXPECT_EQ(reply.body, R"({"block":"ExportConfig"})");
}

// A field of a process's status file without its name, such as "PPid" or "Uid"; empty when there is none.
QByteArray statusField(qint64 pid, const QByteArray &name)
{
    // A process can end between the listing of /proc and this open; its fields then read as empty.
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray &line : status.readAll().split('\n')) {
        // The colon keeps a name from matching a longer one that starts with it. For "PPid", a
        // line of "PPid:", a tab and 12 gives "12". simplified() also turns the tabs between the
        // four numbers of "Uid" into single spaces, the form the worker check compares with.
        if (line.startsWith(name + ':'))
            return line.mid(name.size() + 1).simplified();
    }
    return {};
}

// Finds the direct children by reading the parent pid of each process in /proc, so the result is a
// snapshot. A process that vanishes meanwhile gives an empty field, which converts to 0 and does
// not match a real parent.
QList<qint64> childrenOf(qint64 parent)
{
    QList<qint64> children;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // /proc also holds directories that are no processes, such as "sys"; their names fail the
        // conversion and are skipped.
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (isPid && statusField(pid, "PPid").toLongLong() == parent)
            children << pid;
    }
    return children;
}

// The master reads the owner-only key before its workers drop to the REST user; the workers still reach
// what they use themselves: the Lua handlers, the temporary directory of request bodies and, after a
// rotation, the reopened log (NginxLogRotationTest).
TEST_F(NginxSupervisionTest, HttpsIsServedByUnprivilegedWorkers)
{
    addCertificate();
    // Written before the start so that the first configuration already has it. The option
    // client_body_in_file_only makes nginx put the request body into a file, and the handler then
    // opens that file by name. The answer is the file's length, so it is right only if a worker
    // could both write and read in the temporary directory.
    layout.tmp.writeFile(QStringLiteral("nginx/body.conf"), R"(location = /_body {
        client_body_in_file_only clean;
        content_by_lua_block {
            ngx.req.read_body()
            local file = io.open(ngx.req.get_body_file(), "rb")
            ngx.print(#file:read("*a"))
            file:close()
        }
    })");
    start();

    const Reply reply = request("GET", "/admin/export");
    EXPECT_EQ(reply.code, 200);
    EXPECT_EQ(reply.body.toStdString(), R"({"block":"ExportConfig"})");
    // Sent without a key, because this location answers from its own Lua code and does not reach
    // the workflow with its session check.
    const Reply body = request("POST", QStringLiteral("/_body"), false, QByteArray(100000, 'b'));
    EXPECT_EQ(body.code, 200);
    EXPECT_EQ(body.body.toStdString(), "100000");

    // The setting may hold a user and a group with a space between them, as nginx's user directive
    // takes them; the account is looked up by the first word.
    const passwd *account = ::getpwnam(settings.restUser.section(QLatin1Char(' '), 0, 0).toLocal8Bit().constData());
    ASSERT_TRUE(account) << "no account " << settings.restUser.toStdString();
    // nginx changes users only when it starts as root.
    const uint workerUid = ::geteuid() == 0 ? account->pw_uid : ::geteuid();
    // The master's children are the workers. An empty list would let the loop below pass without
    // checking anything, hence the assertion.
    const QList<qint64> workers = childrenOf(backend->frontendPid());
    ASSERT_FALSE(workers.isEmpty());
    for (qint64 worker : workers) {
        SCOPED_TRACE(worker);
        // Real, effective, saved and file-system user id.
        const QByteArray uid = QByteArray::number(workerUid);
        // For user id 1000 the expected text is "1000 1000 1000 1000". Checking all four matters,
        // since a process that kept root as its saved id could switch back to it.
        EXPECT_EQ(statusField(worker, "Uid").toStdString(), QList<QByteArray>(4, uid).join(' ').toStdString());
    }
    // The word struct is needed because the function stat() has the same name as the type.
    struct stat key
    {
    };
    ASSERT_EQ(::stat(QFile::encodeName(backend->keyFilePath()).constData(), &key), 0);
    EXPECT_EQ(key.st_uid, ::geteuid());
    // The mask drops the file type and keeps the permission bits together with set-user-id,
    // set-group-id and sticky, so that none of those may be set either.
    EXPECT_EQ(key.st_mode & 07777, 0600u);
}

// With the PID file gone the running nginx cannot be reached for a reload. The back end is
// expected to log 2907 ten times and 2908, end the old process group and start a new nginx, all
// without finishing its thread.
TEST_F(NginxSupervisionTest, ReloadWithoutPidFileRestartsNginx)
{
    start();
    const qint64 first = backend->frontendPid();
    ASSERT_TRUE(QFile::remove(backend->pidFilePath()));

    emit backend->reloadConfig_signal();

    // The pid can be 0 between the two processes, so a value that merely differs from the first is
    // not enough.
    ASSERT_TRUE(vek::test::waitUntil([&] { return backend->frontendPid() != 0 && backend->frontendPid() != first; }));
    // The second nginx has a group of its own, which the destructor has to know as well.
    groups << backend->frontendPid();
    EXPECT_TRUE(vek::test::waitUntil([&] { return processGroupGone(first); }));
    EXPECT_TRUE(servedAgain(200));
    ASSERT_TRUE(log->settle());
    EXPECT_EQ(log->recordsWithId(2907).size(), 10);
    EXPECT_TRUE(log->contains(2908));
    EXPECT_FALSE(backend->isFinished());
}

// nginx keeps its running configuration when it refuses a new one; the refusal must not pass unseen.
TEST_F(NginxSupervisionTest, RefusedReloadIsLoggedWithNginxsMessage)
{
    start();
    // Written after the start, so the running configuration is good and the reload is the first to
    // meet the unknown directive.
    layout.tmp.writeFile(QStringLiteral("nginx/broken.conf"), "no_such_directive on;\n");

    emit backend->reloadConfig_signal();

    ASSERT_TRUE(vek::test::waitUntil([&] { return log->contains(2912); }));
    const Log::log_info_ptr refused = log->find(2912);
    EXPECT_TRUE(RecordingOutput::field(*refused, "error").contains("no_such_directive"))
        << RecordingOutput::field(*refused, "error").toStdString();
    // The old configuration must still serve requests after the refusal.
    EXPECT_EQ(request("GET", "/admin/export").code, 200);
    EXPECT_FALSE(backend->isFinished());
}

TEST_F(NginxSupervisionTest, StopLeavesNoNginxAndNoTlsFiles)
{
    addCertificate();
    start();
    // Taken before the stop, because the group has to be checked once the front end no longer
    // runs.
    const qint64 group = backend->frontendPid();
    // Makes sure the key file was there at all; otherwise its absence after the stop would show
    // nothing.
    ASSERT_TRUE(QFile::exists(backend->keyFilePath()));

    vek::test::runWithDeadline(
        "stopping the front end", [this] { backend->stopAndWait(); }, 60000);

    EXPECT_TRUE(processGroupGone(group));
    EXPECT_FALSE(QFile::exists(backend->keyFilePath()));
    EXPECT_FALSE(QFile::exists(backend->certificateFilePath()));
    // A stop that was asked for is not a failure, unlike the ends in NginxKilledFromOutside.
    EXPECT_EQ(backend->exception(), nullptr);
    ASSERT_TRUE(log->settle());
    EXPECT_TRUE(log->contains(2302));
    EXPECT_FALSE(log->contains(903)) << "nginx ended on the quit command";
}

// One way of ending nginx from outside, with the exit code that the thread's failure message must
// then carry.
struct KillRow
{
    const char *name;
    int signal;
    int exitCode;
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name in its
// messages; without it a row would appear as raw bytes.
void PrintTo(const KillRow &row, std::ostream *out)
{
    *out << row.name;
}

class NginxKilledFromOutside : public NginxSupervisionTest, public ::testing::WithParamInterface<KillRow>
{
};

// Any end of nginx not asked for fails the thread, a clean exit included, and leaves no worker behind.
TEST_P(NginxKilledFromOutside, FailsTheThreadAndEndsTheGroup)
{
    // HTTPS is used so that the removal of the key file can be checked after a failure too.
    addCertificate();
    start();
    const qint64 group = backend->frontendPid();
    // The positive pid reaches the master alone. Its workers get no signal from the test, so the
    // last check of the group depends on the back end's own cleaning up.
    ASSERT_EQ(::kill(pid_t(group), GetParam().signal), 0);

    ASSERT_TRUE(vek::test::waitUntil([&] { return backend->isFinished(); }));
    ASSERT_TRUE(backend->exception());
    EXPECT_EQ(backend->exception()->message(),
        QStringLiteral("REST frontend stopped, exitCode: '%1'").arg(GetParam().exitCode));
    EXPECT_TRUE(vek::test::waitUntil([&] { return processGroupGone(group); }, 5000));
    EXPECT_FALSE(QFile::exists(backend->keyFilePath()));
}

// On SIGTERM nginx shuts itself down and exits with 0, which still counts as a failure. SIGKILL
// cannot be caught, and the number of the signal is then expected as the exit code.
const KillRow KillRows[] = {
    { "terminated_exits_cleanly", SIGTERM, 0 },
    { "killed", SIGKILL, SIGKILL },
};

// The row's name becomes part of the test's name, so it must be unique within the table and
// consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, NginxKilledFromOutside, ::testing::ValuesIn(KillRows),
    [](const ::testing::TestParamInfo<KillRow> &info) { return std::string(info.param.name); });

struct StartFailureRow
{
    const char *name;
    // Runs before the back end is created, so it may change both the settings and the files that
    // the start depends on.
    std::function<void(NginxSupervisionTest &)> arrange;
    const char *message; // the start of the thread's failure
};

void PrintTo(const StartFailureRow &row, std::ostream *out)
{
    *out << row.name;
}

class NginxStartFailure : public NginxSupervisionTest, public ::testing::WithParamInterface<StartFailureRow>
{
};

// Does not go through start(), which asserts that the thread keeps running; here the thread has to
// finish with an exception and leave no pid behind.
TEST_P(NginxStartFailure, FailsTheThreadWithTheReason)
{
    GetParam().arrange(*this);
    backend = std::make_unique<RestBackend>(server.get(), manager.get(), &certManager, settings, &clock);
    backend->setPeriods(periods);
    backend->start();

    ASSERT_TRUE(vek::test::waitUntil([this] { return backend->isFinished(); }));
    ASSERT_TRUE(backend->exception());
    EXPECT_TRUE(backend->exception()->message().startsWith(QLatin1String(GetParam().message)))
        << backend->exception()->message().toStdString();
    EXPECT_EQ(backend->frontendPid(), 0);
}

// The messages are compared as prefixes, so the first row leaves open the reason that follows the
// colon.
const StartFailureRow StartFailureRows[] = {
    { "no_nginx_program",
        [](NginxSupervisionTest &t) { QFile::remove(t.layout.nginxDirectory + QStringLiteral("/nginx")); },
        "Can not start REST frontend: " },
    { "https_with_unknown_certificate",
        [](NginxSupervisionTest &t) {
            // No certificate has been configured in this case, so no name could be found.
            t.settings.httpsEnabled = true;
            t.settings.certificateName = QStringLiteral("nowhere");
        },
        "Invalid certificate name 'nowhere'" },
};

INSTANTIATE_TEST_SUITE_P(Table, NginxStartFailure, ::testing::ValuesIn(StartFailureRows),
    [](const ::testing::TestParamInfo<StartFailureRow> &info) { return std::string(info.param.name); });

// Log rotation.

int runGzip(const QStringList &arguments, QByteArray *output = nullptr)
{
    // Returns gzip's exit code, or -1 when it could not be started or did not finish in time, so a
    // missing program cannot pass for success. The callers use -t to check an archive and -dc to
    // unpack it to standard output.
    QProcess gzip;
    gzip.start(QStringLiteral("/usr/bin/gzip"), arguments);
    if (!gzip.waitForFinished(WaitMs))
        return -1;
    if (output)
        *output = gzip.readAllStandardOutput();
    return gzip.exitCode();
}

class NginxLogRotationTest : public NginxSupervisionTest
{
public:
    // This and lineBefore are filled by the arrange step of failed_reopen_rolls_back and read
    // again by its check step.
    QByteArray pidFileContent;
    QByteArray lineBefore;
    QString logDirectory() const { return QFileInfo(layout.logFile).absolutePath(); }
    QStringList logFiles() const { return QDir(logDirectory()).entryList(QDir::Files, QDir::Name); }
    QByteArray logContent() const { return layout.tmp.readFile(QStringLiteral("logs/nginx.log")); }

    // Starts nginx and has it write a line to its log.
    void startWithLogLine()
    {
        start();
        // The line comes from the request that start() makes. It is waited for because nginx may
        // write it only after the answer has been sent.
        ASSERT_TRUE(vek::test::waitUntil([this] { return !logContent().isEmpty(); }));
    }

    // Runs the slot in the thread that the backend object lives in and returns once it has
    // finished. Qt deadlocks on such a call when the caller is in that same thread. The slot is
    // looked up by its name as text, so renaming it breaks this call at run time and not at
    // compile time.
    void rotate()
    {
        vek::test::runWithDeadline(
            "rotating",
            [this] { QMetaObject::invokeMethod(backend.get(), "rotateNginxLog_slot", Qt::BlockingQueuedConnection); },
            60000);
    }
};

TEST_F(NginxLogRotationTest, AtLocalMidnightTheLogIsArchivedAndNginxWritesANewOne)
{
    startWithLogLine();
    const QByteArray before = logContent();

    // Moves the clock from noon on the 15th to noon on the 16th, past one midnight. The archive is
    // named after the day of the rotation, 20240116, although its lines were written on the 15th.
    clock.advanceMs(24 * 3600 * 1000);

    // 3854 is the outcome of a failed compression. Accepting it here ends the wait at once and
    // leaves it to the checks below to show what is wrong.
    ASSERT_TRUE(vek::test::waitUntil([this] { return log->contains(3855) || log->contains(3854); }));
    const QString archive = layout.logFile + QStringLiteral("-20240116.gz");
    // The exact listing also shows that no uncompressed or partial file stays behind.
    EXPECT_EQ(logFiles(), (QStringList { QStringLiteral("nginx.log"), QStringLiteral("nginx.log-20240116.gz") }));
    EXPECT_EQ(runGzip({ QStringLiteral("-t"), archive }), 0);
    QByteArray unpacked;
    EXPECT_EQ(runGzip({ QStringLiteral("-dc"), archive }, &unpacked), 0);
    // Only the beginning is compared, since nginx may have added lines between the reading and the
    // rotation.
    EXPECT_TRUE(unpacked.startsWith(before));

    // The status does not matter; the request is made for the log line, which must appear in the
    // new file and not in the one moved away.
    request("GET", "/after/rotation");
    EXPECT_TRUE(vek::test::waitUntil([this] { return logContent().contains("/after/rotation"); }));
    EXPECT_TRUE(log->contains(3853));
    EXPECT_FALSE(log->contains(3857));
}

// A case of the rotation: arrange runs while nginx is already up and has logged a line, check runs
// after the outcome record has appeared.
struct RotationRow
{
    const char *name;
    std::function<void(NginxLogRotationTest &)> arrange;
    quint64 outcome; // the log record that ends the rotation
    std::function<void(NginxLogRotationTest &)> check;
};

void PrintTo(const RotationRow &row, std::ostream *out)
{
    *out << row.name;
}

class NginxLogRotation : public NginxLogRotationTest, public ::testing::WithParamInterface<RotationRow>
{
};

TEST_P(NginxLogRotation, EndsAsExpected)
{
    const RotationRow &row = GetParam();
    // Has to come before the start, so that no rotation by the clock mixes its records with those
    // of the call below.
    settings.nginxLogRotation = false;
    startWithLogLine();
    row.arrange(*this);

    rotate();

    // The record is waited for even though rotate() blocks, because the end of the slot need not
    // be the end of the rotation.
    ASSERT_TRUE(vek::test::waitUntil([&] { return log->contains(row.outcome); }));
    row.check(*this);
    EXPECT_FALSE(backend->isFinished());
}

// The archives of the day, by name.
QStringList archivesOf(const NginxLogRotationTest &test, const QString &pattern)
{
    // Anchored so that the whole file name must match. The pattern "nginx\.log-.*" finds
    // nginx.log-20240115.gz but neither nginx.log itself nor a name with something in front.
    const QRegularExpression expression(QRegularExpression::anchoredPattern(pattern));
    QStringList found;
    for (const QString &name : QDir(QFileInfo(test.layout.logFile).absolutePath()).entryList(QDir::Files))
        if (expression.match(name).hasMatch())
            found << name;
    return found;
}

// The date of the fixture's clock, which the table cases do not move.
const QString Day = QStringLiteral("20240115");

const RotationRow RotationRows[] = {
    { "missing_log", [](NginxLogRotationTest &t) { QFile::remove(t.layout.logFile); }, 3858,
        [](NginxLogRotationTest &t) {
            EXPECT_TRUE(archivesOf(t, QStringLiteral("nginx\\.log-.*")).isEmpty());
            EXPECT_FALSE(t.log->contains(3853));
        } },
    { "missing_pid_file", [](NginxLogRotationTest &t) { QFile::remove(t.backend->pidFilePath()); }, 3844,
        [](NginxLogRotationTest &t) {
            // Five 3843 records are expected besides the outcome 3844. The log must still be under
            // its own name, with its content.
            EXPECT_EQ(t.log->recordsWithId(3843).size(), 5);
            EXPECT_TRUE(archivesOf(t, QStringLiteral("nginx\\.log-.*")).isEmpty());
            EXPECT_FALSE(t.logContent().isEmpty());
        } },
    { "taken_name_gets_a_random_suffix",
        [](NginxLogRotationTest &t) { t.layout.tmp.writeFile(QStringLiteral("logs/nginx.log-20240115.log"), "older"); },
        3855,
        [](NginxLogRotationTest &t) {
            // The taken name is that of the uncompressed file, yet the archive gets the suffix as
            // well: a dash and one to three digits, as in nginx.log-20240115-57.gz.
            const QStringList archives = archivesOf(t, QStringLiteral("nginx\\.log-%1-\\d{1,3}\\.gz").arg(Day));
            ASSERT_EQ(archives.size(), 1);
            EXPECT_EQ(
                runGzip({ QStringLiteral("-t"), t.layout.tmp.filePath(QStringLiteral("logs/") + archives[0]) }), 0);
            EXPECT_EQ(t.layout.tmp.readFile(QStringLiteral("logs/nginx.log-20240115.log")), "older");
        } },
    { "thirty_archives_kept",
        [](NginxLogRotationTest &t) {
            // Makes 31 archives, nginx.log-20230101.gz to nginx.log-20230131.gz; the padding to
            // two digits keeps the order of names equal to the order of days.
            for (int day = 1; day <= 31; ++day) {
                const QString path = t.layout.tmp.writeFile(
                    QStringLiteral("logs/nginx.log-202301%1.gz").arg(day, 2, 10, QLatin1Char('0')), "x");
                QFile file(path);
                // Qt changes a file's time only while the file is open.
                file.open(QIODevice::ReadWrite);
                // Gives the file the age its name states; otherwise all 31 would look as if they
                // had just been made.
                file.setFileTime(QDateTime(QDate(2023, 1, day), QTime(0, 0)), QFileDevice::FileModificationTime);
            }
            // Older than the others by name, but with another prefix, so the deletion must pass it
            // by.
            t.layout.tmp.writeFile(QStringLiteral("logs/other.log-20220101.gz"), "not ours");
        },
        3857,
        [](NginxLogRotationTest &t) {
            const QStringList archives = archivesOf(t, QStringLiteral("nginx\\.log-.*\\.gz"));
            EXPECT_EQ(archives.size(), 30);
            EXPECT_FALSE(archives.contains(QStringLiteral("nginx.log-20230101.gz")));
            EXPECT_FALSE(archives.contains(QStringLiteral("nginx.log-20230102.gz")));
            EXPECT_TRUE(archives.contains(QStringLiteral("nginx.log-20240115.gz")));
            EXPECT_TRUE(QFile::exists(t.layout.tmp.filePath(QStringLiteral("logs/other.log-20220101.gz"))));
            // The 31 prepared archives and the new one make 32; with 30 kept, the two oldest go.
            EXPECT_EQ(RecordingOutput::field(*t.log->find(3857), "deleted files"), QStringLiteral("2"));
        } },
    { "failed_compression_keeps_the_rotated_log",
        [](NginxLogRotationTest &t) { t.layout.tmp.mkdir(QStringLiteral("logs/nginx.log-20240115.gz.part")); }, 3854,
        [](NginxLogRotationTest &t) {
            // A directory stands where the partial archive would be written, so the compression
            // fails. The renamed log then holds the only copy of the old lines and has to stay.
            EXPECT_FALSE(t.layout.tmp.readFile(QStringLiteral("logs/nginx.log-20240115.log")).isEmpty());
            EXPECT_FALSE(QFile::exists(t.layout.tmp.filePath(QStringLiteral("logs/nginx.log-20240115.gz"))));
            EXPECT_FALSE(t.log->contains(3855));
        } },
    // nginx refuses to reopen when its PID file holds no number; the log goes back where it was.
    { "failed_reopen_rolls_back",
        [](NginxLogRotationTest &t) {
            t.pidFileContent = t.layout.tmp.readFile(QStringLiteral("pid/xvek-nginx.pid"));
            t.lineBefore = t.logContent();
            t.layout.tmp.writeFile(QStringLiteral("pid/xvek-nginx.pid"), "not a number\n");
        },
        3850,
        [](NginxLogRotationTest &t) {
            EXPECT_EQ(t.log->recordsWithId(3849).size(), 10);
            // No request is made after the line was saved, so the restored log must match it
            // exactly.
            EXPECT_EQ(t.logContent(), t.lineBefore);
            EXPECT_TRUE(archivesOf(t, QStringLiteral("nginx\\.log-.*")).isEmpty());
            EXPECT_FALSE(t.log->contains(3852));
            // Puts the real number back before the fixture stops nginx, since nginx's own signal
            // commands read it from this file.
            t.layout.tmp.writeFile(QStringLiteral("pid/xvek-nginx.pid"), t.pidFileContent);
        } },
};

INSTANTIATE_TEST_SUITE_P(Table, NginxLogRotation, ::testing::ValuesIn(RotationRows),
    [](const ::testing::TestParamInfo<RotationRow> &info) { return std::string(info.param.name); });

} // namespace
