#pragma once

#include "common/base/clock.h"
#include "common/communication/basecommunicationmanager.h"
#include "common/protocol/rest/AgentMsg.pb.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QMap>
#include <QReadWriteLock>
#include <QSet>

#include <atomic>

class QLocalServer;
class QTcpServer;
class QTimer;

namespace vek::core {
class AgentPool;
}

namespace vek::communication {
class FrameBudget;
}

namespace vek::core::communication {

class DataChannelRequest;
class PendingTaskResult;

// The core's side of the agent protocol: accepts agents over TCP and the local socket, admits control channels
// up to the agent limit, hands data channels to the requests that asked for them, delivers task results to their
// waiters, signals engine crashes and time-outs, sends heartbeats and forgets agents that leave. Lives on the
// thread that created it; the request tables may be used from any thread.
class CoreCommunicationManager : public vek::communication::BaseCommunicationManager
{
    Q_OBJECT

public:
    using BaseChannel = vek::communication::BaseChannel;

    struct Settings
    {
        // Agents must reach this address over a trusted network: the protocol carries no credential.
        QHostAddress listenAddress = QHostAddress(QHostAddress::LocalHost);
        quint16 port = 0; // 0: any free port
        // The local socket; its directory is made private to the process user. Empty: no local listener.
        QString localSocketPath;
        int maxAgentCount = 1;
        qint64 agentTimeout = 60000; // ms of silence after which a control channel counts as dead
        int heartbeatPeriod = 5000; // ms
        // Connections that may wait for their hello at once, and the bytes that they may hold together (what has
        // arrived of their frames, and their messages parsed and not yet handled). At either bound the listeners
        // take no more connections until a place or bytes come back; the connections wait in the listen queue
        // meanwhile. One connection's frame may take no more than a sixteenth of the bytes.
        int maxAwaitingHello = 64;
        qint64 maxAwaitingHelloBytes = 64 * 1024 * 1024;
    };

    // Before a connection's hello is admitted, frames from this length on (or from maxAwaitingHelloBytes on, if
    // lower) are refused on their header, and frames of more fields than HelloFieldLimit before they are parsed.
    // A hello carries each of the agent's engines in full, features and preference schemas included: thirty
    // engines with a file-type catalogue of 20,000 types come to about 1.3 MB in some 300 fields.
    static constexpr quint32 HelloFrameLimit = 4 * 1024 * 1024;
    static constexpr int HelloFieldLimit = 4096;

    CoreCommunicationManager(AgentPool *pool, Settings settings, const Clock *clock = Clock::system());
    ~CoreCommunicationManager() override;

    // Opens the listeners and starts the heartbeat, on the manager's thread; throws vek::Exception when a
    // listener cannot be opened.
    void start();
    // The bound TCP port, once started.
    quint16 tcpPort() const { return m_tcpPort.load(); }

    // Requesters, from any thread. An entry is the requester's until it removes it; remove it before
    // destroying it.
    void addDataChannelRequest(const QByteArray &requestId, DataChannelRequest *request);
    void removeDataChannelRequest(const QByteArray &requestId);
    void addPendingTaskResult(const QByteArray &taskId, PendingTaskResult *waiter);
    void removePendingTaskResult(const QByteArray &taskId);

    virtual qint64 agentTimeout() const;

Q_SIGNALS:
    // Asks for a heartbeat from any thread.
    void update_signal();
    void enginecrashed_signal(QString engineId);

public Q_SLOTS:
    void handleNewConnection_slot();
    void handleNewLocalConnection_slot();
    void incomingMessage_slot();
    void removeAgent_slot();
    void update_slot();

protected:
    // Receives every status of an admitted agent and owns it; stores it in the pool under the channel id.
    virtual void handleStatus(BaseChannel *channel, protocol::AgentMsg_Status *status);

    AgentPool *pool() const { return m_pool; }
    const Clock *clock() const { return m_clock; }
    int awaitingHelloCount() const { return int(m_awaitingHello.size()); }

private:
    bool mayTakeConnection() const;
    void notePause();
    bool connectionsToAccept() const;
    void takeWaitingConnections();
    void scheduleTaking();
    void watchChannel(BaseChannel *channel);
    void boundUntrusted(BaseChannel *channel);
    void handleMessagesOf(BaseChannel *channel);
    void closeAtDeadline(BaseChannel *channel);
    void endHelloWait(BaseChannel *channel);
    void trustChannel(BaseChannel *channel);
    void unwatchChannel(BaseChannel *channel);
    void keepChannel(BaseChannel *channel);
    BaseChannel *watchedSender() const;
    bool isAdmitted(const BaseChannel *channel) const;
    void handleMessage(BaseChannel *channel, protocol::AgentMsg &message);
    void handleHello(BaseChannel *channel, const protocol::AgentMsg_Hello &hello);
    void handleControlHello(BaseChannel *channel);
    void handleDataHello(BaseChannel *channel, const std::string &requestId);
    void handleResult(BaseChannel *channel, protocol::AgentMsg_TaskResult *result);
    void handleEvent(BaseChannel *channel, protocol::AgentMsg_Event *event);
    void dropChannel(BaseChannel *channel);
    void purgeTimedOutAgents();
    void openLocalListener();
    void reopenLocalListener();
    qint64 now() const;

    AgentPool *const m_pool;
    const Settings m_settings;
    const Clock *const m_clock;
    QTcpServer *m_tcpServer = nullptr;
    QLocalServer *m_localServer = nullptr;
    bool m_localListenerLost = false;
    QTimer *m_heartbeat = nullptr;
    std::atomic<quint16> m_tcpPort { 0 };
    // Channels whose messages this manager handles; queued notifications of others are stale.
    QSet<const QObject *> m_watched;
    // Channels that have not said hello yet, and their deadlines.
    QHash<const QObject *, QTimer *> m_awaitingHello;
    vek::communication::FrameBudget *m_helloBudget = nullptr;
    bool m_takingPaused = false;
    bool m_takingScheduled = false;

    mutable QReadWriteLock m_dataChannelLock;
    QMap<QByteArray, DataChannelRequest *> m_dataChannelRequests;
    mutable QReadWriteLock m_pendingResultLock;
    QMap<QByteArray, PendingTaskResult *> m_pendingResults;
};

} // namespace vek::core::communication
