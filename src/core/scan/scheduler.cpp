#include "core/scan/scheduler.h"

#include <algorithm>
#include <limits>

namespace vek::core {

float Scheduler::boundedIncrease(float value, float step, int upper)
{
    const float result = value + step;
    return result > float(upper) ? float(upper) : result;
}

float Scheduler::boundedDecrease(float value, float step, int lower)
{
    const float result = value - step;
    return float(lower) > result ? float(lower) : result;
}

Scheduler::Scheduler()
    : Scheduler(IntervalSettings())
{
}

Scheduler::Scheduler(const IntervalSettings &settings)
    : m_settings(settings)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &Scheduler::internal_timeout_slot);
}

Scheduler::~Scheduler() = default;

void Scheduler::start()
{
    // float(INT_MAX) rounds up to 2^31, which the cast would make negative and QTimer would refuse, so that
    // the scheduler stopped for good; a float beyond int has no defined cast at all.
    constexpr double Lowest = std::numeric_limits<int>::min();
    constexpr double Highest = std::numeric_limits<int>::max();
    m_timer.start(static_cast<int>(std::clamp(double(m_settings.interval), Lowest, Highest)));
}

void Scheduler::stop()
{
    m_timer.stop();
}

void Scheduler::resetAndStart()
{
    m_settings.interval = float(m_settings.minimum);
    start();
}

void Scheduler::increaseInterval()
{
    m_settings.interval = boundedIncrease(m_settings.interval, float(m_settings.step), m_settings.maximum);
}

void Scheduler::decreaseInterval()
{
    m_settings.interval = boundedDecrease(m_settings.interval, float(m_settings.step), m_settings.minimum);
}

void Scheduler::increaseIntervalWithFactor(float factor)
{
    m_settings.interval = boundedIncrease(m_settings.interval, float(m_settings.step) * factor, m_settings.maximum);
    // A negative factor would otherwise take the pause below the minimum, or below zero.
    if (factor < 0 && m_settings.interval < float(m_settings.minimum))
        m_settings.interval = float(m_settings.minimum);
}

void Scheduler::increaseIntervalWithFactor()
{
    increaseIntervalWithFactor(0.1f);
}

void Scheduler::internal_timeout_slot()
{
    emit timeout();
    // Also undoes an increaseInterval() that a receiver made during the emission, so such a receiver keeps
    // the pause as it was (or at the maximum less one step); only a factor above 1 lengthens it.
    decreaseInterval();
    start();
}

} // namespace vek::core
