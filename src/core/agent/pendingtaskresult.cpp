/*
 * Passes task results from a delivering thread to a waiting one through a list guarded by m_mutex;
 * the disconnect flag has its own lock, so reading it does not contend with the wait.
 */
#include "core/agent/pendingtaskresult.h"

#include <chrono>

namespace vek::core::communication {

PendingTaskResult::PendingTaskResult(QString agentId)
    : m_agentId(std::move(agentId))
{
}

std::vector<PendingTaskResult::Result> PendingTaskResult::waitForResults(QDeadlineTimer deadline)
{
    std::unique_lock lock(m_mutex);
    const auto arrived = [this] { return !m_results.empty(); };
    if (deadline.isForever())
        m_arrived.wait(lock, arrived);
    else
        m_arrived.wait_until(lock, deadline.deadline<std::chrono::steady_clock>(), arrived);
    // Empties the list while still locked, so each result is handed out once; after a timeout
    // without results the vector is empty.
    return std::exchange(m_results, {});
}

bool PendingTaskResult::agentDisconnected() const
{
    std::shared_lock lock(m_flagLock);
    return m_agentDisconnected;
}

void PendingTaskResult::deliver(Result result)
{
    std::lock_guard lock(m_mutex);
    m_results.push_back(std::move(result));
    m_arrived.notify_all();
}

void PendingTaskResult::setAgentDisconnected()
{
    std::unique_lock lock(m_flagLock);
    m_agentDisconnected = true;
}

} // namespace vek::core::communication
