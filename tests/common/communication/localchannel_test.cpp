#include "channeltestutil.h"
#include "socketpairs.h"

#include "common/communication/localchannel.h"

#include <QElapsedTimer>
#include <QThread>

#include <gmock/gmock.h>

#include <sys/ioctl.h>

#include <thread>

using namespace vek;
using namespace vek::communication;
using namespace vek::test;
using protocol::FrontendMsg;

namespace {

// A local channel living on a thread of its own, used from the test's thread.
class LocalChannelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        owner.start();
        channel = static_cast<LocalChannel *>(pair.channel);
        QObject::connect(channel, &BaseChannel::messageReceived_signal, channel, [this] { ++received; });
        channel->moveToThread(&owner);
    }
    void TearDown() override
    {
        QMetaObject::invokeMethod(
            channel, [c = std::exchange(pair.channel, nullptr)] { delete c; }, Qt::BlockingQueuedConnection);
        owner.quit();
        owner.wait();
    }

    void writeFromPeer(const QByteArray &bytes)
    {
        pair.peer->write(bytes);
        ASSERT_TRUE(pair.peer->waitForBytesWritten(5000));
    }

    // Bytes the peer's socket could read now, without the peer's event loop having run.
    int readableAtPeer() const
    {
        int bytes = 0;
        ::ioctl(int(static_cast<QLocalSocket *>(pair.peer)->socketDescriptor()), FIONREAD, &bytes);
        return bytes;
    }

    ChannelPair pair = localChannelPair();
    LocalChannel *channel = nullptr;
    QThread owner;
    std::atomic<int> received { 0 };
};

TEST_F(LocalChannelTest, WaitForReadyReadReturnsAtOnceForAQueuedMessage)
{
    writeFromPeer(frameOf(headMessage("/queued")));
    while (received == 0)
        QThread::yieldCurrentThread();
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(channel->waitForReadyRead(5000));
    EXPECT_LT(clock.elapsed(), 1000);
    std::unique_ptr<google::protobuf::Message> message(channel->takeMessage());
    ASSERT_TRUE(message);
    EXPECT_EQ(static_cast<FrontendMsg &>(*message).head().url(), "/queued");
    EXPECT_EQ(channel->takeMessage(), nullptr);
}

TEST_F(LocalChannelTest, WaitForReadyReadWakesWhenAMessageArrives)
{
    bool ready = false;
    qint64 waited = 0;
    std::thread waiter([&] {
        QElapsedTimer clock;
        clock.start();
        ready = channel->waitForReadyRead(5000);
        waited = clock.elapsed();
    });
    QThread::msleep(50);
    writeFromPeer(frameOf(headMessage("/later")));
    waiter.join();
    EXPECT_TRUE(ready);
    EXPECT_LT(waited, 4000);
    std::unique_ptr<google::protobuf::Message> message(channel->takeMessage());
    ASSERT_TRUE(message);
    EXPECT_EQ(static_cast<FrontendMsg &>(*message).head().url(), "/later");
}

TEST_F(LocalChannelTest, WaitForReadyReadTimesOutWithoutAMessage)
{
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(channel->waitForReadyRead(100));
    EXPECT_GE(clock.elapsed(), 100);
}

// The frame is in the peer's socket by the time waitForSend returns, while the peer's thread still sleeps.
TEST_F(LocalChannelTest, WaitForSendReturnsOnceThePeerCanReadTheFrame)
{
    const FrontendMsg message = headOfSize(50000);
    EXPECT_TRUE(channel->waitForSend(new FrontendMsg(message), 5000));
    EXPECT_EQ(readableAtPeer(), 50004);
    EXPECT_EQ(channel->bytesToWrite(), 0);
}

TEST_F(LocalChannelTest, BytesToWriteIsTheCountLastSeenOnTheOwnerThread)
{
    qint64 socketCount = -1;
    qint64 channelCount = -1;
    QMetaObject::invokeMethod(
        channel,
        [&] {
            channel->device()->write("raw bytes");
            socketCount = channel->device()->bytesToWrite();
            channelCount = channel->bytesToWrite();
        },
        Qt::BlockingQueuedConnection);
    EXPECT_EQ(socketCount, 9);
    EXPECT_EQ(channelCount, 0);
}

} // namespace
