/*
 * Runs the communication manager on its own thread and hands its pointer to other threads through
 * a mutex-guarded flag and a condition variable.
 */
#include "core/agent/agentserver.h"

namespace vek::core::communication {

AgentServer::AgentServer(AgentPool *pool, CoreCommunicationManager::Settings settings)
    : m_pool(pool)
    , m_settings(std::move(settings))
{
}

AgentServer::~AgentServer() = default;

std::unique_ptr<CoreCommunicationManager> AgentServer::createManager(
    AgentPool *pool, const CoreCommunicationManager::Settings &settings)
{
    return std::make_unique<CoreCommunicationManager>(pool, settings);
}

void AgentServer::prepare()
{
    m_manager = createManager(m_pool, m_settings);
    // If start() throws, publish() is not reached here, and waiters stay blocked until finalize()
    // publishes null.
    m_manager->start();
    publish(m_manager.get());
}

void AgentServer::finalize()
{
    // The channels belong to this thread, so they go before it ends.
    m_manager.reset();
    publish(nullptr);
}

void AgentServer::publish(CoreCommunicationManager *manager)
{
    std::lock_guard lock(m_readyMutex);
    m_prepared = true;
    m_readyManager = manager;
    m_readyChanged.notify_all();
}

CoreCommunicationManager *AgentServer::waitForManager()
{
    std::unique_lock lock(m_readyMutex);
    // The flag is tested before sleeping, so a publish that came first is not missed; it is not
    // reset, so later calls return at once.
    m_readyChanged.wait(lock, [this] { return m_prepared; });
    return m_readyManager;
}

} // namespace vek::core::communication
