/*
 * Spends a limited time per timer firing on cleanup and tunes that time by the outcome. A firing
 * emits timeout(bool &) in a loop, then adjusts interval and burst and starts the timer again.
 */
#include "core/scan/cleanupscheduler.h"

namespace vek::core {

CleanupScheduler::CleanupScheduler(const Clock *clock)
    : m_clock(clock ? clock : Clock::system())
{
    // Drops whatever the base constructor connected from this signal to this object; such a
    // handler would otherwise run at each firing besides the slot connected next.
    disconnect(&timer(), &QTimer::timeout, this, nullptr);
    connect(&timer(), &QTimer::timeout, this, &CleanupScheduler::cleanup_internal_timeout_slot);
}

CleanupScheduler::~CleanupScheduler() = default;

void CleanupScheduler::increaseBurst()
{
    m_burst = boundedIncrease(m_burst, float(BurstStep), MaximumBurst);
}

void CleanupScheduler::decreaseBurst()
{
    m_burst = boundedDecrease(m_burst, float(BurstStep), MinimumBurst);
}

void CleanupScheduler::cleanup_internal_timeout_slot()
{
    const QDateTime started = m_clock->now();
    bool finished = false;
    // At least one emission; the last one may overrun the burst.
    for (;;) {
        // The budget is checked after the emission, and strictly: with a burst of 100, 100 ms
        // elapsed brings another round and 101 ends the loop.
        emit timeout(finished);
        if (finished || started.msecsTo(m_clock->now()) > static_cast<qint64>(m_burst))
            break;
    }
    decreaseInterval();
    // Adjusted directly, not through the virtual burst slots.
    m_burst = finished ? boundedDecrease(m_burst, float(BurstStep), MinimumBurst)
                       : boundedIncrease(m_burst, float(BurstStep), MaximumBurst);
    start();
}

} // namespace vek::core
