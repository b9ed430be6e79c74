#include "common/communication/tcpchannel.h"

#include <QTcpSocket>

namespace vek::communication {

namespace {

BaseChannel::Id idOf(const QTcpSocket *socket)
{
    return QStringLiteral("%1:%2").arg(socket->peerAddress().toString()).arg(socket->peerPort());
}

} // namespace

TcpChannel::TcpChannel(QTcpSocket *socket, Factory factory)
    : BaseChannel(socket, idOf(socket), std::move(factory))
{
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
