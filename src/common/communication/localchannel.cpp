/*
 * Runs a framed channel on a local socket and lets other threads wait on it. The owner thread
 * moves the bytes, queues messages under m_queueLock and copies the socket's connection state and
 * unwritten byte count into atomics. Waits on the owner thread go to the base class; those on
 * other threads sleep on a condition variable that enqueue() or updatePendingBytes() notifies.
 */
#include "common/communication/localchannel.h"

#include <QLocalSocket>
#include <QThread>

namespace vek::communication {

namespace {

BaseChannel::Id idOf(const QLocalSocket *socket)
{
    return QStringLiteral("%1:%2").arg(socket->fullServerName()).arg(socket->socketDescriptor());
}

} // namespace

LocalChannel::LocalChannel(QLocalSocket *socket, Factory factory)
    : LocalChannel(socket, std::move(factory), idOf(socket))
{
}

LocalChannel::LocalChannel(QLocalSocket *socket, Factory factory, Id id)
    : BaseChannel(socket, std::move(id), std::move(factory))
    , m_socketConnected(socket->state() == QLocalSocket::ConnectedState)
{
    connect(socket, &QLocalSocket::disconnected, this, &BaseChannel::disconnected_signal);
    connect(socket, &QLocalSocket::bytesWritten, this, &LocalChannel::bytesWritten_slot);
    // Reports later changes only; the state of a socket that is already connected was read in the
    // initialiser above.
    connect(socket, &QLocalSocket::stateChanged, this,
        [this](QLocalSocket::LocalSocketState state) { m_socketConnected = state == QLocalSocket::ConnectedState; });
}

LocalChannel::~LocalChannel()
{
    // Cut first, so that a socket closing during destruction no longer emits disconnected_signal
    // from a half-destroyed channel.
    disconnect(socket(), &QLocalSocket::disconnected, this, nullptr);
}

QLocalSocket *LocalChannel::socket() const
{
    return static_cast<QLocalSocket *>(device());
}

void LocalChannel::disconnectFromPeer()
{
    // Drops the readyRead connections of all receivers, not just this channel's, so that none
    // reads while the connection is torn down.
    disconnect(socket(), &QLocalSocket::readyRead, nullptr, nullptr);
    socket()->abort();
}

void LocalChannel::waitForDisconnected(int msecs)
{
    if (socket()->state() != QLocalSocket::UnconnectedState)
        socket()->waitForDisconnected(msecs);
}

google::protobuf::Message *LocalChannel::takeMessage()
{
    std::unique_lock lock(m_queueLock);
    return BaseChannel::takeMessage();
}

void LocalChannel::send_slot(google::protobuf::Message *message)
{
    BaseChannel::send_slot(message);
    // Refreshed after the write, so that a waiter on another thread sees the bytes still unsent.
    updatePendingBytes();
}

void LocalChannel::bytesWritten_slot(qlonglong)
{
    updatePendingBytes();
}

void LocalChannel::updatePendingBytes()
{
    std::lock_guard lock(m_bytesWrittenMutex);
    m_pendingBytes = int(socket()->bytesToWrite());
    m_bytesWrittenCondition.notify_all();
}

void LocalChannel::enqueue(google::protobuf::Message *message)
{
    // Receivers of messageReceived_signal must be connected queued: the signal is emitted under the lock.
    std::unique_lock lock(m_queueLock);
    BaseChannel::enqueue(message);
    m_messageArrived.notify_all();
}

bool LocalChannel::isConnected() const
{
    return m_socketConnected;
}

qintptr LocalChannel::socketDescriptor() const
{
    return socket()->socketDescriptor();
}

bool LocalChannel::waitForReadyRead(int msecs)
{
    if (QThread::currentThread() == thread())
        return BaseChannel::waitForReadyRead(msecs);
    std::shared_lock lock(m_queueLock);
    QThread::yieldCurrentThread();
    // The shared lock is released during the wait, which lets enqueue() take it exclusively. True
    // reserves nothing: another thread may take the message first.
    return m_messageArrived.wait_for(lock, std::chrono::milliseconds(msecs), [this] { return !queue().isEmpty(); });
}

bool LocalChannel::waitForBytesWritten(int msecs)
{
    if (QThread::currentThread() == thread())
        return BaseChannel::waitForBytesWritten(msecs);
    std::unique_lock lock(m_bytesWrittenMutex);
    // Waits for one wake-up only. If 40 of 100 pending bytes are written, this returns false with
    // time left, so false does not prove a time-out.
    if (m_pendingBytes > 0)
        m_bytesWrittenCondition.wait_for(lock, std::chrono::milliseconds(msecs));
    return m_pendingBytes == 0;
}

qint64 LocalChannel::bytesToWrite() const
{
    return m_pendingBytes;
}

} // namespace vek::communication
