// The whole core started end to end by the test host: every service with the fake modules, the front end
// running a real nginx with the test's Lua handlers, a request answered by an embedded workflow, and the
// application's quit leaving no thread and no nginx behind (the sanitizer's leak check runs at exit).
#include "../../common/rest/backend/nginxfixture.h"

#include "common/base/globalasset.h"
#include "core/services/core.h"

#include "fakes/fakeconfigblocks.h"
#include "fakes/fakedbpg.h"
#include "fakes/fakemodule.h"
#include "fakes/recordingoutput.h"
#include "support/corehost.h"
#include "support/waituntil.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using vek::GlobalAsset;
using vek::core::Core;
using vek::test::CoreTestHost;
using vek::test::HttpReply;
using vek::test::NginxLayout;

constexpr int WaitMs = 30000;
constexpr int RunDeadlineMs = 120000;
constexpr int QuitDeadlineMs = 60000;

const QString ExportWorkflow = QStringLiteral(":/workflows/export_config.workflow");
const QString ExportAnswer = QStringLiteral(R"({"block":"ExportConfig"})");

// Ends the test program with a message when the main thread has not got through `what` in time: a quit
// that hangs would otherwise hold the whole run, and the work cannot move to another thread.
class Watchdog
{
public:
    Watchdog(const char *what, int timeoutMs)
        : m_thread([this, what, timeoutMs] {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_done.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_finished; })) {
                std::fprintf(stderr, "FAILED: %s did not end within %d ms\n", what, timeoutMs);
                std::fflush(stderr);
                std::_Exit(1);
            }
        })
    {
    }
    ~Watchdog()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_finished = true;
        }
        m_done.notify_one();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    std::thread m_thread;
};

// The process's threads as the kernel lists them, by name: what a QThread::isFinished cannot show (a
// thread of a service nobody asked about, or one still running past its finished signal).
QStringList processThreads()
{
    QStringList names;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly))
            names << QString::fromUtf8(comm.readAll().trimmed());
    }
    return names;
}

qint64 pidFromFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return file.readLine().trimmed().toLongLong();
}

QByteArray embeddedDefinition(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class CoreEndToEndTest : public ::testing::Test
{
protected:
    CoreEndToEndTest()
    {
        log = vek::test::RecordingOutput::install(Log::Info);
        // The fake modules stand for modules outside the system, whose threads live as long as the process.
        vek::test::FakeDbpg::instance();
        vek::test::FakeModule::instance();
        threadsBefore = processThreads();
    }

    // withDatabase: the host has started its PostgreSQL service, as a host with a configured database does.
    void makeHost(bool withDatabase)
    {
        CoreTestHost::Options options;
        options.startPostgres = withDatabase;
        options.realFrontend = true;
        // The embedded export workflow and an allow-listed URL of the start without a database.
        options.workflows.insert(ExportWorkflow, embeddedDefinition(ExportWorkflow));
        EXPECT_FALSE(options.workflows.value(ExportWorkflow).isEmpty()) << "not built in";
        options.workflows.insert(QStringLiteral(":/workflows/test_coremode.workflow"),
            R"({"triggers": {"rest": {"method": "GET", "url": "/status/coremode", "restricted": false}},
                "blocks": {"start": {"type": "RestResponse", "transition": {},
                    "options": {"response.code": 200, "response.body": {"mode": "set-up"}}}}})");
        vek::test::registerFakeConfigBlocks(options.blocks);
        // The installation names nginx's prefix and program directory as a host's configuration would.
        options.config = { { QStringLiteral("internal/nginxprefix"), layout.prefix + QLatin1Char('/') },
            { QStringLiteral("internal/nginxlibrarypath"), layout.nginxDirectory } };
        options.adjustRestSettings = [this](vek::rest::RestBackend::Settings &settings) {
            settings.restPort = port.number(); // a held port instead of the configured one
            settings.packageName = QStringLiteral("xvek");
            settings.pidDirectory = layout.pidDirectory; // where the fixture's guard looks
            settings.nginxLogFile = layout.logFile;
        };
        host = std::make_unique<CoreTestHost>(layout.tmp.mkdir(QStringLiteral("host")), options);
    }

    ~CoreEndToEndTest() override
    {
        if (host) {
            const Watchdog watchdog("tearing the host down", QuitDeadlineMs);
            host.reset();
        }
    }

    HttpReply get(const QString &path)
    {
        return vek::test::curlRequest({ QStringLiteral("-H"), QStringLiteral("apikey: good-key"),
                                          QStringLiteral("http://127.0.0.1:%1%2").arg(port.number()).arg(path) },
            {}, WaitMs);
    }

    // Waits until the core's normal start has gone through its last step, within the run's deadline: on a
    // loaded machine the start (the default administrator's password hash alone takes seconds under the
    // sanitizers) may outlast the deadline of nginx's answer, which is counted from here.
    ::testing::AssertionResult startDone()
    {
        vek::test::waitUntil([this] { return host->normalStartDone() || !running; }, RunDeadlineMs);
        if (host->normalStartDone())
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the normal start did not end\n" << problems();
    }

    // Waits until nginx answers the path with the code; the front end's thread must not have ended. The
    // reply that had the code is left in served.
    ::testing::AssertionResult answers(const QString &path, int code, HttpReply *served = nullptr)
    {
        HttpReply last;
        const bool answered = vek::test::waitUntil(
            [&] {
                last = get(path);
                return last.code == code || host->restBackend().isFinished();
            },
            WaitMs);
        if (answered && last.code == code) {
            if (served)
                *served = last;
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << path.toStdString() << " answered " << last.code << ", not " << code
                                             << " " << last.failure.toStdString() << "\n"
                                             << problems();
    }

    // Runs the application's event loop once, from the start slot to the quit, as a host does: the client
    // talks to nginx from a thread of its own meanwhile, and the application quits once it is through. Every
    // return from the event loop is a quit to Qt (aboutToQuit), so the steps cannot be split over several
    // runs. The quit and the host's teardown have a deadline too; afterwards no thread of the run is left
    // and the nginx whose PID file the front end wrote, master and workers, is gone.
    void runUntilQuit(const std::function<void(Core &)> &start, const std::function<void()> &client)
    {
        std::atomic<bool> clientDone { false };
        std::unique_ptr<QThread> clientThread(QThread::create([&] {
            client();
            clientDone = true;
        }));
        qint64 nginx = 0;
        {
            const Watchdog watchdog("the run and the application's quit", RunDeadlineMs + QuitDeadlineMs);
            running = true;
            clientThread->start();
            EXPECT_EQ(host->run(
                          start,
                          [&] {
                              if (nginx == 0)
                                  nginx = pidFromFile(host->restBackend().pidFilePath());
                              return clientDone.load();
                          },
                          RunDeadlineMs),
                0)
                << problems();
            running = false;
            clientThread->wait(); // its own waits have deadlines
            EXPECT_TRUE(host->normalStartDone());
            ASSERT_GT(nginx, 0) << "no PID file " << host->restBackend().pidFilePath().toStdString();
            host.reset();
        }
        clientThread.reset();
        EXPECT_FALSE(QFile::exists(QStringLiteral("/proc/%1").arg(nginx))) << "nginx " << nginx << " still runs";
        EXPECT_TRUE(vek::test::processGroupGone(nginx)) << "a worker of nginx " << nginx << " still runs";
        QStringList left;
        EXPECT_TRUE(vek::test::waitUntil(
            [&] {
                left = processThreads();
                return left.size() <= threadsBefore.size();
            },
            WaitMs))
            << "threads before: " << threadsBefore.join(QLatin1Char(',')).toStdString()
            << "; after: " << left.join(QLatin1Char(',')).toStdString();
    }

    // What went wrong, for a failure's message: the warnings and errors logged, and the front end's failure.
    std::string problems()
    {
        log->settle();
        QStringList lines;
        for (const Log::log_info_ptr &record : log->records()) {
            if (record->level >= Log::Warning)
                lines << QStringLiteral("%1 %2 %3")
                             .arg(record->msgid)
                             .arg(record->message, vek::test::RecordingOutput::fieldsText(*record));
        }
        if (host && host->restBackend().isFinished()) {
            const auto *failure = host->restBackend().exception();
            lines << QStringLiteral("the front end ended: ")
                    + (failure ? failure->message() : QStringLiteral("no failure"));
        }
        QFile nginxLog(layout.prefix + QStringLiteral("/error.log"));
        if (nginxLog.open(QIODevice::ReadOnly))
            lines << QStringLiteral("nginx: ") + QString::fromUtf8(nginxLog.readAll().right(2000));
        return lines.join(QLatin1Char('\n')).toStdString();
    }

    vek::test::RecordingOutput *log = nullptr;
    NginxLayout layout;
    vek::test::LoopbackPort port; // nginx's
    QStringList threadsBefore;
    std::unique_ptr<CoreTestHost> host;
    std::atomic<bool> running { false }; // the application's event loop runs the core
};

TEST_F(CoreEndToEndTest, NormalStartAnswersThroughNginxWithAnEmbeddedWorkflowThenQuitsClean)
{
    makeHost(true);
    runUntilQuit([](Core &core) { core.initMigrationMode_slot(false); },
        [this] {
            ASSERT_TRUE(startDone());
            ASSERT_TRUE(answers(QStringLiteral("/admin/export"), 200));
            EXPECT_EQ(host->globalAsset().serviceState(), 0);
            EXPECT_EQ(QString::fromUtf8(get(QStringLiteral("/admin/export")).body), ExportAnswer);
        });
}

TEST_F(CoreEndToEndTest, WithoutDatabaseOnlyTheAllowListIsServedUntilTheModulesAreUp)
{
    makeHost(false);
    runUntilQuit([](Core &core) { core.initNoDBMode_slot(); },
        [this] {
            ASSERT_TRUE(answers(QStringLiteral("/status/coremode"), 200));
            EXPECT_EQ(host->globalAsset().serviceState(), 2);
            const HttpReply refused = get(QStringLiteral("/admin/export"));
            EXPECT_EQ(refused.code, 500);
            EXPECT_TRUE(refused.body.contains("restricted")) << refused.body.toStdString();

            // The database settings saved: the core starts its PostgreSQL service, finds nothing to migrate
            // and goes on with the normal start, whose end lifts the restriction.
            GlobalAsset *globalAsset = &host->globalAsset();
            QMetaObject::invokeMethod(
                globalAsset, [globalAsset] { emit globalAsset->savePgConfigurationDone_signal(true); },
                Qt::QueuedConnection);
            ASSERT_TRUE(startDone());
            // nginx reloads with the restriction lifted, and its old workers take new connections until they
            // have drained: the body is that of the reply that was served.
            HttpReply served;
            ASSERT_TRUE(answers(QStringLiteral("/admin/export"), 200, &served));
            EXPECT_EQ(host->globalAsset().serviceState(), 0);
            EXPECT_EQ(QString::fromUtf8(served.body), ExportAnswer);
        });
}

} // namespace
