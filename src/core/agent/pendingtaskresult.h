#pragma once

#include "common/protocol/rest/AgentMsg.pb.h"

#include <QDeadlineTimer>
#include <QString>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace vek::core::communication {

// A requester's wait for the results of a task that it sent to an agent. The agent server appends each
// result from that agent's control channel; the requester takes them.
class PendingTaskResult
{
public:
    using Result = std::unique_ptr<protocol::AgentMsg_TaskResult>;

    // agentId: the agent that received the task; only its results count.
    explicit PendingTaskResult(QString agentId);
    PendingTaskResult(const PendingTaskResult &) = delete;
    PendingTaskResult &operator=(const PendingTaskResult &) = delete;

    const QString &agentId() const { return m_agentId; }

    // Waits until at least one result is there or the deadline passes; takes and returns what is there.
    std::vector<Result> waitForResults(QDeadlineTimer deadline);
    // Whether the agent's control channel went away meanwhile. A disconnection does not wake the wait.
    bool agentDisconnected() const;

    // Agent server: appends a result (taking it over) and wakes the requester.
    void deliver(Result result);
    // Agent server.
    void setAgentDisconnected();

private:
    const QString m_agentId;
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<Result> m_results;
    mutable std::shared_mutex m_flagLock;
    bool m_agentDisconnected = false;
};

} // namespace vek::core::communication
