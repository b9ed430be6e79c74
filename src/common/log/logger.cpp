#include "common/log/logger.h"

#include "common/log/logoutput.h"
#include "common/log/logrecordpool.h"

#include <QCoreApplication>
#include <QMutex>
#include <QThread>

#include <algorithm>

namespace Log {

// Many threads read the output list and the overrides at once; one set-up thread rarely replaces them.
// A plain read-write lock makes every reader write the same counter, which costs hundreds of
// nanoseconds per call once several threads log. Here each reader counts itself on a cache line of its
// own thread's slot; a writer raises a flag and waits until every slot is back to zero.
class Logger::ReaderLock
{
public:
    int lockForRead()
    {
        const int slot = threadSlot();
        for (;;) {
            m_slots[slot].readers.fetch_add(1, std::memory_order_seq_cst);
            if (!m_writing.load(std::memory_order_seq_cst))
                return slot;
            m_slots[slot].readers.fetch_sub(1, std::memory_order_release);
            while (m_writing.load(std::memory_order_acquire))
                QThread::yieldCurrentThread();
        }
    }

    void unlockRead(int slot) { m_slots[slot].readers.fetch_sub(1, std::memory_order_release); }

    void lockForWrite()
    {
        m_writers.lock();
        m_writing.store(true, std::memory_order_seq_cst);
        for (const Slot &slot : m_slots) {
            while (slot.readers.load(std::memory_order_seq_cst) != 0)
                QThread::yieldCurrentThread();
        }
    }

    void unlockWrite()
    {
        m_writing.store(false, std::memory_order_release);
        m_writers.unlock();
    }

    class ReadLocker
    {
    public:
        explicit ReadLocker(ReaderLock &lock)
            : m_lock(lock)
            , m_slot(lock.lockForRead())
        {
        }
        ~ReadLocker() { m_lock.unlockRead(m_slot); }

    private:
        Q_DISABLE_COPY(ReadLocker)
        ReaderLock &m_lock;
        const int m_slot;
    };

    class WriteLocker
    {
    public:
        explicit WriteLocker(ReaderLock &lock)
            : m_lock(lock)
        {
            m_lock.lockForWrite();
        }
        ~WriteLocker() { m_lock.unlockWrite(); }

    private:
        Q_DISABLE_COPY(WriteLocker)
        ReaderLock &m_lock;
    };

private:
    static constexpr int SlotCount = 64;

    struct alignas(64) Slot
    {
        std::atomic<int> readers { 0 };
    };

    static int threadSlot()
    {
        static std::atomic<int> next { 0 };
        thread_local int slot = -1;
        if (slot < 0)
            slot = next.fetch_add(1, std::memory_order_relaxed) % SlotCount;
        return slot;
    }

    Slot m_slots[SlotCount];
    std::atomic<bool> m_writing { false };
    QMutex m_writers;
};

namespace {

void stopInstanceOutputs()
{
    Logger::instance()->removeAllOutputs();
}

} // namespace

void registerLogInfoType()
{
    static const bool registered = [] {
        qRegisterMetaType<log_info_ptr>("log_info_ptr");
        qRegisterMetaType<log_info_ptr>("Log::log_info_ptr");
        return true;
    }();
    Q_UNUSED(registered);
}

Logger::Logger()
    : m_lock(std::make_unique<ReaderLock>())
{
    registerLogInfoType();
}

Logger::~Logger()
{
    removeAllOutputs();
}

Logger *Logger::createInstance()
{
    // Deliberately leaked: code running in static destructors may still log. The output threads are
    // ended while Qt is still whole, from the application object's destructor, instead of at exit.
    auto *logger = new Logger;
    qAddPostRoutine(stopInstanceOutputs);
    return logger;
}

qint32 Logger::overriddenLevel(quint64 msgid, qint32 level) const
{
    ReaderLock::ReadLocker locker(*m_lock);
    return levelForLocked(msgid, level);
}

qint32 Logger::levelForLocked(quint64 msgid, qint32 level) const
{
    if (m_overrides.ids.isEmpty() || !m_overrides.ids.contains(msgid))
        return level;
    return m_overrides.levels.value(msgid, Dump);
}

void Logger::log(qint32 level, quint64 msgid, QString category, QString message, LogParams &&fields)
{
    LogParams params;
    params.swap(fields);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();

    ReaderLock::ReadLocker locker(*m_lock);
    const qint32 effective = levelForLocked(msgid, level);
    const log_info_ptr info
        = makeLogRecord(effective, msgid, std::move(category), std::move(message), std::move(params), now);
    for (const OutputEntry &entry : m_outputs) {
        if (entry.level <= effective && entry.output->isRunning())
            entry.output->write(info);
    }
}

void Logger::addOutput(std::unique_ptr<LogOutput> output, qint32 level, const LogOverrides &overrides)
{
    if (!output)
        return;
    ReaderLock::WriteLocker locker(*m_lock);
    if (level < m_minimumLevel.load(std::memory_order_relaxed))
        m_minimumLevel.store(level, std::memory_order_relaxed);
    m_overrides = overrides;
    m_hasOverrides.store(!overrides.isEmpty(), std::memory_order_relaxed);
    m_outputs.push_back(OutputEntry { level, std::move(output) });
}

void Logger::removeAllOutputs()
{
    std::vector<OutputEntry> detached;
    {
        // Once detached, no logging thread can reach these outputs any more.
        ReaderLock::WriteLocker locker(*m_lock);
        detached.swap(m_outputs);
        m_minimumLevel.store(Error, std::memory_order_relaxed);
    }
    stopAndDelete(detached);
}

void Logger::replaceOutputs(std::vector<OutputEntry> outputs, const LogOverrides &overrides)
{
    outputs.erase(
        std::remove_if(outputs.begin(), outputs.end(), [](const OutputEntry &entry) { return !entry.output; }),
        outputs.end());
    // Running before they are published: a record is handed only to running outputs.
    for (OutputEntry &entry : outputs)
        entry.output->start();
    qint32 minimum = Error;
    for (const OutputEntry &entry : outputs)
        minimum = std::min(minimum, entry.level);
    {
        ReaderLock::WriteLocker locker(*m_lock);
        m_outputs.swap(outputs);
        m_minimumLevel.store(minimum, std::memory_order_relaxed);
        if (!m_outputs.empty()) {
            m_overrides = overrides;
            m_hasOverrides.store(!overrides.isEmpty(), std::memory_order_relaxed);
        }
    }
    stopAndDelete(outputs);
}

void Logger::stopAndDelete(std::vector<OutputEntry> &outputs)
{
    // All are asked before any is waited for, so their threads wind down in parallel.
    for (OutputEntry &entry : outputs)
        entry.output->stop();
    for (OutputEntry &entry : outputs) {
        entry.output->wait();
        entry.output.reset();
    }
    outputs.clear();
}

std::vector<std::pair<qint32, const LogOutput *>> Logger::registeredOutputs() const
{
    ReaderLock::ReadLocker locker(*m_lock);
    std::vector<std::pair<qint32, const LogOutput *>> result;
    for (const OutputEntry &entry : m_outputs)
        result.emplace_back(entry.level, entry.output.get());
    return result;
}

void Logger::startOutputs()
{
    ReaderLock::ReadLocker locker(*m_lock);
    for (const OutputEntry &entry : m_outputs)
        entry.output->start();
}

} // namespace Log
