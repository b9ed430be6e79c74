/*
 * Keeps both wait settings in process-wide atomics that any thread may read or change without a
 * lock; relaxed order is enough as no other data is published through them.
 */
#include "common/communication/channeltimeouts.h"

#include <atomic>

namespace vek::communication {

namespace {
std::atomic<int> s_defaultTimeout { 60000 };
std::atomic<int> s_pollPeriod { 1000 };
} // namespace

int defaultChannelTimeout()
{
    return s_defaultTimeout.load(std::memory_order_relaxed);
}

void setDefaultChannelTimeout(int msecs)
{
    s_defaultTimeout.store(msecs, std::memory_order_relaxed);
}

int channelPollPeriod()
{
    return s_pollPeriod.load(std::memory_order_relaxed);
}

void setChannelPollPeriod(int msecs)
{
    s_pollPeriod.store(msecs, std::memory_order_relaxed);
}

} // namespace vek::communication
