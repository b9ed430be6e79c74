#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

class QJSEngine;

namespace vek::workflow {

// Interrupts evaluations that run past the time limit: one thread for a whole pool, sleeping until the
// earliest deadline and only woken by an evaluation that finds it idle.
class EvaluationWatchdog
{
public:
    EvaluationWatchdog(std::chrono::milliseconds limit, int slotCount);
    ~EvaluationWatchdog();

    // Called on an evaluator's thread around one evaluation; each evaluator has a slot of its own.
    void begin(int slot, QJSEngine *engine);
    // True when the watchdog interrupted the engine during this evaluation (the engine is re-enabled).
    bool end(int slot);

private:
    struct Slot
    {
        QJSEngine *engine = nullptr;
        std::chrono::steady_clock::time_point deadline;
        bool busy = false;
        bool interrupted = false;
    };

    void watch();

    const std::chrono::milliseconds m_limit;
    // Standard primitives rather than Qt's: ThreadSanitizer sees through them without a Qt built for it.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<Slot> m_slots;
    bool m_idle = false; // waiting without a deadline
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace vek::workflow
