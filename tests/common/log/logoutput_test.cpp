/*
 * Exercises the hand-off between threads that log and the thread an output writes on: write()
 * queues a record, the output thread formats and writes it, and stop() followed by wait() ends the
 * thread once the queue is drained or the drain deadline has passed. The test outputs hold, slow
 * down or break the writing step to bring about a full queue, a late stop or a failing write. What
 * they collect on the output thread is mostly read after wait(), when that thread can no longer
 * touch it.
 */
#include "common/log/logformatter.h"
#include "common/log/loggerexception.h"
#include "common/log/logoutput.h"
#include "fakes/recordingoutput.h"
#include "outputtestutil.h"

#include <QMutex>
#include <QSemaphore>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using vek::test::RecordingOutput;

namespace {

// Upper limit for joining an output thread, so that one that hangs fails the test instead of
// blocking the run.
constexpr int WaitMs = 10000;

// The tests tell records apart by msgid; the other fields have defaults because few tests look at
// them.
Log::log_info_ptr record(quint64 msgid, const QString &message = QStringLiteral("m"), qint32 level = Log::Info)
{
    return std::make_shared<const Log::LogInfo>(Log::LogInfo {
        level, msgid, {}, QStringLiteral("common.logger"), message, QDateTime::currentMSecsSinceEpoch() });
}

// Holds the output thread inside its first record until the test lets it go, so that the rest queue up.
class HeldOutput : public RecordingOutput
{
public:
    // The thread may still be held in writeRecord(), so it is let go before wait(), which would
    // otherwise block for ever. Joining it here, and not in a base destructor, keeps the overrides
    // and semaphores alive while the thread uses them.
    ~HeldOutput() override
    {
        m_release.release(1000);
        stop();
        wait();
    }
    void waitUntilHeld() { m_held.acquire(); }
    void release() { m_release.release(1000); }
    int countAtClose() const { return m_countAtClose; }

protected:
    void writeRecord(const Log::log_info_ptr &info) override
    {
        // Only the first record is held. m_held is released before the thread blocks, so once
        // waitUntilHeld() returns, that record has left the queue and later ones stay pending.
        if (!m_wasHeld) {
            m_wasHeld = true;
            m_held.release();
            m_release.acquire();
        }
        RecordingOutput::writeRecord(info);
    }
    void close() override
    {
        // Taken at the moment of closing, so a test can tell that all writes came before it. It
        // stays -1 if close() never ran.
        m_countAtClose = count();
        RecordingOutput::close();
    }

private:
    QSemaphore m_held;
    QSemaphore m_release;
    bool m_wasHeld = false; // output thread only
    std::atomic<int> m_countAtClose { -1 };
};

std::vector<quint64> ids(const RecordingOutput &output)
{
    std::vector<quint64> result;
    for (const Log::log_info_ptr &info : output.records())
        result.push_back(info->msgid);
    return result;
}

TEST(LogOutputTest, StopWritesEverythingQueuedBeforeTheThreadEnds)
{
    HeldOutput output;
    output.start();
    for (quint64 id = 1; id <= 10; ++id)
        output.write(record(id));
    output.waitUntilHeld();
    // Ten were handed over and the first is held in writeRecord(), which leaves nine.
    EXPECT_EQ(output.pendingCount(), 9);

    output.stop();
    // stop() doesn't wait for the thread, which is still held at this point, yet the output
    // already counts as not running. Only wait() tells that the thread has ended.
    EXPECT_FALSE(output.isRunning());
    output.release();
    ASSERT_TRUE(output.wait(QDeadlineTimer(WaitMs)));

    EXPECT_EQ(ids(output), (std::vector<quint64> { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 }));
    EXPECT_EQ(output.countAtClose(), 10);
    EXPECT_EQ(output.pendingCount(), 0);
}

TEST(LogOutputTest, RecordsStillQueuedAtTheDrainDeadlineAreDropped)
{
    HeldOutput output;
    // With no time to drain, the deadline has passed when the held thread comes back. Record 1 was
    // already being written and is completed; 2 to 10 are dropped, but the output is still closed
    // and its queue emptied.
    output.setDrainTimeout(0);
    output.start();
    for (quint64 id = 1; id <= 10; ++id)
        output.write(record(id));
    output.waitUntilHeld();

    output.stop();
    output.release();
    ASSERT_TRUE(output.wait(QDeadlineTimer(WaitMs)));

    EXPECT_EQ(ids(output), (std::vector<quint64> { 1 }));
    EXPECT_TRUE(output.isClosed());
    EXPECT_EQ(output.pendingCount(), 0);
}

// Remembers on which threads formatting and writing ran.
struct ThreadLog
{
    QMutex mutex;
    QList<QThread *> formatted;
    QList<QThread *> written;
    QThread *started = nullptr;
};

class ThreadFormatter : public Log::LogFormatter
{
public:
    explicit ThreadFormatter(ThreadLog *log)
        : LogFormatter(false)
        , m_log(log)
    {
    }
    QString format(const Log::log_info_ptr &info) const override
    {
        QMutexLocker locker(&m_log->mutex);
        m_log->formatted.append(QThread::currentThread());
        return QStringLiteral("[%1] %2").arg(info->msgid).arg(info->message);
    }

private:
    ThreadLog *m_log;
};

class ThreadOutput : public Log::LogOutput
{
public:
    explicit ThreadOutput(ThreadLog *log)
        : LogOutput(std::make_unique<ThreadFormatter>(log))
        , m_log(log)
    {
    }
    // Joins the thread while this class's members and overrides still exist.
    ~ThreadOutput() override
    {
        stop();
        wait();
    }
    QStringList lines;

protected:
    void threadStarted() override
    {
        QMutexLocker locker(&m_log->mutex);
        m_log->started = QThread::currentThread();
    }
    void writeLine(qint32, const QString &line) override
    {
        // Two kinds of failure: the library's own exception and a plain int, which only a
        // catch-all handler can stop. Both leave before the line is recorded, so failed writes
        // don't show up in written or lines.
        if (line.contains(QLatin1String("throw")))
            throw Log::LoggerException(QStringLiteral("Can't write"));
        if (line.contains(QLatin1String("unknown")))
            throw 42;
        QMutexLocker locker(&m_log->mutex);
        m_log->written.append(QThread::currentThread());
        lines.append(line);
    }

private:
    ThreadLog *m_log;
};

TEST(LogOutputTest, FormatsAndWritesOnItsOwnThreadAndSurvivesFailingWrites)
{
    ThreadLog log;
    ThreadOutput output(&log);
    output.start();
    output.write(record(1, "first"));
    output.write(record(2, "throw"));
    output.write(record(3, "unknown"));
    output.write(record(4, "last"));
    output.stop();
    ASSERT_TRUE(output.wait(QDeadlineTimer(WaitMs)));

    QThread *outputThread = output.thread();
    ASSERT_NE(outputThread, QThread::currentThread());
    EXPECT_EQ(log.started, outputThread);
    // All four records were formatted, but only two reached the end of writeLine(), because the
    // failures come after formatting.
    EXPECT_EQ(log.formatted, (QList<QThread *> { outputThread, outputThread, outputThread, outputThread }));
    EXPECT_EQ(log.written, (QList<QThread *> { outputThread, outputThread }));
    EXPECT_EQ(output.lines, (QStringList { "[1] first", "[4] last" }));
}

TEST(LogOutputTest, CallerWaitsWhileTheHandOffIsFull)
{
    HeldOutput output;
    output.setMaxPending(3);
    output.start();
    output.write(record(1));
    output.waitUntilHeld();
    // Record 1 is out of the queue and held by the thread, so 2, 3 and 4 fill the three places
    // exactly.
    for (quint64 id = 2; id <= 4; ++id)
        output.write(record(id));
    ASSERT_EQ(output.pendingCount(), 3);

    std::atomic<bool> returned { false };
    std::thread caller([&] {
        output.write(record(5));
        returned.store(true);
    });
    // Gives the caller time to come back from write() if nothing held it there.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(returned.load()) << "the fifth record went past a full hand-off";
    EXPECT_EQ(output.pendingCount(), 3);

    // Letting the thread go frees a place for record 5. The caller is joined before stop(), so
    // that record is in the queue when the drain begins.
    output.release();
    caller.join();
    output.stop();
    ASSERT_TRUE(output.wait(QDeadlineTimer(WaitMs)));
    EXPECT_EQ(ids(output), (std::vector<quint64> { 1, 2, 3, 4, 5 }));
}

TEST(LogOutputTest, NoCallerWaitsForAnOutputThatIsNotRunning)
{
    RecordingOutput output;
    // The output was never started, so no thread would ever make room. The bound of 1 is therefore
    // exceeded and both records stay pending.
    output.setMaxPending(1);
    output.write(record(1));
    output.write(record(2)); // would wait for ever if it waited
    EXPECT_EQ(output.pendingCount(), 2);
}

// Writes down what it is handed, per producer, and is slower than the producers together.
class SlowCollectingOutput : public Log::LogOutput
{
public:
    static constexpr int Producers = 8;
    static constexpr quint32 PerProducer = 200000;

    SlowCollectingOutput()
        : LogOutput(std::make_unique<vek::test::MessageOnlyFormatter>())
    {
        for (std::vector<quint32> &seqs : received)
            seqs.reserve(PerProducer);
    }
    ~SlowCollectingOutput() override
    {
        stop();
        wait();
    }

    // Filled on the output thread; read after it has been joined.
    std::vector<quint32> received[Producers];
    int mostPendingSeen = 0;
    int badRecords = 0;

protected:
    void writeRecord(const Log::log_info_ptr &info) override
    {
        mostPendingSeen = std::max(mostPendingSeen, pendingCount());
        // The upper 32 bits of the id hold the producer and the lower 32 its sequence number: (2
        // << 32) | 5 is record 5 of producer 2. The range check keeps a damaged id from indexing
        // past the array.
        const quint64 producer = info->msgid >> 32;
        if (producer >= quint64(Producers)) {
            ++badRecords;
            return;
        }
        received[producer].push_back(quint32(info->msgid));
        // A pause of 1 ms after every 4096 records, about 390 over the 1,600,000, lets the
        // producers catch up and fill the queue.
        if (++m_written % 4096 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void writeLine(qint32, const QString &) override { }

private:
    quint64 m_written = 0;
};

TEST(LogOutputTest, StormIntoASlowOutputStaysWithinTheBoundAndLosesNothing)
{
    constexpr int Bound = 1000;
    constexpr int Producers = SlowCollectingOutput::Producers;
    constexpr quint32 PerProducer = SlowCollectingOutput::PerProducer;
    SlowCollectingOutput output;
    output.setMaxPending(Bound);
    output.setDrainTimeout(10 * 60 * 1000); // a slow sanitizer run must not turn into dropped records
    output.start();

    std::mutex mutex;
    std::condition_variable finished;
    int producersDone = 0;
    std::atomic<int> mostPendingAfterWrite { 0 };
    std::vector<std::thread> producers;
    for (int p = 0; p < Producers; ++p) {
        producers.emplace_back([&, p] {
            int most = 0;
            for (quint32 seq = 1; seq <= PerProducer; ++seq) {
                output.write(record((quint64(p) << 32) | seq));
                // Sampled right after each write, when an overshoot by several producers entering
                // at once would show.
                most = std::max(most, output.pendingCount());
            }
            // The lock makes the load and store of the maximum one step; without it, two producers
            // finishing together could lose the larger value. It also guards the counter that the
            // wait below reads.
            std::lock_guard<std::mutex> lock(mutex);
            mostPendingAfterWrite.store(std::max(mostPendingAfterWrite.load(), most));
            ++producersDone;
            finished.notify_all();
        });
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(finished.wait_for(lock, std::chrono::seconds(90), [&] { return producersDone == Producers; }))
            << "the producers are stuck in the hand-off";
    }
    output.stop(); // lets stuck producers go, so that the test fails instead of hanging
    for (std::thread &producer : producers)
        producer.join();
    ASSERT_TRUE(output.wait(QDeadlineTimer(WaitMs * 6)));

    EXPECT_LE(mostPendingAfterWrite.load(), Bound);
    EXPECT_LE(output.mostPendingSeen, Bound);
    EXPECT_EQ(output.badRecords, 0);
    for (int p = 0; p < Producers; ++p) {
        SCOPED_TRACE(testing::Message() << "producer " << p);
        const std::vector<quint32> &seqs = output.received[p];
        EXPECT_EQ(seqs.size(), size_t(PerProducer));
        // The address of an element gives its index, and index i must hold i + 1. A lost, repeated
        // or reordered record breaks this: without record 3, index 2 holds 4.
        const auto wrong = std::find_if(seqs.begin(), seqs.end(),
            [first = seqs.data()](const quint32 &seq) { return seq != quint32(&seq - first) + 1; });
        // The streamed text is evaluated only when the check fails, so the end iterator is never
        // dereferenced.
        EXPECT_TRUE(wrong == seqs.end()) << "record " << (wrong - seqs.begin()) << " is " << *wrong;
    }
}

TEST(LogOutputTest, StoppedBeforeStartNeverRunsAndDeletesCleanly)
{
    auto output = std::make_unique<RecordingOutput>();
    output->write(record(1));
    // A stop that comes first is final: the later start() launches no thread, wait() succeeds with
    // no time allowed, and the queued record is never written.
    output->stop();
    output->start();
    EXPECT_FALSE(output->isRunning());
    EXPECT_TRUE(output->wait(QDeadlineTimer(0)));
    EXPECT_EQ(output->count(), 0);
    // Destroyed explicitly, so that deleting an output with a record still queued and no thread is
    // part of the test.
    output.reset();
}

} // namespace
