/*
 * Tests LocalChannel across two threads: the channel lives on an event-loop thread while the
 * test's thread calls its waiting and taking methods. The fixture connects a QLocalSocket to a
 * server in a temporary directory, wraps that end in the channel on the owner thread and keeps the
 * accepted end as a bare peer. Work for the owner thread goes through a single task slot polled by
 * a timer there, so the channel is created, written raw and deleted on its own thread.
 */
#include "channeltestutil.h"
#include "socketpairs.h"

#include "common/base/eventloopthread.h"
#include "common/communication/localchannel.h"
#include "gate.h"
#include "waituntil.h"

#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <gmock/gmock.h>

#include <sys/ioctl.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

using namespace vek;
using namespace vek::communication;
using namespace vek::test;
using protocol::FrontendMsg;

namespace {

// An event-loop thread that runs functions handed over under a standard mutex, which ThreadSanitizer sees
// through (it cannot see the ordering of Qt's posted events).
class OwnerThread : public EventLoopThread
{
public:
    // Returns only after the function has run, since the slot is emptied after the call. There is
    // one slot, so calls must not overlap, and a task must not call run() itself because the mutex
    // is held while it executes.
    void run(std::function<void()> function)
    {
        std::unique_lock lock(m_mutex);
        m_task = std::move(function);
        m_done.wait(lock, [this] { return !m_task; });
    }

protected:
    void prepare() override
    {
        // Created here and not in a constructor because a QTimer must be started on the thread
        // whose event loop fires it.
        m_timer = std::make_unique<QTimer>();
        QObject::connect(m_timer.get(), &QTimer::timeout, [this] {
            std::unique_lock lock(m_mutex);
            if (!m_task)
                return;
            m_task();
            // Clearing the slot before notifying is what makes the waiter's predicate true; the
            // shared mutex also makes the task's writes visible to the waiter.
            m_task = nullptr;
            m_done.notify_all();
        });
        m_timer->start(1);
    }
    void finalize() override { m_timer.reset(); }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    std::function<void()> m_task;
    std::unique_ptr<QTimer> m_timer; // owner thread only
};

// A local channel made on a thread of its own and used from the test's thread.
class LocalChannelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.listen(dir.filePath("channel")));
        owner.start();
        runOnOwner([this] {
            auto *socket = new QLocalSocket;
            socket->connectToServer(server.fullServerName());
            // Succeeds before the server accepts, because the listening socket queues the
            // connection; the test's thread picks it up afterwards.
            socket->waitForConnected(5000);
            channel = new LocalChannel(socket, &newFrontendMsg);
            QObject::connect(channel, &BaseChannel::messageReceived_signal, channel, [this] { ++received; });
        });
        ASSERT_TRUE(server.waitForNewConnection(5000));
        peer.reset(server.nextPendingConnection());
        // The server is the parent of the sockets it hands out; detaching leaves the unique_ptr as
        // sole owner.
        peer->setParent(nullptr);
    }
    void TearDown() override
    {
        // The channel must go while its thread still runs an event loop, so stopping comes second.
        runOnOwner([this] { delete channel; });
        owner.stopAndWait();
    }

    void runOnOwner(std::function<void()> function) { owner.run(std::move(function)); }

    void writeFromPeer(const QByteArray &bytes)
    {
        peer->write(bytes);
        ASSERT_TRUE(peer->waitForBytesWritten(5000));
    }

    // Bytes the peer's socket could read now, without the peer's event loop having run.
    int readableAtPeer() const
    {
        // Asks the kernel, so bytes already pulled into the peer's QLocalSocket buffer are not
        // counted.
        int bytes = 0;
        ::ioctl(int(peer->socketDescriptor()), FIONREAD, &bytes);
        return bytes;
    }

    TempDir dir;
    QLocalServer server;
    std::unique_ptr<QLocalSocket> peer;
    OwnerThread owner;
    LocalChannel *channel = nullptr;
    // Raised on the owner thread, read from the test's thread.
    std::atomic<int> received { 0 };
};

TEST_F(LocalChannelTest, WaitForReadyReadReturnsAtOnceForAQueuedMessage)
{
    writeFromPeer(frameOf(headMessage("/queued")));
    // Once the counter moves the message is already queued, so the wait below cannot be woken by a
    // new arrival.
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
    // Gives the waiter time to block first. The 4000 ms bound below tells a wake-up from the 5000
    // ms timeout.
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

// Called off the owner thread, waitForSend cannot return while the owner thread is held, as only that thread
// writes; once it is released, the frame is in the peer's socket by the time waitForSend returns.
TEST_F(LocalChannelTest, WaitForSendReturnsOnceThePeerCanReadTheFrame)
{
    const FrontendMsg message = headOfSize(50000);
    // This gate hides the fixture's owner thread of the same name; runOnOwner still reaches the
    // thread.
    Gate owner;
    DeadlineThread holder("the held owner thread", [&] { runOnOwner([&] { owner.pass(); }); });
    ASSERT_TRUE(owner.waitForArrival());

    bool sent = false;
    int readableOnReturn = -1;
    std::promise<void> returned;
    DeadlineThread sender("waitForSend", [&] {
        sent = channel->waitForSend(new FrontendMsg(message), 5000);
        // Sampled on the sending thread right after the return, before the peer object reads
        // anything. The expected 50004 is the 50000-byte payload plus four length bytes.
        readableOnReturn = readableAtPeer();
        returned.set_value();
    });
    EXPECT_EQ(returned.get_future().wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "returned while the owner thread could not write";
    owner.open();
    holder.finish(10000);
    sender.finish(10000);

    EXPECT_TRUE(sent);
    EXPECT_EQ(readableOnReturn, 50004);
    EXPECT_EQ(channel->bytesToWrite(), 0);
    const QByteArray frame = frameOf(message);
    QByteArray received;
    while (received.size() < frame.size() && peer->waitForReadyRead(5000))
        received += peer->readAll();
    EXPECT_EQ(received, frame);
}

TEST_F(LocalChannelTest, BytesToWriteIsTheCountLastSeenOnTheOwnerThread)
{
    qint64 socketCount = -1;
    qint64 channelCount = -1;
    // Writing to the device directly bypasses the channel, and no event-loop turn passes within
    // the task. The socket therefore counts the 9 bytes while the channel still reports 0.
    runOnOwner([&] {
        channel->device()->write("raw bytes");
        socketCount = channel->device()->bytesToWrite();
        channelCount = channel->bytesToWrite();
    });
    EXPECT_EQ(socketCount, 9);
    EXPECT_EQ(channelCount, 0);
}

} // namespace
