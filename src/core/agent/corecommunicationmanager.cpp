#include "core/agent/corecommunicationmanager.h"

#include "common/base/exception.h"
#include "common/base/sanitizerannotations.h"
#include "common/communication/acceptretry.h"
#include "common/communication/frame.h"
#include "common/communication/framebudget.h"
#include "common/communication/localchannel.h"
#include "common/communication/messagetext.h"
#include "common/communication/tcpchannel.h"
#include "common/log/log.h"
#include "common/platform/peercredentials.h"
#include "common/platform/privatedirectory.h"
#include "common/protocol/rest/CoreMsg.pb.h"
#include "core/agent/agentpool.h"
#include "core/agent/datachannelrequest.h"
#include "core/agent/pendingtaskresult.h"

#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <limits>
#include <memory>
#include <poll.h>
#include <unistd.h>

namespace vek::core::communication {

namespace {

using vek::communication::LocalChannel;
using vek::communication::TcpChannel;

constexpr const char *Category = "core.network";

// Connections wait in the kernel's listen queue while the listeners take no more; a few hundred agents reconnect
// at once after a restart. The system caps it (net.core.somaxconn).
constexpr int ListenBacklog = 1024;
// Connections left in a listener's own queue: Qt then accepts no more, the TCP listener once one waits there, the
// local one once three do (it compares the queue before adding the connection it accepts, and with "<=").
constexpr int ListenerQueue = 1;
// What a socket reads ahead of its channel until its peer is trusted, also while it waits in a listener's queue:
// Qt reads an accepted socket into an unbounded buffer.
constexpr qint64 UntrustedReadBufferBytes = 64 * 1024;

google::protobuf::Message *newAgentMsg()
{
    return new protocol::AgentMsg;
}

QString number(qint64 value)
{
    return QString::number(value);
}

// A data channel must come from the agent its request went to: a local agent opens it on the local socket, an
// agent on TCP from its own address.
bool comesFromAgent(const vek::communication::BaseChannel *channel, const QString &agentId)
{
    if (AgentPool::isLocalAgentId(agentId))
        return qobject_cast<const LocalChannel *>(channel) != nullptr;
    if (!qobject_cast<const TcpChannel *>(channel))
        return false;
    const QHostAddress agentAddress(agentId.section(QLatin1Char(':'), 0, -2));
    return !agentAddress.isNull() && static_cast<const QTcpSocket *>(channel->device())->peerAddress() == agentAddress;
}

template <class Listener> void boundQueue(Listener *listener)
{
    listener->setListenBacklogSize(ListenBacklog);
    listener->setMaxPendingConnections(ListenerQueue);
}

// Called as each connection is accepted, before its socket has read anything.
template <class Socket> void boundQueuedReads(QObject *listener)
{
    for (Socket *socket : listener->findChildren<Socket *>(Qt::FindDirectChildrenOnly))
        socket->setReadBufferSize(UntrustedReadBufferBytes);
}

// Enters the entry under the key, or removes the key's entry when it is null.
template <class Entry>
void setEntry(QReadWriteLock &lock, QMap<QByteArray, Entry *> &table, const QByteArray &key, Entry *entry)
{
    QWriteLocker locker(&lock);
    const SanitizerLockScope scope(&lock);
    if (entry)
        table.insert(key, entry);
    else
        table.remove(key);
}

} // namespace

CoreCommunicationManager::CoreCommunicationManager(AgentPool *pool, Settings settings, const Clock *clock)
    : m_pool(pool)
    , m_settings(std::move(settings))
    , m_clock(clock)
{
    connect(this, &CoreCommunicationManager::update_signal, this, &CoreCommunicationManager::update_slot);
    m_helloBudget = new vek::communication::FrameBudget(m_settings.maxAwaitingHelloBytes, this);
    connect(m_helloBudget, &vek::communication::FrameBudget::givenBack_signal, this,
        &CoreCommunicationManager::scheduleTaking);
}

CoreCommunicationManager::~CoreCommunicationManager()
{
    // Requesters on other threads may have used the tables last: their entries must be gone by now, and taking
    // the locks orders their last use before the tables go.
    {
        QWriteLocker dataChannels(&m_dataChannelLock);
        const SanitizerLockScope dataChannelsScope(&m_dataChannelLock);
        QWriteLocker pendingResults(&m_pendingResultLock);
        const SanitizerLockScope pendingResultsScope(&m_pendingResultLock);
    }
    // Channels not yet admitted are children of this object; their notifications must not come back here, and
    // the budget, an earlier child, goes before them.
    for (const QObject *channel : std::as_const(m_watched))
        disconnect(channel, nullptr, this, nullptr);
    disconnect(m_helloBudget, nullptr, this, nullptr);
    for (auto it = m_awaitingHello.cbegin(); it != m_awaitingHello.cend(); ++it)
        static_cast<BaseChannel *>(const_cast<QObject *>(it.key()))->setFrameBudget(nullptr);
}

void CoreCommunicationManager::start()
{
    m_tcpServer = new QTcpServer(this);
    boundQueue(m_tcpServer);
    connect(m_tcpServer, &QTcpServer::newConnection, this, &CoreCommunicationManager::handleNewConnection_slot);
    vek::communication::resumeAcceptingAfterErrors(m_tcpServer, [](const QString &error, int retryMs) {
        VEK_LOG_WARNING(5443, Category, "Agent listener cannot accept connections, retrying", { "error", error },
            { "retryMs", number(retryMs) });
    });
    if (!m_tcpServer->listen(m_settings.listenAddress, m_settings.port))
        throw Exception(QStringLiteral("Agent listener cannot listen on %1 port %2: %3")
                            .arg(m_settings.listenAddress.toString())
                            .arg(m_settings.port)
                            .arg(m_tcpServer->errorString()));
    m_tcpPort = m_tcpServer->serverPort();
    if (!m_settings.localSocketPath.isEmpty())
        openLocalListener();

    m_heartbeat = new QTimer(this);
    connect(m_heartbeat, &QTimer::timeout, this, &CoreCommunicationManager::update_slot);
    m_heartbeat->start(m_settings.heartbeatPeriod);
}

void CoreCommunicationManager::openLocalListener()
{
    const QString &path = m_settings.localSocketPath;
    const QString directory = QFileInfo(path).absolutePath();
    const platform::PrivateDirectory privateDirectory = platform::ensurePrivateDirectory(directory);
    if (!privateDirectory.refusal.isEmpty())
        throw Exception(
            QStringLiteral("Agent socket directory %1 is not private: %2").arg(directory, privateDirectory.refusal));
    m_localServer = new QLocalServer(this);
    m_localServer->setSocketOptions(QLocalServer::UserAccessOption);
    boundQueue(m_localServer);
    connect(
        m_localServer, &QLocalServer::newConnection, this, &CoreCommunicationManager::handleNewLocalConnection_slot);
    // The directory is ours alone, so whatever socket file is left there is from an earlier run.
    QLocalServer::removeServer(path);
    if (!m_localServer->listen(path))
        throw Exception(
            QStringLiteral("Agent listener cannot listen on %1: %2").arg(path, m_localServer->errorString()));
    // QLocalServer does not pause when an accept fails, as QTcpServer does: it closes for good and removes its
    // socket file, without a signal. Checked for and opened again, with the same options.
    auto *check = new QTimer(this);
    connect(check, &QTimer::timeout, this, &CoreCommunicationManager::reopenLocalListener);
    check->start(vek::communication::AcceptRetryMs);
}

void CoreCommunicationManager::reopenLocalListener()
{
    if (m_localServer->isListening())
        return;
    if (!m_localListenerLost) {
        m_localListenerLost = true;
        VEK_LOG_WARNING(5444, Category, "Agent local listener closed after a failed accept, listening again",
            { "socket", m_settings.localSocketPath }, { "error", m_localServer->errorString() });
    }
    QLocalServer::removeServer(m_settings.localSocketPath);
    if (m_localServer->listen(m_settings.localSocketPath)) {
        m_localListenerLost = false;
        // Connections left in its queue are taken again.
        scheduleTaking();
    }
}

qint64 CoreCommunicationManager::agentTimeout() const
{
    return m_settings.agentTimeout;
}

qint64 CoreCommunicationManager::now() const
{
    return m_clock->now().toMSecsSinceEpoch();
}

void CoreCommunicationManager::addDataChannelRequest(const QByteArray &requestId, DataChannelRequest *request)
{
    setEntry(m_dataChannelLock, m_dataChannelRequests, requestId, request);
}

void CoreCommunicationManager::removeDataChannelRequest(const QByteArray &requestId)
{
    setEntry<DataChannelRequest>(m_dataChannelLock, m_dataChannelRequests, requestId, nullptr);
}

void CoreCommunicationManager::addPendingTaskResult(const QByteArray &taskId, PendingTaskResult *waiter)
{
    setEntry(m_pendingResultLock, m_pendingResults, taskId, waiter);
}

void CoreCommunicationManager::removePendingTaskResult(const QByteArray &taskId)
{
    setEntry<PendingTaskResult>(m_pendingResultLock, m_pendingResults, taskId, nullptr);
}

void CoreCommunicationManager::handleNewConnection_slot()
{
    boundQueuedReads<QTcpSocket>(m_tcpServer);
    while (m_tcpServer->hasPendingConnections() && mayTakeConnection()) {
        QTcpSocket *socket = m_tcpServer->nextPendingConnection();
        VEK_LOG_DEBUG(32, Category, "Accepting agent", { "agentAddress", socket->peerAddress().toString() },
            { "agentPort", number(socket->peerPort()) });
        // Gone while it waited in the queue.
        if (socket->state() != QAbstractSocket::ConnectedState) {
            socket->deleteLater();
            continue;
        }
        watchChannel(new TcpChannel(socket, &newAgentMsg));
    }
    notePause();
}

void CoreCommunicationManager::handleNewLocalConnection_slot()
{
    boundQueuedReads<QLocalSocket>(m_localServer);
    // A local listener that closed after a failed accept has no notifier to enable until it listens again.
    while (m_localServer->isListening() && m_localServer->hasPendingConnections() && mayTakeConnection()) {
        QLocalSocket *socket = m_localServer->nextPendingConnection();
        const qintptr descriptor = socket->socketDescriptor();
        VEK_LOG_DEBUG(33, Category, "Accepting agent on local socket", { "socket", m_localServer->fullServerName() },
            { "socketDescriptor", number(descriptor) });
        // Whoever reaches the socket despite its private directory must still be this process's user.
        const std::optional<uid_t> peer = platform::peerUid(descriptor);
        if (!peer || *peer != ::geteuid()) {
            VEK_LOG_WARNING(673, Category, "Local agent of another user refused",
                { "socketDescriptor", number(descriptor) },
                { "uid", peer ? number(qint64(*peer)) : QStringLiteral("unknown") });
            socket->abort();
            socket->deleteLater();
            continue;
        }
        if (socket->state() != QLocalSocket::ConnectedState) {
            socket->deleteLater();
            continue;
        }
        // Named with nothing before the descriptor, which is what makes the agent local.
        watchChannel(new LocalChannel(socket, &newAgentMsg, QStringLiteral(":%1").arg(descriptor)));
    }
    notePause();
}

// Connections that have not said who they are cost memory and a descriptor each: their number and what they hold
// are bounded. Past a bound the rest wait in the listeners' queues, as on any server under load, until a place or
// bytes come back.
bool CoreCommunicationManager::mayTakeConnection() const
{
    return m_awaitingHello.size() < m_settings.maxAwaitingHello && !m_helloBudget->isSpent();
}

// Said once per pause: from the first connection left in a listener's queue until none waits there nor in the
// kernel's queue, with room to spare.
void CoreCommunicationManager::notePause()
{
    const bool waiting
        = m_tcpServer->hasPendingConnections() || (m_localServer && m_localServer->hasPendingConnections());
    if (waiting && !m_takingPaused) {
        m_takingPaused = true;
        VEK_LOG_WARNING(5442, Category, "Too many connections waiting for their hello, accepting no more for now",
            { "awaitingHello", number(m_awaitingHello.size()) },
            { "maxAwaitingHello", number(m_settings.maxAwaitingHello) },
            { "awaitingHelloBytes", number(m_helloBudget->used()) },
            { "maxAwaitingHelloBytes", number(m_settings.maxAwaitingHelloBytes) });
    } else if (!waiting && m_takingPaused && mayTakeConnection() && !connectionsToAccept()) {
        m_takingPaused = false;
    }
}

// Whether the kernel holds connections that the listeners have not accepted yet.
bool CoreCommunicationManager::connectionsToAccept() const
{
    pollfd listeners[] = { { int(m_tcpServer->socketDescriptor()), POLLIN, 0 },
        { m_localServer ? int(m_localServer->socketDescriptor()) : -1, POLLIN, 0 } };
    return ::poll(listeners, 2, 0) > 0;
}

// A place or bytes came back: the connections already in the listeners' queues are taken without waiting for
// another to arrive, and taking them lets Qt accept again.
void CoreCommunicationManager::scheduleTaking()
{
    if (m_takingScheduled)
        return;
    m_takingScheduled = true;
    QMetaObject::invokeMethod(this, &CoreCommunicationManager::takeWaitingConnections, Qt::QueuedConnection);
}

void CoreCommunicationManager::takeWaitingConnections()
{
    m_takingScheduled = false;
    if (m_tcpServer)
        handleNewConnection_slot();
    if (m_localServer)
        handleNewLocalConnection_slot();
}

void CoreCommunicationManager::watchChannel(BaseChannel *channel)
{
    channel->setParent(this);
    m_watched.insert(channel);
    // Until its hello a peer may send no more than a hello, and must send it in time.
    boundUntrusted(channel);
    channel->setFrameBudget(m_helloBudget);
    auto *deadline = new QTimer(this);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, this, [this, channel] { closeAtDeadline(channel); });
    deadline->start(std::chrono::milliseconds(std::min<qint64>(agentTimeout(), std::numeric_limits<int>::max())));
    m_awaitingHello.insert(channel, deadline);
    connect(channel, &QObject::destroyed, this, [this, channel] {
        m_watched.remove(channel);
        endHelloWait(channel);
    });
    connect(channel, &BaseChannel::messageReceived_signal, this, &CoreCommunicationManager::incomingMessage_slot,
        Qt::QueuedConnection);
    // Until its hello nothing else holds the channel, so a peer that leaves before it must not leave it behind.
    // Its queued messages go with it, in the same call: a hello read in the pass that closed the channel is
    // still queued and would otherwise admit or hand over a channel already due for deletion.
    connect(channel, &BaseChannel::disconnected_signal, this, [this, channel] {
        unwatchChannel(channel);
        channel->deleteLater();
    });
    // What arrived while the socket waited in a listener's queue was read without a signal the channel saw.
    if (channel->device()->bytesAvailable() > 0)
        QMetaObject::invokeMethod(channel, &BaseChannel::read_slot, Qt::QueuedConnection);
}

// The channel said hello, was refused or is gone.
void CoreCommunicationManager::endHelloWait(BaseChannel *channel)
{
    // Possibly inside the deadline's own signal.
    if (QTimer *deadline = m_awaitingHello.take(channel)) {
        deadline->stop();
        deadline->deleteLater();
        scheduleTaking();
    }
}

// The frames of a peer not yet trusted.
void CoreCommunicationManager::boundUntrusted(BaseChannel *channel)
{
    const auto frameShare = std::max<qint64>(1, m_settings.maxAwaitingHelloBytes / 16);
    channel->setFrameLimits(quint32(std::min<qint64>(HelloFrameLimit, frameShare)), HelloFieldLimit);
}

// What the peer sent before its deadline is read and handled first: its hello may have arrived in the same pass of
// the event loop, still in the kernel's buffer or queued behind the deadline.
void CoreCommunicationManager::closeAtDeadline(BaseChannel *channel)
{
    channel->waitForReadyRead(0);
    channel->read_slot();
    if (m_watched.contains(channel))
        handleMessagesOf(channel);
    if (!m_awaitingHello.contains(channel))
        return;
    VEK_LOG_WARNING(5441, Category, "Agent sent no hello in time, closing", { "agent", channel->id() },
        { "timeoutMs", number(agentTimeout()) });
    unwatchChannel(channel);
    dropChannel(channel);
}

// The peer said who it is: its frames are bounded as an agent's are.
void CoreCommunicationManager::trustChannel(BaseChannel *channel)
{
    channel->setFrameBudget(nullptr);
    channel->setFrameLimits(vek::communication::MaxFrameLength);
    // As a local channel reads otherwise.
    if (auto *socket = qobject_cast<QLocalSocket *>(channel->device()))
        socket->setReadBufferSize(0);
}

void CoreCommunicationManager::unwatchChannel(BaseChannel *channel)
{
    endHelloWait(channel);
    channel->setFrameBudget(nullptr);
    m_watched.remove(channel);
    disconnect(channel, &QObject::destroyed, this, nullptr);
    disconnect(channel, &BaseChannel::messageReceived_signal, this, nullptr);
    // A data channel is its requester's from now on.
    keepChannel(channel);
}

// Once a hello gave the channel a holder, its leaving is that holder's to handle.
void CoreCommunicationManager::keepChannel(BaseChannel *channel)
{
    disconnect(channel, &BaseChannel::disconnected_signal, this, nullptr);
}

// A notification queued before its channel was deleted or handed over names a sender that is no longer ours;
// it is recognised by address only, never dereferenced.
CoreCommunicationManager::BaseChannel *CoreCommunicationManager::watchedSender() const
{
    QObject *sender = this->sender();
    if (!sender || !m_watched.contains(sender))
        return nullptr;
    return static_cast<BaseChannel *>(sender);
}

bool CoreCommunicationManager::isAdmitted(const BaseChannel *channel) const
{
    return channels.value(channel->id()) == channel;
}

void CoreCommunicationManager::incomingMessage_slot()
{
    BaseChannel *channel = watchedSender();
    if (!channel) {
        VEK_LOG_DEBUG(1214, Category, "The sender was already cleared");
        return;
    }
    handleMessagesOf(channel);
}

void CoreCommunicationManager::handleMessagesOf(BaseChannel *channel)
{
    VEK_LOG_DUMP(70, Category, "Agent message received", { "id", channel->id() });
    try {
        while (std::unique_ptr<google::protobuf::Message> message { channel->takeMessage() })
            handleMessage(channel, static_cast<protocol::AgentMsg &>(*message));
        // None of them was an admitted hello: a frame held for one is refused now.
        if (m_awaitingHello.contains(channel))
            boundUntrusted(channel);
    } catch (const SkipProcessingException &) {
        // The channel was refused or handed over: what it still holds is not ours to take.
    }
}

void CoreCommunicationManager::handleMessage(BaseChannel *channel, protocol::AgentMsg &message)
{
    if (message.has_hello())
        handleHello(channel, message.hello());
    if (!message.has_status() && !message.has_result() && !message.has_event())
        return;
    // Only an agent that said hello on this channel, and was admitted, may report.
    if (!isAdmitted(channel)) {
        VEK_LOG_WARNING(663, Category, "Agent message before control hello dropped", { "agent", channel->id() });
        return;
    }
    if (message.has_status())
        handleStatus(channel, message.release_status());
    if (message.has_result()) {
        VEK_LOG_DEBUG(4466, Category, "[Core] Result received. Sender: Agent, Receiver: Core",
            { "task_id", QString::fromStdString(message.result().task_id()) },
            { "message", vek::communication::messageDebugText(message) }, { "time", number(now()) });
        handleResult(channel, message.release_result());
    }
    if (message.has_event())
        handleEvent(channel, message.release_event());
}

void CoreCommunicationManager::handleHello(BaseChannel *channel, const protocol::AgentMsg_Hello &hello)
{
    if (hello.has_control())
        handleControlHello(channel);
    else if (hello.has_data())
        handleDataHello(channel, hello.data().id());
}

void CoreCommunicationManager::handleControlHello(BaseChannel *channel)
{
    // Admitting it again would connect its handlers once more: each disconnection and read would count twice.
    if (isAdmitted(channel)) {
        VEK_LOG_WARNING(668, Category, "Agent sent another control hello on its control channel, ignoring.",
            { "agent", channel->id() });
        return;
    }
    if (m_pool->agentCount() >= m_settings.maxAgentCount) {
        VEK_LOG_WARNING(662, Category, "Agent sent Hello, but maxAgentCount reached, refusing",
            { "maxAgentCount", number(m_settings.maxAgentCount) }, { "agentCount", number(channels.size()) },
            { "agent", channel->id() });
        unwatchChannel(channel);
        while (google::protobuf::Message *queued = channel->takeMessage())
            delete queued;
        dropChannel(channel);
        purgeTimedOutAgents();
        throw SkipProcessingException();
    }
    endHelloWait(channel);
    trustChannel(channel);
    keepChannel(channel);
    addChannel(channel);
    VEK_LOG_INFO(669, Category, "Agent connected", { "channel", channel->id() });
    connect(channel, &BaseChannel::disconnected_signal, this, &CoreCommunicationManager::removeAgent_slot);
}

void CoreCommunicationManager::handleDataHello(BaseChannel *channel, const std::string &requestId)
{
    const QString workflow = QString::fromStdString(requestId);
    if (isAdmitted(channel)) {
        // Handing a control channel to a requester's thread would leave it in the table, heartbeats and all.
        VEK_LOG_WARNING(667, Category, "Agent opened data channel on its control channel, ignoring.",
            { "workflow", workflow }, { "agent", channel->id() });
        return;
    }
    unwatchChannel(channel);
    QReadLocker locker(&m_dataChannelLock);
    const SanitizerLockScope scope(&m_dataChannelLock);
    DataChannelRequest *request = m_dataChannelRequests.value(QByteArray::fromStdString(requestId));
    if (!request) {
        VEK_LOG_WARNING(73, Category, "Agent opened data channel without request, refusing.", { "workflow", workflow },
            { "agent", channel->id() });
        dropChannel(channel);
        throw SkipProcessingException();
    }
    if (!comesFromAgent(channel, request->agentId())) {
        VEK_LOG_WARNING(665, Category, "Agent opened data channel for another agent's request, refusing.",
            { "workflow", workflow }, { "agent", channel->id() }, { "requestAgent", request->agentId() });
        dropChannel(channel);
        throw SkipProcessingException();
    }
    if (request->isDelivered()) {
        VEK_LOG_WARNING(666, Category, "Agent opened a second data channel for a request, refusing.",
            { "workflow", workflow }, { "agent", channel->id() });
        dropChannel(channel);
        throw SkipProcessingException();
    }
    VEK_LOG_DEBUG(83, Category, "Data channel opened", { "workflow", workflow }, { "agent", channel->id() });
    trustChannel(channel);
    if (!qobject_cast<LocalChannel *>(channel)) {
        channel->setParent(nullptr);
        channel->moveToThread(request->thread());
    }
    request->deliver(channel);
    throw SkipProcessingException();
}

void CoreCommunicationManager::dropChannel(BaseChannel *channel)
{
    channel->disconnectFromPeer();
    channel->deleteLater();
}

void CoreCommunicationManager::handleStatus(BaseChannel *channel, protocol::AgentMsg_Status *status)
{
    const std::unique_ptr<protocol::AgentMsg_Status> owned(status);
    m_pool->setAgentStatus(channel->id(), std::move(*owned));
}

void CoreCommunicationManager::handleResult(BaseChannel *channel, protocol::AgentMsg_TaskResult *result)
{
    std::unique_ptr<protocol::AgentMsg_TaskResult> owned(result);
    const QString taskId = QString::fromStdString(owned->task_id());
    QReadLocker locker(&m_pendingResultLock);
    const SanitizerLockScope scope(&m_pendingResultLock);
    PendingTaskResult *waiter = m_pendingResults.value(QByteArray::fromStdString(owned->task_id()));
    if (!waiter) {
        VEK_LOG_DEBUG(116, Category, "Result received but the request timed out", { "task_id", taskId });
        return;
    }
    // Knowing a task id must not let one agent answer for another.
    if (waiter->agentId() != channel->id()) {
        VEK_LOG_WARNING(664, Category, "Result received from another agent than the task's, dropping",
            { "task_id", taskId }, { "agent", channel->id() }, { "taskAgent", waiter->agentId() });
        return;
    }
    VEK_LOG_DUMP(
        84, Category, "Result received", { "result->DebugString()", vek::communication::messageDebugText(*owned) });
    waiter->deliver(std::move(owned));
}

void CoreCommunicationManager::handleEvent(BaseChannel *, protocol::AgentMsg_Event *event)
{
    const std::unique_ptr<protocol::AgentMsg_Event> owned(event);
    if (owned->has_engine_crashed()) {
        const QString engineId = QString::fromStdString(owned->engine_crashed().engine_id());
        VEK_LOG_DEBUG(1707, Category, "Engine crashed report received from Agent", { "engineID", engineId });
        emit enginecrashed_signal(engineId);
    } else if (owned->has_engine_timedout()) {
        const QString engineId = QString::fromStdString(owned->engine_timedout().engine_id());
        VEK_LOG_DEBUG(3533, Category, "Engine timed out report received from Agent", { "engineID", engineId });
        emit enginecrashed_signal(engineId);
    }
}

void CoreCommunicationManager::removeAgent_slot()
{
    auto *channel = qobject_cast<BaseChannel *>(sender());
    if (!channel)
        return;
    const QString id = channel->id();
    bool flagged = false;
    {
        QReadLocker locker(&m_pendingResultLock);
        const SanitizerLockScope scope(&m_pendingResultLock);
        for (PendingTaskResult *waiter : std::as_const(m_pendingResults)) {
            if (waiter && waiter->agentId() == id) {
                waiter->setAgentDisconnected();
                flagged = true;
            }
        }
    }
    if (flagged)
        VEK_LOG_DEBUG(467, Category, "Agent disconnected while waiting result", { "id", id });
    VEK_LOG_INFO(71, Category, "Removing agent", { "channel", id });
    m_pool->removeAgent(id);
}

void CoreCommunicationManager::purgeTimedOutAgents()
{
    const qint64 current = now();
    // Disconnecting drops a channel from the table on the way.
    const auto snapshot = channels;
    for (BaseChannel *channel : snapshot) {
        if (current - channel->lastMessageTime() >= agentTimeout()) {
            m_pool->removeAgent(channel->id());
            channel->disconnectFromPeer();
        }
    }
}

void CoreCommunicationManager::update_slot()
{
    // A failed write may drop a channel from the table on the way.
    const auto snapshot = channels;
    for (BaseChannel *channel : snapshot) {
        auto *message = new protocol::CoreMsg;
        message->mutable_update()->set_timestamp(quint64(now()));
        channel->send_slot(message);
    }
}

} // namespace vek::core::communication
