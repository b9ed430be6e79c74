#include "common/log/logformatter.h"
#include "common/log/loggerexception.h"
#include "common/log/logoutput.h"
#include "fakes/recordingoutput.h"

#include <QMutex>
#include <QSemaphore>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using vek::test::RecordingOutput;

namespace {

constexpr int WaitMs = 10000;

Log::log_info_ptr record(quint64 msgid, const QString &message = QStringLiteral("m"), qint32 level = Log::Info)
{
    return std::make_shared<const Log::LogInfo>(Log::LogInfo {
        level, msgid, {}, QStringLiteral("common.logger"), message, QDateTime::currentMSecsSinceEpoch() });
}

// Holds the output thread inside its first record until the test lets it go, so that the rest queue up.
class HeldOutput : public RecordingOutput
{
public:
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
        if (!m_wasHeld) {
            m_wasHeld = true;
            m_held.release();
            m_release.acquire();
        }
        RecordingOutput::writeRecord(info);
    }
    void close() override
    {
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
    EXPECT_EQ(output.pendingCount(), 9);

    output.stop();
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
    EXPECT_EQ(log.formatted, (QList<QThread *> { outputThread, outputThread, outputThread, outputThread }));
    EXPECT_EQ(log.written, (QList<QThread *> { outputThread, outputThread }));
    EXPECT_EQ(output.lines, (QStringList { "[1] first", "[4] last" }));
}

TEST(LogOutputTest, StoppedBeforeStartNeverRunsAndDeletesCleanly)
{
    auto output = std::make_unique<RecordingOutput>();
    output->write(record(1));
    output->stop();
    output->start();
    EXPECT_FALSE(output->isRunning());
    EXPECT_TRUE(output->wait(QDeadlineTimer(0)));
    EXPECT_EQ(output->count(), 0);
    output.reset();
}

} // namespace
