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
// thread's heap and gave it back again (channel_bench, pipelined TcpChannel on a loaded machine: median 0.16 M
// frames/s unbounded, 0.89 M with this bound). A local socket's bursts stay small: there the bound only slowed
// the channel down.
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
