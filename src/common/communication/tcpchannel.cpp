#include "common/communication/tcpchannel.h"

#include <QTcpSocket>

namespace vek::communication {

namespace {

BaseChannel::Id idOf(const QTcpSocket *socket)
{
    return QStringLiteral("%1:%2").arg(socket->peerAddress().toString()).arg(socket->peerPort());
}

// What the socket takes in from the kernel before this side has read it. Unbounded, one read pass parsed every
// frame that had arrived (tens of thousands in a burst) before any was taken, and each pass's messages grew the
// thread's heap and gave it back again: pipelined 64-byte frames ran at about half the rate they do with this
// bound.
constexpr qint64 ReadBufferBytes = 64 * 1024;

} // namespace

TcpChannel::TcpChannel(QTcpSocket *socket, Factory factory)
    : BaseChannel(socket, idOf(socket), std::move(factory))
{
    socket->setReadBufferSize(ReadBufferBytes);
    connect(socket, &QTcpSocket::disconnected, this, &BaseChannel::disconnected_signal);
}

QTcpSocket *TcpChannel::socket() const
{
    return static_cast<QTcpSocket *>(device());
}

void TcpChannel::disconnectFromPeer()
{
    socket()->disconnectFromHost();
}

void TcpChannel::waitForDisconnected(int msecs)
{
    socket()->waitForDisconnected(msecs);
}

bool TcpChannel::isConnected() const
{
    return socket()->state() == QAbstractSocket::ConnectedState;
}

qintptr TcpChannel::socketDescriptor() const
{
    return socket()->socketDescriptor();
}

} // namespace vek::communication
