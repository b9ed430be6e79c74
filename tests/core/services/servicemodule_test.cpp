#include "core/services/servicemodule.h"

#include "common/base/eventloopthread.h"
#include "fakes/recordingoutput.h"
#include "support/waituntil.h"

#include <QCoreApplication>
#include <QMetaMethod>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

namespace {

using vek::ServiceModule;
using vek::test::RecordingOutput;
using vek::test::waitUntil;

// Exit code of an application loop that nothing quit before the deadline.
constexpr int NotQuit = 99;

// Runs the application's event loop until something quits it, or the deadline passes.
int runApplication(int deadlineMs = 10000)
{
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, [] { QCoreApplication::exit(NotQuit); });
    deadline.start(deadlineMs);
    return QCoreApplication::exec();
}

// Returns from run() at once. Notes whether a receiver of `finished` was connected only once the thread
// had been started: such a receiver can miss the end.
class InstantThread : public QThread
{
public:
    bool finishedWatchedLate() const { return m_finishedWatchedLate; }

protected:
    void run() override { }

    void connectNotify(const QMetaMethod &signal) override
    {
        if (signal == QMetaMethod::fromSignal(&QThread::finished) && (isRunning() || isFinished()))
            m_finishedWatchedLate = true;
    }

private:
    std::atomic<bool> m_finishedWatchedLate { false };
};

// An event-loop service thread that counts its starts.
class LoopThread : public vek::EventLoopThread
{
public:
    LoopThread()
    {
        connect(
            this, &QThread::started, this, [this] { ++starts; }, Qt::DirectConnection);
    }
    // Its wait marks the thread's end for ThreadSanitizer, which cannot see QThread's own wait.
    ~LoopThread() override { stopAndWait(); }

    std::atomic<int> starts { 0 };
};

class ServiceModuleTest : public ::testing::Test
{
protected:
    ServiceModuleTest()
    {
        log = RecordingOutput::install(Log::Info);
        module.setName(QStringLiteral("tarvex-core"));
    }

    ~ServiceModuleTest() override
    {
        // Quits queued by threads that ended after the loop: they must not end a later test's loop.
        QCoreApplication::processEvents();
    }

    RecordingOutput *log = nullptr;
    ServiceModule module;
};

// One row per start path: how a thread gets into its list, and how the list is started.
struct StartPath
{
    const char *name;
    std::function<void(ServiceModule &, QThread *)> add;
    std::function<void(ServiceModule &)> start;
    quint64 msgid;
    QString message;
};

const StartPath startPaths[] = {
    { "normal", [](ServiceModule &m, QThread *t) { m.setThreads(m.threads() << t); },
        [](ServiceModule &m) { m.start(); }, 158, "Starting module" },
    { "firstInit", [](ServiceModule &m, QThread *t) { m.addFirstInitThread(t); },
        [](ServiceModule &m) { m.startFirstInit(); }, 4078, "Starting first init module" },
    { "noDb", [](ServiceModule &m, QThread *t) { m.addNoDbThread(t); }, [](ServiceModule &m) { m.startNoDb(); }, 4457,
        "Starting no-DB init module" },
};

TEST_F(ServiceModuleTest, AThreadThatFinishesQuitsTheApplication)
{
    for (const StartPath &path : startPaths) {
        SCOPED_TRACE(path.name);
        ServiceModule module;
        LoopThread thread;
        path.add(module, &thread);
        path.start(module);
        ASSERT_TRUE(waitUntil([&] { return thread.isRunning(); }));

        thread.quit();

        EXPECT_EQ(runApplication(), 0);
    }
}

TEST_F(ServiceModuleTest, AThreadThatEndsAtOnceQuitsTheApplication)
{
    for (const StartPath &path : startPaths) {
        SCOPED_TRACE(path.name);
        ServiceModule module;
        InstantThread thread;
        path.add(module, &thread);

        path.start(module);

        EXPECT_EQ(runApplication(), 0);
        EXPECT_FALSE(thread.finishedWatchedLate());
        thread.wait();
    }
}

TEST_F(ServiceModuleTest, EachStartLogsItsLineWithTheModuleName)
{
    for (const StartPath &path : startPaths) {
        SCOPED_TRACE(path.name);
        log->clear();

        path.start(module);

        ASSERT_TRUE(log->settle());
        ASSERT_EQ(log->count(), 1);
        const Log::log_info_ptr record = log->records().first();
        EXPECT_EQ(record->msgid, path.msgid);
        EXPECT_EQ(record->message, path.message);
        EXPECT_EQ(record->category, "common.base");
        EXPECT_EQ(record->level, Log::Info);
        EXPECT_EQ(record->params, (Log::LogParams { { "name", "tarvex-core" } }));
    }
}

TEST_F(ServiceModuleTest, AnEmptyListStartsNothing)
{
    LoopThread noDbThread;
    module.addNoDbThread(&noDbThread);

    module.start();
    module.startFirstInit();

    ASSERT_TRUE(log->settle());
    EXPECT_TRUE(log->contains(158));
    EXPECT_TRUE(log->contains(4078));
    EXPECT_FALSE(noDbThread.isRunning() || noDbThread.isFinished());
    EXPECT_EQ(noDbThread.starts, 0);
}

TEST_F(ServiceModuleTest, QuittingTheApplicationQuitsEveryAddedThread)
{
    LoopThread firstInit;
    LoopThread noDb;
    LoopThread both;
    module.addFirstInitThread(&firstInit);
    module.addFirstInitThread(&both);
    module.addNoDbThread(&noDb);
    module.addNoDbThread(&both);
    module.startFirstInit();
    module.startNoDb();
    ASSERT_TRUE(waitUntil([&] { return firstInit.isRunning() && noDb.isRunning() && both.isRunning(); }));

    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    ASSERT_EQ(runApplication(), 0);

    EXPECT_TRUE(waitUntil([&] { return firstInit.isFinished() && noDb.isFinished() && both.isFinished(); }));
}

TEST_F(ServiceModuleTest, TheSameThreadAddedTwiceStartsOnceAndQuitsWithTheApplication)
{
    LoopThread thread;
    module.addFirstInitThread(&thread);
    module.addFirstInitThread(&thread);
    EXPECT_EQ(module.firstInitThreads(), (QList<QThread *> { &thread, &thread }));

    module.startFirstInit();
    ASSERT_TRUE(waitUntil([&] { return thread.starts == 1; }));

    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    ASSERT_EQ(runApplication(), 0);
    EXPECT_TRUE(waitUntil([&] { return thread.isFinished(); }));
    EXPECT_EQ(thread.starts, 1);
}

} // namespace
