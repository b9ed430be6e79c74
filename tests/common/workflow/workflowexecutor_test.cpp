#include "common/workflow/baseworkflow.h"
#include "common/workflow/executorpool.h"
#include "common/workflow/workflowcontext.h"
#include "common/workflow/workflowexecutor.h"
#include "common/workflow/workflowfactory.h"
#include "common/workflow/workflowlog.h"
#include "common/workflow/workflowmanager.h"

#include "fakes/fakeblocks.h"
#include "fakes/memoryworkflowloader.h"
#include "support/gate.h"
#include "support/waituntil.h"

#include <QAbstractEventDispatcher>
#include <QEventLoop>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace {

using vek::test::Gate;
using vek::test::MemoryWorkflowLoader;
using vek::workflow::BaseWorkflow;
using vek::workflow::WorkflowContext;
using vek::workflow::WorkflowExecutor;

std::atomic<int> liveWorkflows { 0 };

// Counts itself, so a test sees whether the executor deleted it.
class TrackedWorkflow : public BaseWorkflow
{
public:
    TrackedWorkflow(const QString &path, WorkflowContext *context)
        : BaseWorkflow(path, context)
    {
        ++liveWorkflows;
    }
    ~TrackedWorkflow() override { --liveWorkflows; }
};

// Picks its workflow in prepare() and then gives up, as a stop that comes after the choice does.
class ChoosingExecutor : public WorkflowExecutor
{
public:
    explicit ChoosingExecutor(WorkflowContext *context)
        : WorkflowExecutor(context, nullptr, false)
    {
    }

protected:
    bool prepare() override
    {
        m_workflow = new TrackedWorkflow(QStringLiteral("run.workflow"), m_context);
        return false;
    }
};

// What the runs on pooled threads saw, for the test's thread.
struct PoolRuns
{
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::thread::id> threads;
    int waiting = 0; // runs in prepare() waiting for their stop
    QStringList mismatches; // runs that did not see themselves as their thread
};

// Names itself, records its thread and then runs a workflow that completes, runs one that throws, or
// waits in prepare() until it is asked to stop.
class PooledExecutor : public WorkflowExecutor
{
public:
    enum class Kind { Completes, Throws, WaitsForStop };

    PooledExecutor(WorkflowContext *context, Kind kind, int number, PoolRuns *runs)
        : WorkflowExecutor(context, nullptr, false)
        , m_kind(kind)
        , m_number(number)
        , m_runs(runs)
    {
    }

protected:
    bool prepare() override
    {
        setObjectName(QStringLiteral("WF-pool-%1").arg(m_number));
        {
            std::lock_guard locker(m_runs->mutex);
            m_runs->threads.insert(std::this_thread::get_id());
            if (QThread::currentThread()->objectName() != objectName()
                || vek::workflow::currentWorkflowId() != vek::workflow::debugText(this))
                m_runs->mismatches << objectName();
            if (m_kind == Kind::WaitsForStop)
                ++m_runs->waiting;
        }
        m_runs->changed.notify_all();
        if (m_kind == Kind::WaitsForStop) {
            QDeadlineTimer deadline(10000);
            while (!isInterruptionRequested() && !deadline.hasExpired())
                QThread::msleep(1);
            return false;
        }
        m_workflow = new BaseWorkflow(
            m_kind == Kind::Throws ? QStringLiteral("run.workflow") : QStringLiteral("ok.workflow"), m_context);
        return true;
    }

private:
    const Kind m_kind;
    const int m_number;
    PoolRuns *const m_runs;
};

// Does the given work in prepare() and then gives up, so that nothing but the work runs.
class WorkExecutor : public WorkflowExecutor
{
public:
    WorkExecutor(WorkflowContext *context, std::function<void()> work)
        : WorkflowExecutor(context, nullptr, false)
        , m_work(std::move(work))
    {
    }

protected:
    bool prepare() override
    {
        m_work();
        return false;
    }

private:
    const std::function<void()> m_work;
};

class WorkflowExecutorTest : public ::testing::Test
{
protected:
    WorkflowExecutorTest()
        : loader(QSharedPointer<MemoryWorkflowLoader>::create())
        , factory(nullptr, &blocks, loader, {}, {}, {})
        , manager(&factory, {})
    {
        // No block type is registered, so the run throws at its first block.
        loader->add(QStringLiteral("run.workflow"),
            R"({"triggers": {}, "blocks": {"start": {"type": "Missing", "transition": {}}}})");
    }

    void runToEnd(WorkflowExecutor *executor)
    {
        manager.startExecutor(executor);
        ASSERT_TRUE(vek::test::waitUntil([this] { return manager.runningCount() == 0; }, 10000));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QSharedPointer<MemoryWorkflowLoader> loader;
    vek::workflow::BlockRegistry blocks;
    vek::workflow::WorkflowFactory factory;
    vek::workflow::WorkflowManager manager;
};

TEST_F(WorkflowExecutorTest, WorkflowLeftByAnExceptionIsDeleted)
{
    auto *context = new WorkflowContext(factory.context());
    bool threw = false;
    auto *executor = new WorkflowExecutor(context, new TrackedWorkflow(QStringLiteral("run.workflow"), context), false);
    QObject::connect(executor, &QThread::finished, executor, [&] { threw = executor->exception() != nullptr; });
    runToEnd(executor);
    EXPECT_TRUE(threw);
    EXPECT_EQ(liveWorkflows.load(), 0);
}

TEST_F(WorkflowExecutorTest, WorkflowChosenButNotRunIsDeleted)
{
    runToEnd(new ChoosingExecutor(new WorkflowContext(factory.context())));
    EXPECT_EQ(liveWorkflows.load(), 0);
}

std::atomic<int> deletedExecutors { 0 };
std::atomic<int> deletedOnStartingThread { 0 };

// Records where it is deleted.
class DeletionRecordingExecutor : public ChoosingExecutor
{
public:
    DeletionRecordingExecutor(WorkflowContext *context, QThread *startingThread)
        : ChoosingExecutor(context)
        , m_startingThread(startingThread)
    {
    }
    ~DeletionRecordingExecutor() override
    {
        if (QThread::currentThread() == m_startingThread)
            ++deletedOnStartingThread;
        ++deletedExecutors;
    }

private:
    QThread *const m_startingThread;
};

// Runs whose end nobody listens to are cleaned up on their own threads: the thread that started them
// processes no events meanwhile.
TEST_F(WorkflowExecutorTest, UnobservedRunsAreDeletedWithoutTheStartingThread)
{
    deletedExecutors = 0;
    deletedOnStartingThread = 0;
    constexpr int Runs = 20;
    for (int n = 0; n < Runs; ++n)
        manager.startExecutor(
            new DeletionRecordingExecutor(new WorkflowContext(factory.context()), QThread::currentThread()));
    QDeadlineTimer deadline(10000);
    while ((deletedExecutors < Runs || manager.runningCount() > 0) && !deadline.hasExpired())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(deletedExecutors.load(), Runs);
    EXPECT_EQ(manager.runningCount(), 0);
    EXPECT_EQ(deletedOnStartingThread.load(), 0);
    EXPECT_EQ(liveWorkflows.load(), 0);
}

// Two threads serve many runs: two at once, runs that throw, runs stopped while they wait, and later
// runs on the same threads; each run sees itself as its thread.
TEST_F(WorkflowExecutorTest, ReusedThreadsServeMoreRunsThanThereAreThreads)
{
    vek::test::registerFakeBlocks(blocks);
    loader->add(QStringLiteral("ok.workflow"), R"({"triggers": {}, "blocks": {"start": {"type": "SetVariable",
        "options": {"name": "done", "value": true}, "transition": {}}}})");
    PoolRuns runs;
    QStringList failures;
    int finished = 0;
    vek::workflow::ExecutorPool pool(2);
    const auto start = [&](PooledExecutor::Kind kind, int number) {
        auto *executor = new PooledExecutor(new WorkflowContext(factory.context()), kind, number, &runs);
        QObject::connect(executor, &QThread::finished, executor, [&, executor] {
            ++finished;
            failures << (executor->exception() ? executor->exception()->message() : QString());
            executor->deleteLater();
        });
        pool.start(executor);
        return executor;
    };

    PooledExecutor *first = start(PooledExecutor::Kind::WaitsForStop, 0);
    PooledExecutor *second = start(PooledExecutor::Kind::WaitsForStop, 1);
    {
        std::unique_lock locker(runs.mutex);
        ASSERT_TRUE(runs.changed.wait_for(locker, std::chrono::seconds(10), [&] { return runs.waiting == 2; }))
            << "the two runs were not served at once";
    }
    first->stop();
    second->stop();
    constexpr int Later = 30;
    for (int n = 0; n < Later; ++n)
        start(n % 3 == 0 ? PooledExecutor::Kind::Throws : PooledExecutor::Kind::Completes, n + 2);
    ASSERT_TRUE(vek::test::waitUntil([&] { return finished == Later + 2; }, 20000)) << finished;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    EXPECT_EQ(failures.count(QStringLiteral("Workflow not ready to run.")), 2);
    EXPECT_EQ(failures.count(QStringLiteral("Block type 'Missing' not registered")), Later / 3);
    EXPECT_EQ(failures.count(QString()), Later - Later / 3);
    EXPECT_EQ(pool.threadCount(), 2);
    std::lock_guard locker(runs.mutex);
    EXPECT_EQ(runs.threads.size(), 2u);
    EXPECT_TRUE(runs.mismatches.isEmpty()) << runs.mismatches.join(u' ').toStdString();
}

// A run that left its thread an event dispatcher or a stop request is followed by runs on a clean thread,
// as a thread of its own would be; with one thread, the runs queued behind it all run without a further
// start.
TEST_F(WorkflowExecutorTest, RunsAfterOneThatLeftItsThreadUncleanGetACleanThread)
{
    struct Row
    {
        const char *name;
        std::function<void()> leave;
    };
    const Row rows[] = {
        { "event loop",
            [] {
                QEventLoop loop;
                loop.processEvents();
            } },
        { "stop request", [] { QThread::currentThread()->requestInterruption(); } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Gate gate;
        std::mutex mutex;
        std::condition_variable changed;
        int ended = 0;
        QList<bool> clean; // of each later run's thread
        vek::workflow::ExecutorPool pool(1);
        const auto start = [&](std::function<void()> work) {
            pool.start(new WorkExecutor(new WorkflowContext(factory.context()), std::move(work)),
                [&](WorkflowExecutor *executor) {
                    delete executor;
                    std::lock_guard locker(mutex);
                    ++ended;
                    changed.notify_all();
                });
        };

        start([&] {
            row.leave();
            gate.pass();
        });
        ASSERT_TRUE(gate.waitForArrival());
        constexpr int Later = 3;
        for (int n = 0; n < Later; ++n) {
            start([&] {
                QThread *const self = QThread::currentThread();
                const bool isClean = !self->isInterruptionRequested() && !QAbstractEventDispatcher::instance(self);
                std::lock_guard locker(mutex);
                clean.append(isClean);
            });
        }
        gate.open();
        {
            std::unique_lock locker(mutex);
            ASSERT_TRUE(changed.wait_for(locker, std::chrono::seconds(10), [&] { return ended == 1 + Later; }))
                << "runs left in the queue: " << 1 + Later - ended;
        }
        EXPECT_EQ(clean, QList<bool>(Later, true));
    }
}

} // namespace
