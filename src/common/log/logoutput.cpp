#include "common/log/logoutput.h"

#include "common/log/logformatter.h"
#include "common/log/logslotpool.h"

#include <QCoreApplication>
#include <QEvent>
#include <QtDebug>

#include <algorithm>
#include <chrono>
#include <exception>
#include <vector>

// Qt hands events over and joins threads with its own locks, which ThreadSanitizer cannot see when Qt
// itself is not built with it. The hand-overs of this file are told to it explicitly.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void *address);
extern "C" void __tsan_release(void *address);
#define VEK_TSAN_ACQUIRE(address) __tsan_acquire(address)
#define VEK_TSAN_RELEASE(address) __tsan_release(address)
#else
#define VEK_TSAN_ACQUIRE(address) static_cast<void>(address)
#define VEK_TSAN_RELEASE(address) static_cast<void>(address)
#endif

namespace Log {

namespace {

// Nothing raised by a sink may leave the output thread's event loop.
template <typename Function> void guarded(const char *what, Function &&function)
{
    try {
        function();
    } catch (const std::exception &e) {
        qWarning("Log output failed to %s: %s", what, e.what());
    } catch (...) {
        qWarning("Log output failed to %s: unknown exception", what);
    }
}

constexpr unsigned long NapMicroseconds = 50;
constexpr std::chrono::milliseconds BusyLimit { 20 };
// A waiting caller looks again after this long even without a signal, in case the output was stopped
// or its bound changed meanwhile.
constexpr std::chrono::milliseconds RoomRecheck { 10 };

// Waiting callers go on once the pending records have fallen this far below the bound, so that they
// are woken once per stretch of records rather than for every record.
int lowWater(int maxPending)
{
    return maxPending - std::max(1, maxPending / 8);
}

QEvent::Type wakeEventType()
{
    static const QEvent::Type type = QEvent::Type(QEvent::registerEventType());
    return type;
}

QEvent::Type quitEventType()
{
    static const QEvent::Type type = QEvent::Type(QEvent::registerEventType());
    return type;
}

} // namespace

namespace detail {

struct QueueNode
{
    log_info_ptr info;
    QueueNode *next = nullptr;
    bool pooled = true; // false: made on the heap when the pool had none
};

} // namespace detail

namespace {

using detail::QueueNode;

// Enough for full hand-offs of the default bound to a few outputs; beyond it nodes come from the heap.
using NodeSlots = detail::SlotPool<QueueNode, 4 * 65536>;

QueueNode *makeNode(const log_info_ptr &info)
{
    QueueNode *node = NodeSlots::acquire();
    if (!node)
        return new QueueNode { info, nullptr, false };
    node->info = info;
    return node;
}

void releaseNode(QueueNode *node)
{
    if (!node->pooled) {
        delete node;
        return;
    }
    node->info.reset();
    NodeSlots::release(node);
}

void releaseChain(QueueNode *node)
{
    while (node) {
        QueueNode *next = node->next;
        releaseNode(node);
        node = next;
    }
}

} // namespace

LogOutput::LogOutput(std::unique_ptr<LogFormatter> formatter)
    : m_formatter(std::move(formatter))
{
    Q_ASSERT(m_formatter);
    registerLogInfoType();
    wakeEventType();
    quitEventType();
    moveToThread(&m_thread);
    connect(
        &m_thread, &QThread::started, this, [this] { guarded("start", [this] { threadStarted(); }); },
        Qt::DirectConnection);
    connect(&m_thread, &QThread::finished, this, &LogOutput::stopFinished_slot, Qt::DirectConnection);
}

LogOutput::~LogOutput()
{
    // Without a stop the loop would never end and the wait below would never return.
    if (m_thread.isRunning())
        LogOutput::stop();
    m_thread.wait();
    VEK_TSAN_ACQUIRE(&m_thread);
    m_thread.disconnect();
    disconnect();
    // Records handed to an output that never ran.
    releaseChain(m_queue.exchange(nullptr, std::memory_order_acquire));
}

void LogOutput::start()
{
    if (m_stopRequested.load(std::memory_order_relaxed) || m_thread.isRunning())
        return;
    m_thread.start(QThread::currentThread()->priority());
    m_running.store(true, std::memory_order_release);
}

bool LogOutput::isRunning() const
{
    return m_running.load(std::memory_order_acquire);
}

void LogOutput::stop()
{
    if (m_stopRequested.load(std::memory_order_relaxed))
        return;
    m_drainDeadline = QDeadlineTimer(m_drainTimeoutMs);
    m_stopRequested.store(true, std::memory_order_release);
    m_running.store(false, std::memory_order_release);
    m_thread.requestInterruption();
    releaseWaiters();
    // Posted behind the wake-ups already queued; whatever is still queued when the loop ends is written
    // by stopFinished_slot().
    post(quitEventType());
}

void LogOutput::setMaxPending(int records)
{
    m_maxPending.store(std::max(1, records), std::memory_order_relaxed);
    releaseWaiters();
}

void LogOutput::write(const log_info_ptr &info)
{
    // A place among the pending records is taken only while there is one; the compare-and-swap costs
    // what the plain increment did.
    int pending = m_pending.load(std::memory_order_relaxed);
    while (!(pending < m_maxPending.load(std::memory_order_relaxed)
        && m_pending.compare_exchange_weak(pending, pending + 1, std::memory_order_relaxed))) {
        if (pending >= m_maxPending.load(std::memory_order_relaxed) && !waitForRoom()) {
            // Nothing will make room: an output that is not running, or its own thread logging.
            m_pending.fetch_add(1, std::memory_order_relaxed);
            break;
        }
        pending = m_pending.load(std::memory_order_relaxed);
    }
    Node *node = makeNode(info);
    Node *head = m_queue.load(std::memory_order_relaxed);
    do {
        node->next = head;
    } while (!m_queue.compare_exchange_weak(head, node, std::memory_order_seq_cst, std::memory_order_relaxed));
    // Only the record that finds the list empty can find the output thread idle; a busy thread looks at
    // the list again before it goes idle (see customEvent()).
    if (head == nullptr && m_idle.load(std::memory_order_seq_cst) && m_idle.exchange(false, std::memory_order_seq_cst))
        wake();
}

bool LogOutput::waitForRoom()
{
    const auto outputWillMakeRoom = [this] {
        return m_running.load(std::memory_order_acquire) && !m_stopRequested.load(std::memory_order_acquire)
            && QThread::currentThread() != &m_thread;
    };
    if (!outputWillMakeRoom())
        return false;
    std::unique_lock<std::mutex> lock(m_roomMutex);
    // Pairs with madeRoom(): either the output thread sees this waiter, or this waiter sees the room.
    m_waiters.fetch_add(1, std::memory_order_seq_cst);
    while (m_pending.load(std::memory_order_seq_cst) > lowWater(m_maxPending.load(std::memory_order_relaxed))
        && outputWillMakeRoom())
        m_room.wait_for(lock, RoomRecheck);
    m_waiters.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

void LogOutput::madeRoom(int remaining)
{
    if (remaining == lowWater(m_maxPending.load(std::memory_order_relaxed))
        && m_waiters.load(std::memory_order_seq_cst) > 0)
        releaseWaiters();
}

void LogOutput::releaseWaiters()
{
    std::lock_guard<std::mutex> lock(m_roomMutex);
    m_room.notify_all();
}

bool LogOutput::wait(QDeadlineTimer deadline)
{
    const bool finished = m_thread.wait(deadline);
    if (finished)
        VEK_TSAN_ACQUIRE(&m_thread);
    return finished;
}

void LogOutput::writeRecord(const log_info_ptr &info)
{
    writeLine(info->level, m_formatter->format(info));
}

void LogOutput::close() { }

void LogOutput::threadStarted() { }

void LogOutput::wake()
{
    post(wakeEventType());
}

// Qt wakes the receiving thread only after it has let go of that thread's event queue. A loop that ends in
// between (on this very quit, or with a wake-up still on its way) would destroy its event dispatcher under
// that wake-up, so the end of the loop waits for a post under way, and nothing is posted after it.
void LogOutput::post(QEvent::Type type)
{
    std::lock_guard<std::mutex> lock(m_postMutex);
    if (m_loopEnded)
        return;
    QEvent *event = new QEvent(type);
    VEK_TSAN_RELEASE(this);
    QCoreApplication::postEvent(this, event);
}

void LogOutput::customEvent(QEvent *event)
{
    VEK_TSAN_ACQUIRE(this);
    if (event->type() == quitEventType()) {
        m_thread.quit();
        return;
    }
    if (event->type() != wakeEventType()) {
        QObject::customEvent(event);
        return;
    }
    // Waking an idle output thread costs the logging thread a system call, several microseconds. While
    // records keep coming the thread therefore stays awake: after each batch it naps briefly, so that the
    // next records gather into one batch, and goes idle only when a nap brought none. It returns to its
    // event loop after a bounded time, so that timers, sockets and the stop are served in between.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    bool napWasEmpty = false;
    for (;;) {
        Node *batch = m_queue.exchange(nullptr, std::memory_order_acquire);
        if (batch)
            writeQueued(batch);
        else if (napWasEmpty)
            break;
        napWasEmpty = batch == nullptr;
        if (m_stopRequested.load(std::memory_order_relaxed))
            break;
        if (Clock::now() - start > BusyLimit) {
            wake(); // still awake: continue after the other events
            return;
        }
        QThread::usleep(NapMicroseconds);
    }
    // Going idle and then looking at the list pairs with write(): either a writer sees the idle flag and
    // wakes this thread, or this thread sees the writer's record and wakes itself.
    m_idle.store(true, std::memory_order_seq_cst);
    if (m_queue.load(std::memory_order_seq_cst) != nullptr && m_idle.exchange(false, std::memory_order_seq_cst))
        wake();
}

void LogOutput::writeQueued(Node *newestFirst)
{
    m_batch.clear();
    for (Node *node = newestFirst; node; node = node->next)
        m_batch.push_back(node);
    for (auto it = m_batch.rbegin(); it != m_batch.rend(); ++it) {
        madeRoom(m_pending.fetch_sub(1, std::memory_order_seq_cst) - 1);
        write_slot((*it)->info);
        releaseNode(*it);
    }
    m_batch.clear();
}

void LogOutput::write_slot(const log_info_ptr &info)
{
    if (m_stopRequested.load(std::memory_order_acquire) && m_drainDeadline.hasExpired()) {
        ++m_dropped;
        return;
    }
    guarded("write a record", [&] { writeRecord(info); });
}

void LogOutput::stopFinished_slot()
{
    {
        // Runs before the thread deletes its event dispatcher.
        std::lock_guard<std::mutex> lock(m_postMutex);
        m_loopEnded = true;
    }
    // Records queued behind the quit, or handed over after it, get the same deadline.
    while (Node *batch = m_queue.exchange(nullptr, std::memory_order_acquire))
        writeQueued(batch);
    guarded("close", [this] { close(); });
    if (m_dropped > 0)
        qWarning("Log output dropped %d queued records that it could not write before its stop deadline", m_dropped);
    m_dropped = 0;
    VEK_TSAN_RELEASE(&m_thread);
}

} // namespace Log
