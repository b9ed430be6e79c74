#pragma once

#include "common/base/eventloopthread.h"
#include "core/agent/corecommunicationmanager.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace vek::core::communication {

// The agent server's thread: its set-up creates and starts the communication manager, so that the manager's
// listeners, channels and heartbeat timer belong to this thread; the manager is deleted here when it ends.
class AgentServer : public EventLoopThread
{
    Q_OBJECT

public:
    AgentServer(AgentPool *pool, CoreCommunicationManager::Settings settings);
    ~AgentServer() override;

    // Any thread, after start(): waits until the manager listens and returns it (valid until the thread ends);
    // null when the set-up failed, whose reason exception() holds once the thread has finished.
    CoreCommunicationManager *waitForManager();

protected:
    void prepare() override;
    void finalize() override;
    // Tests derive to put a manager of their own in.
    virtual std::unique_ptr<CoreCommunicationManager> createManager(
        AgentPool *pool, const CoreCommunicationManager::Settings &settings);

private:
    void publish(CoreCommunicationManager *manager);

    AgentPool *const m_pool;
    const CoreCommunicationManager::Settings m_settings;
    std::unique_ptr<CoreCommunicationManager> m_manager; // server thread only
    std::mutex m_readyMutex;
    std::condition_variable m_readyChanged;
    bool m_prepared = false;
    CoreCommunicationManager *m_readyManager = nullptr;
};

} // namespace vek::core::communication
