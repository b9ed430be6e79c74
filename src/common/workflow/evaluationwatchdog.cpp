/*
 * Enforces a time limit on running scripts. begin() and end() bracket one evaluation in its slot
 * on the evaluator's thread, while watch() scans the slots on the watchdog's own thread and
 * interrupts each engine that is due. All three touch the slots only under one mutex, which
 * watch() gives up only while it sleeps.
 */
#include "common/workflow/evaluationwatchdog.h"

#include <QJSEngine>

namespace vek::workflow {

EvaluationWatchdog::EvaluationWatchdog(std::chrono::milliseconds limit, int slotCount)
    : m_limit(limit)
    , m_slots(static_cast<size_t>(qMax(slotCount, 0)))
    , m_thread([this] { watch(); })
{
}

EvaluationWatchdog::~EvaluationWatchdog()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void EvaluationWatchdog::begin(int slot, QJSEngine *engine)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Slot &entry = m_slots[static_cast<size_t>(slot)];
    entry.engine = engine;
    entry.deadline = std::chrono::steady_clock::now() + m_limit;
    entry.busy = true;
    entry.interrupted = false;
    // Every deadline is "now + limit", so a new one never comes before those the watchdog already waits for.
    if (m_idle) {
        m_idle = false;
        m_wake.notify_one();
    }
}

// The flag is cleared under the lock that watch() sets it under, so a late interrupt cannot hit
// the slot's next evaluation.
bool EvaluationWatchdog::end(int slot)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Slot &entry = m_slots[static_cast<size_t>(slot)];
    entry.busy = false;
    if (!entry.interrupted)
        return false;
    entry.interrupted = false;
    entry.engine->setInterrupted(false);
    return true;
}

void EvaluationWatchdog::watch()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        const auto now = std::chrono::steady_clock::now();
        bool waiting = false;
        std::chrono::steady_clock::time_point earliest;
        for (Slot &entry : m_slots) {
            if (!entry.busy || entry.interrupted)
                continue;
            if (entry.deadline <= now) {
                // Thread-safe by design of the engine: this is how a script is stopped from outside.
                entry.engine->setInterrupted(true);
                entry.interrupted = true;
            } else if (!waiting || entry.deadline < earliest) {
                earliest = entry.deadline;
                waiting = true;
            }
        }
        // An ended evaluation does not cut this sleep short. With a limit of 1000 ms and starts at
        // 0 and 300, the thread wakes at 1000 even if the first has ended, then sleeps until 1300.
        if (waiting) {
            m_wake.wait_until(lock, earliest);
        } else {
            m_idle = true;
            m_wake.wait(lock);
            m_idle = false;
        }
    }
}

} // namespace vek::workflow
