#pragma once

#include "common/protocol/rest/AgentMsg.pb.h"

#include <QHash>
#include <QObject>
#include <QReadWriteLock>
#include <QString>
#include <QStringList>

#include <string>
#include <vector>

namespace vek::core {

// The connected scan agents with their latest status and current load, and the choice of the agent that is
// to take a scan request. Agents are known by the id of their control channel.
class AgentPool : public QObject
{
    Q_OBJECT

public:
    AgentPool();
    ~AgentPool() override;

    // Some agent of the platform (0 any, 2 Windows, other numbers the others); throws vek::Exception when
    // there is none.
    virtual QString findAgent(int platform, bool skipAgentsWithIssues) const;
    // The least-loaded suitable agent among those with the most engines; throws vek::Exception when there is
    // none, vek::RestException 503 when the engines fall short or the agent is too busy.
    virtual QString selectAgent(int platform, bool localOnly, int maxLoad, bool checkEngines, int minEngines,
        const QStringList &excludedEngines) const;
    // A copy of the agent's latest status; an empty status, with *found false, for an unknown agent.
    virtual protocol::AgentMsg_Status agentStatus(const QString &agentId, bool *found) const;

    void removeAgent(const QString &agentId);
    int agentCount() const;

    // Replaces the agent's status; the agent enters the pool with its first one.
    void setAgentStatus(const QString &agentId, protocol::AgentMsg_Status status);
    void setAgentLoad(const QString &agentId, int load);

    // A local agent's id has nothing before its last ":".
    static bool isLocalAgentId(const QString &agentId);

private:
    // A status with what every selection reads of it, taken out once when it is stored.
    struct Agent
    {
        explicit Agent(protocol::AgentMsg_Status status);

        protocol::AgentMsg_Status status;
        bool runsWindows;
        std::vector<std::string> antiMalwareEngines;
    };

    struct Candidate
    {
        const QString *id;
        int engineCount;
    };

    std::vector<Candidate> candidateAgents(int platform, bool localOnly, bool skipAgentsWithIssues, bool checkEngines,
        int minEngines, const QStringList &excludedEngines) const;
    static void mostEnginesCandidate(std::vector<Candidate> &candidates);
    const QString &leastLoadedCandidate(const std::vector<Candidate> &candidates) const;
    static protocol::AgentMsg_Status copyStatus(const protocol::AgentMsg_Status &status);

    // Guards both tables; a selection holds it for reading from the emptiness check to the chosen load.
    mutable QReadWriteLock m_agentsLock;
    QHash<QString, Agent> m_statuses;
    QHash<QString, int> m_loads;
};

} // namespace vek::core
