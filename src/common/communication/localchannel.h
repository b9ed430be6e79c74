#pragma once

#include "common/communication/basechannel.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

class QLocalSocket;

namespace vek::communication {

// The framed channel over a local socket, named "server name:descriptor". Besides its owner thread, other
// threads may wait for messages and take them, and wait until a send has been written.
class LocalChannel : public BaseChannel
{
    Q_OBJECT

public:
    LocalChannel(QLocalSocket *socket, Factory factory);
    // For a server that names its connections itself: Qt reports the listener's path as the server name of
    // every socket it accepts, so the default name cannot tell accepted connections from outgoing ones.
    LocalChannel(QLocalSocket *socket, Factory factory, Id id);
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

    // Standard primitives rather than Qt's: ThreadSanitizer sees through them without a Qt built for it.
    std::shared_mutex m_queueLock;
    std::condition_variable_any m_messageArrived;
    std::condition_variable m_bytesWrittenCondition;
    // Taken by the waiters and by bytesWritten_slot, so that no wake-up falls between a test and its wait.
    std::mutex m_bytesWrittenMutex;
    std::atomic<int> m_pendingBytes { 0 };
    std::atomic<bool> m_socketConnected { false };
};

} // namespace vek::communication
