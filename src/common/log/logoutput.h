#pragma once

#include "common/log/logformatter.h"
#include "common/log/loginfo.h"

#include <QDeadlineTimer>
#include <QEvent>
#include <QObject>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

class QEvent;

namespace Log {

namespace detail {
struct QueueNode;
}

// Base of the log outputs. Each output runs its own thread with an event loop; write() only counts the
// record as pending and queues it there, and the record is formatted and written on that thread.
// The base owns the thread hop, the pending counter and the stop; a concrete output writes one line.
//
// Records are handed over in batches: write() pushes onto a lock-free list and posts one wake-up event
// only when the output thread has gone idle, and the output thread takes everything queued at once.
// Queue nodes, like records, are reused slots rather than heap memory, so that a storm leaves no
// memory behind in the logging threads' allocator arenas.
//
// The hand-off is bounded, so that a log storm cannot exhaust memory: a caller that finds maxPending()
// records pending waits until the output thread has written some, and no record is lost. While there
// is room the call costs what it did without the bound.
//
// A concrete output whose destructor releases what writeLine() or close() use calls stop() and wait()
// first in its destructor: the base can only wait after the derived part is gone. The logger stops and
// waits for its outputs before deleting them.
class LogOutput : public QObject
{
    Q_OBJECT

public:
    static constexpr int DefaultDrainTimeoutMs = 5000;
    static constexpr int DefaultMaxPending = 65536;

    explicit LogOutput(std::unique_ptr<LogFormatter> formatter);
    ~LogOutput() override;

    // Starts the thread with the priority of the calling thread.
    virtual void start();
    // True from start() until stop(): the logger hands records only to running outputs.
    virtual bool isRunning() const;
    // Asks the thread to end once the records already queued are written. Returns at once; call from
    // the thread that owns the output.
    virtual void stop();
    // Any thread: counts the record as pending and queues it to the output thread. While maxPending()
    // records are pending and the output runs, waits for room first.
    virtual void write(const log_info_ptr &info);

    // Waits until the output thread has ended; true when it has (or never ran).
    bool wait(QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));

    // Records handed to write() and not yet taken by the output thread.
    int pendingCount() const { return m_pending.load(std::memory_order_relaxed); }

    // The most records that may be pending at once (at least 1). Set before start().
    void setMaxPending(int records);
    int maxPending() const { return m_maxPending.load(std::memory_order_relaxed); }

    // How long after stop() queued records are still written; later ones are dropped. Set before stop().
    void setDrainTimeout(int ms) { m_drainTimeoutMs = ms; }
    int drainTimeout() const { return m_drainTimeoutMs; }

    // The formatter the output owns; it formats on the output thread only.
    const LogFormatter *formatter() const { return m_formatter.get(); }

protected:
    // Output thread: formats the record and hands the line to writeLine().
    virtual void writeRecord(const log_info_ptr &info);
    // Output thread: writes one formatted line to the sink.
    virtual void writeLine(qint32 level, const QString &line) = 0;
    // Output thread, once, after the last record: closes the sink. Nothing in the base.
    virtual void close();
    // Output thread, as soon as it runs, before any record: for sink parts that must live on that thread.
    virtual void threadStarted();

    void customEvent(QEvent *event) override;

private slots:
    void stopFinished_slot();

private:
    using Node = detail::QueueNode;

    void wake();
    // Posts an event of that type to this output, unless its event loop has ended.
    void post(QEvent::Type type);
    // The slow path of write(): waits until the output thread has made room; false at once when it
    // will not make any.
    bool waitForRoom();
    // Output thread: lets waiting callers go on once the pending records fell to `remaining`.
    void madeRoom(int remaining);
    void releaseWaiters();
    // Output thread: writes a batch taken off the list, oldest record first.
    void writeQueued(Node *newestFirst);
    void write_slot(const log_info_ptr &info);

    QThread m_thread;
    std::unique_ptr<LogFormatter> m_formatter;
    std::atomic<int> m_pending { 0 };
    std::atomic<int> m_maxPending { DefaultMaxPending };
    std::atomic<int> m_waiters { 0 }; // callers in waitForRoom()
    std::mutex m_roomMutex;
    std::condition_variable m_room;
    std::atomic<Node *> m_queue { nullptr }; // newest first
    std::atomic<bool> m_idle { true }; // the output thread waits for a wake-up event
    std::atomic<bool> m_running { false };
    std::atomic<bool> m_stopRequested { false };
    int m_drainTimeoutMs = DefaultDrainTimeoutMs;
    QDeadlineTimer m_drainDeadline; // written before m_stopRequested is set, read after it is seen
    int m_dropped = 0; // output thread only
    std::vector<Node *> m_batch; // output thread only
    std::mutex m_postMutex; // held around each post, so that the loop's end cannot overtake one
    bool m_loopEnded = false; // guarded by m_postMutex
};

} // namespace Log
