#pragma once

#include "common/communication/basechannel.h"

class QTcpSocket;

namespace vek::communication {

// The framed channel over a TCP socket, named "address:port" after its peer. Used on its owner thread only.
class TcpChannel : public BaseChannel
{
    Q_OBJECT

public:
    TcpChannel(QTcpSocket *socket, Factory factory);

    void disconnectFromPeer() override;
    void waitForDisconnected(int msecs) override;
    bool isConnected() const override;
    qintptr socketDescriptor() const override;

private:
    QTcpSocket *socket() const;
};

} // namespace vek::communication
