/*
 * Drives a BaseCommunicationManager over real socket pairs: channels are added, addressed by id,
 * replaced and dropped when their peer goes. Outgoing messages pass from the manager through the
 * channel to the peer, where readFrame() collects the bytes; incoming ones move the channel's last
 * message time on the UpdateTime thread. The fixture shares one manager and one recorded log
 * between the steps of a test. Tests that hold the UpdateTime thread must release it before they
 * settle it.
 */
#include "channeltestutil.h"
#include "socketpairs.h"

#include "common/communication/basecommunicationmanager.h"
#include "common/communication/updatetime_p.h"
#include "fakes/recordingoutput.h"
#include "waituntil.h"

#include <QDateTime>
#include <QPointer>
#include <QSemaphore>

#include <gmock/gmock.h>

#include <thread>

using namespace vek;
using namespace vek::communication;
using namespace vek::test;
using protocol::FrontendMsg;

namespace {

// Makes the channel map and the UpdateTime object reachable for the tests, and adds control over
// when queued updates run.
class TestManager : public BaseCommunicationManager
{
public:
    using BaseCommunicationManager::channels;
    using BaseCommunicationManager::updateTime;

    // Holds the UpdateTime thread until the returned semaphore is released.
    std::unique_ptr<QSemaphore> blockUpdateTime()
    {
        auto release = std::make_unique<QSemaphore>();
        QSemaphore entered;
        // This relies on updateTime living in another thread: on the caller's own thread the
        // lambda would run at once and wait for good at the gate. It holds the gate by raw
        // pointer, so the caller must keep the returned semaphore until the lambda has passed it.
        QMetaObject::invokeMethod(updateTime, [&entered, gate = release.get()] {
            entered.release();
            gate->acquire();
        });
        // Without this wait the caller could go on before the thread is held, and an update could
        // still slip through.
        entered.acquire();
        return release;
    }
    // Returns once UpdateTime has handled everything queued to it so far.
    void settleUpdateTime()
    {
        // Queued calls run in order, so the empty one ends after those queued before it. While
        // blockUpdateTime() still holds the thread, this call would never return.
        QMetaObject::invokeMethod(
            updateTime, [] {}, Qt::BlockingQueuedConnection);
    }
};

// A channel of a fixed id, so that two channels can share one.
class NamedChannel : public BaseChannel
{
public:
    NamedChannel(QTcpSocket *socket, Factory factory)
        : BaseChannel(socket, QStringLiteral("agent"), std::move(factory))
    {
        connect(socket, &QTcpSocket::disconnected, this, &BaseChannel::disconnected_signal);
    }
    bool isConnected() const override
    {
        // The cast holds because the constructor takes nothing but a QTcpSocket as the device.
        return static_cast<QTcpSocket *>(device())->state() == QAbstractSocket::ConnectedState;
    }
};

// Reads one frame at the peer and returns its payload.
QByteArray readFrame(QIODevice *peer, qsizetype payloadSize)
{
    QByteArray wire;
    waitUntil(
        [&] {
            wire += peer->readAll();
            return wire.size() >= 4 + payloadSize;
        },
        5000);
    // The 4 length bytes stay in front of the payload, so callers compare the result with
    // frameOf(message). After a timeout it is whatever has arrived, and that comparison fails.
    return wire;
}

class CommunicationManagerTest : public ::testing::Test
{
protected:
    // The manager is a member and so exists before the recorder is installed; the log covers what
    // happens from here on.
    void SetUp() override { log = RecordingOutput::install(); }

    RecordingOutput *log = nullptr;
    TestManager manager;
};

TEST_F(CommunicationManagerTest, TcpChannelIsNamedAfterItsPeerAndAdded)
{
    ChannelPair pair = tcpChannelPair<>();
    const QString expected = QStringLiteral("127.0.0.1:%1").arg(static_cast<QTcpSocket *>(pair.peer)->localPort());
    EXPECT_EQ(pair.channel->id(), expected);
    // The exchange empties the pair's pointer as the manager takes the channel over, so the pair
    // no longer refers to it. Anything needed from the channel must be read before.
    EXPECT_EQ(manager.addChannel(std::exchange(pair.channel, nullptr)), expected);
    ASSERT_TRUE(log->settle());
    const auto record = log->find(23);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->message, "Add channel");
    EXPECT_EQ(RecordingOutput::field(*record, "id"), expected);
}

TEST_F(CommunicationManagerTest, LocalChannelIsNamedAfterServerAndDescriptor)
{
    ChannelPair pair = localChannelPair();
    const QString id = pair.channel->id();
    // The descriptor follows the last colon, and the rest is the server's path, even if that has
    // colons itself: "/tmp/a/channel:17" splits into "/tmp/a/channel" and "17".
    const QString descriptor = id.section(':', -1);
    EXPECT_TRUE(id.startsWith(QDir::tempPath())) << id.toStdString();
    EXPECT_TRUE(id.section(':', 0, -2).endsWith("/channel")) << id.toStdString();
    EXPECT_EQ(descriptor, QString::number(pair.channel->socketDescriptor()));
}

TEST_F(CommunicationManagerTest, APeerThatGoesTakesItsChannelAlong)
{
    ChannelPair pair = tcpChannelPair<>();
    QPointer<BaseChannel> channel = pair.channel;
    // Kept for its address alone: isMapped() is asked about it again after the channel has left
    // the map.
    const QIODevice *device = channel->device();
    const QString id = manager.addChannel(std::exchange(pair.channel, nullptr));
    EXPECT_TRUE(manager.updateTime->isMapped(device));

    static_cast<QTcpSocket *>(pair.peer)->disconnectFromHost();
    ASSERT_TRUE(waitUntil([&] { return !manager.channels.contains(id); }, 5000));
    EXPECT_FALSE(manager.updateTime->isMapped(device));
    // Leaving the map and being deleted are awaited separately, since the object may outlive its
    // entry for a while.
    ASSERT_TRUE(waitUntil([&] { return channel.isNull(); }, 5000)) << "not deleted";
    ASSERT_TRUE(log->settle());
    const auto record = log->find(27);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->message, "Client disconnected");
    EXPECT_EQ(RecordingOutput::field(*record, "id"), id);
}

TEST_F(CommunicationManagerTest, SendsByIdOrDropsTheMessage)
{
    ChannelPair pair = tcpChannelPair<>();
    const QString id = manager.addChannel(std::exchange(pair.channel, nullptr));
    const FrontendMsg message = headMessage("/sent");

    // The manager takes over the message even when no channel has the id, so each call gets a
    // fresh copy.
    manager.sendMessage_slot(QStringLiteral("127.0.0.1:1"), new FrontendMsg(message)); // freed, or ASan reports it
    ASSERT_TRUE(log->settle());
    const auto warning = log->find(26);
    ASSERT_TRUE(warning);
    EXPECT_EQ(RecordingOutput::field(*warning, "target"), "127.0.0.1:1");

    manager.sendMessage_slot(id, new FrontendMsg(message));
    EXPECT_EQ(readFrame(pair.peer, qsizetype(message.ByteSizeLong())), frameOf(message));
}

TEST_F(CommunicationManagerTest, OtherThreadsSendThroughTheSignal)
{
    ChannelPair pair = tcpChannelPair<>();
    const QString id = manager.addChannel(std::exchange(pair.channel, nullptr));
    const FrontendMsg message = headMessage("/from-thread");
    // A socket may be used only from its own thread, so the other thread emits the signal instead
    // of calling the slot. The join keeps the captured locals alive for as long as the thread uses
    // them.
    std::thread([&] { emit manager.sendMessage_signal(id, new FrontendMsg(message)); }).join();
    EXPECT_EQ(readFrame(pair.peer, qsizetype(message.ByteSizeLong())), frameOf(message));
}

TEST_F(CommunicationManagerTest, AReplacedChannelLeavingKeepsItsSuccessor)
{
    ChannelPair first = tcpChannelPair<NamedChannel>();
    ChannelPair second = tcpChannelPair<NamedChannel>();
    BaseChannel *successor = second.channel;
    manager.addChannel(std::exchange(first.channel, nullptr));
    // Both channels have the id "agent", so this one takes the place of the first in the map while
    // the first is still connected.
    manager.addChannel(std::exchange(second.channel, nullptr));
    ASSERT_EQ(manager.channels.value("agent"), successor);

    static_cast<QTcpSocket *>(first.peer)->disconnectFromHost();
    // Record 27 shows that the first channel's departure has been handled. Checking the map
    // earlier would pass without proving anything.
    ASSERT_TRUE(waitUntil([&] { return log->settle(100) && log->contains(27); }, 5000));
    EXPECT_EQ(manager.channels.value("agent"), successor);

    const FrontendMsg message = headMessage("/still-reachable");
    manager.sendMessage_slot("agent", new FrontendMsg(message));
    EXPECT_EQ(readFrame(second.peer, qsizetype(message.ByteSizeLong())), frameOf(message));
}

TEST_F(CommunicationManagerTest, DataMovesTheLastMessageTimeOnTheUpdateThread)
{
    ChannelPair pair = tcpChannelPair<>();
    BaseChannel *channel = pair.channel;
    int received = 0;
    QObject::connect(channel, &BaseChannel::messageReceived_signal, [&] { ++received; });
    manager.addChannel(std::exchange(pair.channel, nullptr));
    const qint64 before = channel->lastMessageTime();
    // The time is in milliseconds: a message in the same millisecond could not move it.
    ASSERT_TRUE(waitUntil([&] { return QDateTime::currentMSecsSinceEpoch() > before; }, 5000));

    // With the thread held, the message arrives but its time update cannot run. If the time was
    // 1000 before, it must still read 1000 after the message, and more only after the release.
    const auto release = manager.blockUpdateTime();
    pair.peer->write(frameOf(headMessage()));
    ASSERT_TRUE(waitUntil([&] { return received == 1; }, 5000));
    EXPECT_EQ(channel->lastMessageTime(), before) << "moved on the channel's own thread";
    release->release();
    manager.settleUpdateTime();
    EXPECT_GT(channel->lastMessageTime(), before);
}

TEST_F(CommunicationManagerTest, AChannelDeletedWithItsUpdateStillQueuedDoesNoHarm)
{
    ChannelPair pair = tcpChannelPair<>();
    QPointer<BaseChannel> channel = pair.channel;
    int received = 0;
    QObject::connect(channel, &BaseChannel::messageReceived_signal, [&] { ++received; });
    manager.addChannel(std::exchange(pair.channel, nullptr));

    const auto release = manager.blockUpdateTime();
    pair.peer->write(frameOf(headMessage()));
    ASSERT_TRUE(waitUntil([&] { return received == 1; }, 5000));
    static_cast<QTcpSocket *>(pair.peer)->disconnectFromHost();
    // The thread is still held here, so the channel has to be deleted without waiting for its
    // queued update. Releasing earlier could let the update run while the device still exists, and
    // the case would go untested.
    ASSERT_TRUE(waitUntil([&] { return channel.isNull(); }, 5000));
    release->release();
    manager.settleUpdateTime(); // the stale update ran: AddressSanitizer would report a use of the device
    EXPECT_TRUE(manager.channels.isEmpty());
}

} // namespace
