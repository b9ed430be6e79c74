#pragma once

#include "common/communication/basechannel.h"

#include <QMutex>
#include <QReadWriteLock>
#include <QWaitCondition>

#include <atomic>

class QLocalSocket;

namespace vek::communication {

// The framed channel over a local socket, named "server name:descriptor". Besides its owner thread, other
// threads may wait for messages and take them, and wait until a send has been written.
class LocalChannel : public BaseChannel
{
    Q_OBJECT

public:
    LocalChannel(QLocalSocket *socket, Factory factory);
    ~LocalChannel() override;

    void disconnectFromPeer() override;
    void waitForDisconnected(int msecs) override;
    google::protobuf::Message *takeMessage() override;

public Q_SLOTS:
    void send_slot(google::protobuf::Message *message) override;
    void bytesWritten_slot(qlonglong bytes);

public:
    void enqueue(google::protobuf::Message *message) override;
    // Off the owner thread these read state cached on the owner thread.
    bool isConnected() const override;
    qintptr socketDescriptor() const override;
    bool waitForReadyRead(int msecs) override;
    bool waitForBytesWritten(int msecs) override;
    // The socket's count as last seen on the owner thread.
    qint64 bytesToWrite() const override;

private:
    QLocalSocket *socket() const;
    void updatePendingBytes();

    QReadWriteLock m_queueLock;
    QWaitCondition m_messageArrived;
    QWaitCondition m_bytesWrittenCondition;
    // Taken by the waiters and by bytesWritten_slot, so that no wake-up falls between a test and its wait.
    QMutex m_bytesWrittenMutex;
    std::atomic<int> m_pendingBytes { 0 };
    std::atomic<bool> m_socketConnected { false };
};

} // namespace vek::communication
