/*
 * Keeps the agents' latest statuses and loads under one read-write lock and picks an agent for a
 * scan. Both selections narrow the status table the same way: candidateAgents() filters it, then
 * mostEnginesCandidate() keeps the agents with the highest engine count. findAgent() takes the
 * first of these, while selectAgent() goes on to compare loads. Candidates point at keys inside
 * the table, so these helpers need the lock already held, and the chosen id is copied out before
 * it is released.
 */
#include "core/agent/agentpool.h"

#include "common/base/exception.h"
#include "common/base/sanitizerannotations.h"

#include <algorithm>
#include <string>

namespace vek::core {

namespace {

using protocol::AgentMsg_Status;

constexpr int AnyPlatform = 0;
constexpr int WindowsPlatform = 2;
constexpr unsigned AntiMalwareEngineType = 1;
constexpr int ServiceUnavailable = 503;

QString noAvailableAgent()
{
    return QStringLiteral("No available agent");
}

bool runsWindowsOs(const AgentMsg_Status &status)
{
    return status.os().find("Windows") != std::string::npos;
}

// The anti-malware engines that are not excluded; the ids compare exactly, as UTF-8 bytes.
int antiMalwareEngineCount(const std::vector<std::string> &antiMalwareEngines, const std::vector<std::string> &excluded)
{
    if (excluded.empty())
        return int(antiMalwareEngines.size());
    int count = 0;
    // An id that an agent reports twice counts twice; with engines a, b, c and b excluded the
    // result is 2.
    for (const std::string &engine : antiMalwareEngines)
        count += std::find(excluded.begin(), excluded.end(), engine) == excluded.end();
    return count;
}

} // namespace

// The Windows flag is read from the member, not from the parameter, which has been moved from by
// then; this relies on status being declared before runsWindows.
AgentPool::Agent::Agent(AgentMsg_Status reported)
    : status(std::move(reported))
    , runsWindows(runsWindowsOs(status))
{
    for (const auto &engine : status.engine()) {
        if (engine.type() == AntiMalwareEngineType)
            antiMalwareEngines.push_back(engine.id());
    }
}

AgentPool::AgentPool() = default;

AgentPool::~AgentPool() = default;

bool AgentPool::isLocalAgentId(const QString &agentId)
{
    // ":17" has its last colon at 0 and is local, "host:4000" has it at 4 and is not. An empty id
    // counts as local, a non-empty one without a colon does not.
    const qsizetype colon = agentId.lastIndexOf(QLatin1Char(':'));
    return colon < 0 ? agentId.isEmpty() : colon == 0;
}

std::vector<AgentPool::Candidate> AgentPool::candidateAgents(int platform, bool localOnly, bool skipAgentsWithIssues,
    bool checkEngines, int minEngines, const QStringList &excludedEngines) const
{
    std::vector<std::string> excluded;
    if (checkEngines) {
        excluded.reserve(size_t(excludedEngines.size()));
        for (const QString &engine : excludedEngines)
            excluded.push_back(engine.toStdString());
    }

    std::vector<Candidate> candidates;
    candidates.reserve(size_t(m_statuses.size()));
    // Whether an agent failed the engine check and nothing else: the answer must not depend on where in the
    // table's order it stands, so it is read after the walk.
    bool rejectedForEnginesOnly = false;
    for (auto it = m_statuses.cbegin(), end = m_statuses.cend(); it != end; ++it) {
        const Agent &agent = it.value();
        if (platform != AnyPlatform && (platform == WindowsPlatform) != agent.runsWindows)
            continue;
        if (skipAgentsWithIssues && agent.status.issue_size() > 0)
            continue;
        const bool enginesShort
            = checkEngines && antiMalwareEngineCount(agent.antiMalwareEngines, excluded) < minEngines;
        // Locality is tested before the engine shortfall is noted, so a remote agent short of
        // engines does not turn a plain lack of local agents into the 503 below.
        if (localOnly && !isLocalAgentId(it.key()))
            continue;
        if (enginesShort) {
            rejectedForEnginesOnly = true;
            continue;
        }
        // This counts engines of every type, excluded ones too, unlike the check above.
        candidates.push_back({ &it.key(), agent.status.engine_size() });
    }

    if (candidates.empty() && rejectedForEnginesOnly)
        throw RestException(ServiceUnavailable,
            QStringLiteral("Failed to request scan. Insufficient number of anti-malware engines active. Try again "
                           "later."));
    mostEnginesCandidate(candidates);
    return candidates;
}

void AgentPool::mostEnginesCandidate(std::vector<Candidate> &candidates)
{
    // With engine counts 3, 5 and 5 the two fives stay. When no candidate has an engine, most
    // stays 0 and none is dropped.
    int most = 0;
    for (const Candidate &candidate : candidates)
        most = std::max(most, candidate.engineCount);
    candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                         [most](const Candidate &candidate) { return candidate.engineCount != most; }),
        candidates.end());
}

const QString &AgentPool::leastLoadedCandidate(const std::vector<Candidate> &candidates) const
{
    // Needs at least one candidate. The returned reference is a key of m_statuses, valid while the
    // caller holds the lock.
    const QString *best = candidates.front().id;
    int bestLoad = m_loads.value(*best, 0);
    for (auto it = candidates.begin() + 1; it != candidates.end(); ++it) {
        const int load = m_loads.value(*it->id, 0);
        // An agent without a recorded load counts as 0. On equal loads a local agent displaces the
        // earlier choice: remote 2, then local 2, gives the local one.
        if (load < bestLoad || (load == bestLoad && isLocalAgentId(*it->id))) {
            best = it->id;
            bestLoad = load;
        }
    }
    return *best;
}

QString AgentPool::findAgent(int platform, bool skipAgentsWithIssues) const
{
    QReadLocker locker(&m_agentsLock);
    const SanitizerLockScope scope(&m_agentsLock);
    if (m_statuses.isEmpty())
        throw Exception(noAvailableAgent());
    // With the engine check off, the minimum of 1 has no effect and the 503 cannot arise here.
    const std::vector<Candidate> candidates
        = candidateAgents(platform, false, skipAgentsWithIssues, false, 1, QStringList());
    if (candidates.empty())
        throw Exception(QStringLiteral("No available agent for the specific platform"));
    return *candidates.front().id;
}

QString AgentPool::selectAgent(int platform, bool localOnly, int maxLoad, bool checkEngines, int minEngines,
    const QStringList &excludedEngines) const
{
    QReadLocker locker(&m_agentsLock);
    const SanitizerLockScope scope(&m_agentsLock);
    if (m_statuses.isEmpty())
        throw Exception(noAvailableAgent());
    const std::vector<Candidate> candidates
        = candidateAgents(platform, localOnly, false, checkEngines, minEngines, excludedEngines);
    if (candidates.empty())
        throw Exception(QStringLiteral("No available agent for the specific platform"));
    const QString &best = leastLoadedCandidate(candidates);
    // The limit is exclusive: with maxLoad 4 a load of 3 is accepted and 4 refused. Loads were
    // compared among the agents with the most engines, so this can refuse while one with fewer
    // engines is idle.
    if (m_loads.value(best, 0) >= maxLoad)
        throw RestException(ServiceUnavailable, QStringLiteral("Server is too busy. Try again later."));
    return best;
}

AgentMsg_Status AgentPool::copyStatus(const AgentMsg_Status &status)
{
    return AgentMsg_Status(status);
}

AgentMsg_Status AgentPool::agentStatus(const QString &agentId, bool *found) const
{
    QReadLocker locker(&m_agentsLock);
    const SanitizerLockScope scope(&m_agentsLock);
    const auto it = m_statuses.constFind(agentId);
    *found = it != m_statuses.cend();
    return *found ? copyStatus(it.value().status) : AgentMsg_Status();
}

void AgentPool::removeAgent(const QString &agentId)
{
    QWriteLocker locker(&m_agentsLock);
    const SanitizerLockScope scope(&m_agentsLock);
    m_statuses.remove(agentId);
    // The load goes with the status, so an id that returns does not inherit its old load.
    m_loads.remove(agentId);
}

int AgentPool::agentCount() const
{
    QReadLocker locker(&m_agentsLock);
    const SanitizerLockScope scope(&m_agentsLock);
    return int(m_statuses.size());
}

void AgentPool::setAgentStatus(const QString &agentId, AgentMsg_Status status)
{
    QWriteLocker locker(&m_agentsLock);
    const SanitizerLockScope scope(&m_agentsLock);
    // QHash::emplace() replaces the value of a key already there, so a repeated report takes
    // effect, with its engine list and Windows flag rebuilt.
    m_statuses.emplace(agentId, std::move(status));
}

void AgentPool::setAgentLoad(const QString &agentId, int load)
{
    QWriteLocker locker(&m_agentsLock);
    const SanitizerLockScope scope(&m_agentsLock);
    // A load alone does not make an agent selectable, as the selections walk m_statuses.
    m_loads.insert(agentId, load);
}

} // namespace vek::core
