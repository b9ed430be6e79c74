#include "common/base/basethread.h"
#include "common/base/eventloopthread.h"
#include "runtimetestutil.h"

#include <QDeadlineTimer>
#include <QSemaphore>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace {

using vek::test::RecordingOutput;

class ThreadTest : public ::testing::Test
{
protected:
    void SetUp() override { recorder = RecordingOutput::install(); }

    RecordingOutput *recorder = nullptr;
};

// A worker whose work is given by the test.
class Worker : public vek::BaseThread
{
public:
    explicit Worker(std::function<void(Worker *)> work)
        : m_work(std::move(work))
    {
    }
    [[noreturn]] void fail(vek::Exception *e) { setExceptionAndThrow(e); }

    std::atomic<bool> finalized { false };

protected:
    void execute() override { m_work(this); }
    void finalize() override { finalized = true; }

private:
    std::function<void(Worker *)> m_work;
};

TEST_F(ThreadTest, StopAndWaitReportsTheKeptExceptionAsPlainException)
{
    Worker worker([](Worker *) { throw vek::RestException(503, "no capacity left"); });
    worker.start();
    ASSERT_TRUE(worker.wait(10000));
    ASSERT_NE(worker.exception(), nullptr);
    EXPECT_EQ(worker.exception()->message(), "no capacity left");
    EXPECT_EQ(dynamic_cast<const vek::RestException *>(worker.exception()), nullptr);
    EXPECT_TRUE(worker.finalized);

    worker.stopAndWait();
    worker.stopAndWait();
    ASSERT_TRUE(recorder->settle());
    const auto records = recorder->recordsWithId(833);
    ASSERT_EQ(records.size(), 2);
    for (const auto &record : records) {
        EXPECT_EQ(record->level, Log::Error);
        EXPECT_EQ(record->category, "common.base");
        EXPECT_EQ(record->message, "Exception has been caught");
        EXPECT_EQ(record->params, (Log::LogParams { { "message", "no capacity left" } }));
    }
}

TEST_F(ThreadTest, SetExceptionAndThrowKeepsMessageAndCode)
{
    Worker worker([](Worker *self) { self->fail(new vek::Exception("REST frontend stopped, exitCode: '1'", 7)); });
    worker.start();
    ASSERT_TRUE(worker.wait(10000));
    ASSERT_NE(worker.exception(), nullptr);
    EXPECT_EQ(worker.exception()->message(), "REST frontend stopped, exitCode: '1'");
    EXPECT_EQ(worker.exception()->code(), 7);
}

TEST_F(ThreadTest, ForeignExceptionBecomesUnknownExceptionWithThreadId)
{
    struct Row
    {
        const char *name;
        QString objectName;
        QString nameText;
    };
    const Row rows[] = {
        { "unnamed", QString(), QString() },
        { "named", "scanner", ", name = \"scanner\"" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Worker worker([](Worker *) { throw 42; });
        worker.setObjectName(row.objectName);
        worker.start();
        ASSERT_TRUE(worker.wait(10000));
        ASSERT_NE(worker.exception(), nullptr);
        const QString address = QStringLiteral("0x%1").arg(quintptr(static_cast<QObject *>(&worker)), 0, 16);
        EXPECT_EQ(worker.exception()->message(),
            QStringLiteral("Unknown exception occurred on thread , id='vek::BaseThread(%1%2)'")
                .arg(address, row.nameText));
        EXPECT_EQ(worker.exception()->code(), 0);
        EXPECT_TRUE(worker.finalized);
    }
}

TEST_F(ThreadTest, StopAndWaitOnThreadWithoutExceptionLogsNothing)
{
    Worker neverStarted([](Worker *) {});
    neverStarted.stopAndWait();
    Worker finishedCleanly([](Worker *) {});
    finishedCleanly.start();
    finishedCleanly.stopAndWait();
    EXPECT_TRUE(finishedCleanly.isFinished());
    ASSERT_TRUE(recorder->settle());
    EXPECT_EQ(recorder->count(), 0);
}

// A worker that ignores interruption and finishes only when the test lets it.
TEST_F(ThreadTest, LateThreadIsWaitedForInsteadOfLeftRunning)
{
    QSemaphore release;
    Worker worker([&release](Worker *) { release.acquire(); });
    worker.start();

    std::thread releaser([&] {
        // Let the worker go only once stopAndWait has given up on its bounded wait and said so.
        // The report comes after the bounded wait of one second; without it the test fails in seconds.
        vek::test::waitForRecord(recorder, 834, QString(), 5000);
        release.release();
    });
    worker.stopAndWait();
    releaser.join();

    EXPECT_TRUE(worker.isFinished());
    const auto record = recorder->find(834);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->level, Log::Warning);
    EXPECT_TRUE(RecordingOutput::field(*record, "id").startsWith("vek::BaseThread(0x"));
}

TEST_F(ThreadTest, StopAndWaitFromTheWorkerItselfReturns)
{
    std::atomic<bool> returned { false };
    std::atomic<bool> interrupted { false };
    Worker worker([&](Worker *self) {
        self->stopAndWait();
        interrupted = self->isInterruptionRequested();
        returned = true;
    });
    worker.start();
    ASSERT_TRUE(worker.wait(5000));
    EXPECT_TRUE(returned);
    EXPECT_TRUE(interrupted);
    ASSERT_TRUE(recorder->settle());
    EXPECT_FALSE(recorder->contains(834));
}

// An owner that waits only once the worker has finished, then deletes it: QThread's wait then takes just
// Qt's own lock, so only the worker's wait orders the run before the deletion, which ThreadSanitizer checks.
// Nothing else may order them meanwhile: the owner polls without running its event loop (which ordered them
// by chance in most runs on an idle machine) and reads nothing the worker wrote.
TEST_F(ThreadTest, WaitingForAFinishedWorkerOrdersItsRunBeforeItsDeletion)
{
    auto worker = std::make_unique<Worker>([](Worker *) {});
    worker->start();
    const QDeadlineTimer deadline(20000);
    while (!worker->isFinished() && !deadline.hasExpired())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(worker->isFinished());
    EXPECT_TRUE(worker->wait(5000));
    worker.reset();
}

class LoopWorker : public vek::EventLoopThread
{
public:
    explicit LoopWorker(bool failPrepare)
        : m_failPrepare(failPrepare)
    {
    }

protected:
    void prepare() override
    {
        if (m_failPrepare)
            throw vek::Exception("Cannot bind socket");
    }

private:
    bool m_failPrepare;
};

TEST_F(ThreadTest, EventLoopThreadRunsQueuedCallsOnItsOwnThread)
{
    LoopWorker worker(false);
    std::atomic<QThread *> ranOn { nullptr };
    QMetaObject::invokeMethod(
        &worker, [&ranOn] { ranOn = QThread::currentThread(); }, Qt::QueuedConnection);
    worker.start();
    ASSERT_TRUE(vek::test::waitUntil([&] { return ranOn.load() != nullptr; }));
    EXPECT_EQ(ranOn.load(), &worker);
    EXPECT_TRUE(worker.isRunning());

    worker.stopAndWait();
    EXPECT_TRUE(worker.isFinished());
    EXPECT_EQ(worker.exception(), nullptr);
}

TEST_F(ThreadTest, FailingPrepareMeansNoEventLoop)
{
    LoopWorker worker(true);
    std::atomic<bool> ran { false };
    QMetaObject::invokeMethod(
        &worker, [&ran] { ran = true; }, Qt::QueuedConnection);
    worker.start();
    ASSERT_TRUE(worker.wait(10000)); // ends by itself: no loop waits for quit()
    EXPECT_FALSE(ran);
    ASSERT_NE(worker.exception(), nullptr);
    EXPECT_EQ(worker.exception()->message(), "Cannot bind socket");

    worker.stopAndWait();
    ASSERT_TRUE(recorder->settle());
    const auto record = recorder->find(833);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(RecordingOutput::field(*record, "message"), "Cannot bind socket");
}

} // namespace
