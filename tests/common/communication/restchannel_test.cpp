/*
 * Tests RestChannel on plain descriptors, mostly over a connected socket pair and in two tests
 * over loopback TCP. Receive tests put framed bytes on the peer's end and check what is decoded,
 * left unread or refused; send tests read the wire back. A frame is a four-byte little-endian
 * length followed by the serialized payload. The fixture shortens the poll period, so that
 * timeouts, stop requests and closing can be bounded by small multiples of it.
 */
#include "channeltestutil.h"

#include "common/base/exception.h"
#include "common/communication/restchannel.h"

#include <QElapsedTimer>
#include <QThread>

#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <memory>
#include <thread>

using namespace vek;
using namespace vek::communication;
using namespace vek::test;
using protocol::BackendMsg;
using protocol::FrontendMsg;

namespace {

// Makes the empty message a channel parses into; the caller of receive() ends up owning it.
google::protobuf::Message *newFrontendMsg()
{
    return new FrontendMsg;
}

// In milliseconds. Time limits below are multiples of it, so 3 * PollPeriod is 150 ms.
constexpr int PollPeriod = 50;

class RestChannelTest : public ::testing::Test
{
public:
    void SetUp() override { setChannelPollPeriod(PollPeriod); }
    // The period is set by a free function and not per channel, so it is put back for the tests
    // that follow.
    void TearDown() override { setChannelPollPeriod(1000); }

    // The downcast holds because the channel was given newFrontendMsg as its factory. A null
    // result becomes an empty pointer.
    std::unique_ptr<FrontendMsg> receive(int msecs = 5000)
    {
        return std::unique_ptr<FrontendMsg>(static_cast<FrontendMsg *>(channel.receive(msecs)));
    }

    // Fills the channel's send direction until a write would block; the peer reads nothing.
    void fillSendBuffer()
    {
        // Small buffers on both ends keep the number of chunks needed low.
        int size = 4096;
        ::setsockopt(sockets.local(), SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        ::setsockopt(sockets.peer(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        const QByteArray chunk(1024, 'x');
        // MSG_DONTWAIT turns a full buffer into an error return, which ends the loop instead of
        // blocking the test.
        while (::send(sockets.local(), chunk.constData(), size_t(chunk.size()), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) { }
    }

    // Declared before the channel, which takes its descriptor from it during construction.
    SocketPair sockets;
    RestChannel channel { sockets.local(), &newFrontendMsg };
};

TEST_F(RestChannelTest, ReceivesAGoldenFrameOf300Bytes)
{
    const FrontendMsg sent = headOfSize(300);
    const QByteArray frame = frameOf(sent);
    // 300 is 0x012c, so the low byte 2c comes first, then 01 and two zero bytes.
    ASSERT_EQ(frame.left(4), QByteArray::fromHex("2c010000"));
    writeAll(sockets.peer(), frame);

    const auto received = receive();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->SerializeAsString(), sent.SerializeAsString());
}

TEST_F(RestChannelTest, ReassemblesAHeadArrivingInSmallPieces)
{
    const FrontendMsg sent = headMessage("/api/scan", { { "user-agent", "test" } });
    const QByteArray frame = frameOf(sent);
    std::thread writer([&] {
        // Pieces of three bytes also split the length prefix: the first holds three of its four
        // bytes, the second its last byte and the start of the payload.
        for (qsizetype i = 0; i < frame.size(); i += 3) {
            writeAll(sockets.peer(), frame.mid(i, 3));
            QThread::msleep(2);
        }
    });
    const auto received = receive();
    writer.join();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->head().url(), "/api/scan");
    EXPECT_EQ(received->SerializeAsString(), sent.SerializeAsString());
}

TEST_F(RestChannelTest, ReadsNoFurtherThanItsFrame)
{
    // Both frames are readable before the first receive(), so reading past the first frame would
    // swallow the start of the second.
    writeAll(sockets.peer(), frameOf(headMessage("/one")) + frameOf(headMessage("/two")));
    auto first = receive();
    auto second = receive();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->head().url(), "/one");
    EXPECT_EQ(second->head().url(), "/two");
}

TEST_F(RestChannelTest, ReturnsNullWhenNothingArrivesInTime)
{
    // Announces 20 bytes and delivers 3, so the time runs out inside a frame and not before one.
    writeAll(sockets.peer(), lengthBytes(20) + "abc");
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(channel.receive(3 * PollPeriod), nullptr);
    EXPECT_GE(clock.elapsed(), 3 * PollPeriod);
}

TEST_F(RestChannelTest, ReturnsNullForAPayloadThatDoesNotParse)
{
    struct Row
    {
        const char *name;
        QByteArray payload;
    };
    FrontendMsg noUrl = headMessage();
    noUrl.mutable_head()->clear_url();
    FrontendMsg pairWithoutValue = headMessage("/x", { { "k", "v" } });
    pairWithoutValue.mutable_head()->mutable_headers(0)->clear_value();
    // mid(4) strips the prefix that frameOf() wrote, because the loop puts its own length in front
    // of each payload.
    const Row rows[] = {
        { "garbage", QByteArray("\xff\xff\xff\xff\xff", 5) },
        { "head without url", frameOf(noUrl).mid(4) },
        { "header pair without value", frameOf(pairWithoutValue).mid(4) },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        writeAll(sockets.peer(), lengthBytes(quint32(row.payload.size())) + row.payload);
        writeAll(sockets.peer(), frameOf(headMessage("/next")));
        EXPECT_EQ(receive(), nullptr);
        // The bad frame was consumed whole: the next one decodes.
        const auto next = receive();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->head().url(), "/next");
    }
}

TEST_F(RestChannelTest, ThrowsWhenThePeerClosesMidFrame)
{
    // Nine bytes are the four of the length and five of the payload, so the stream ends inside the
    // payload.
    writeAll(sockets.peer(), frameOf(headMessage()).left(9));
    sockets.closePeer();
    try {
        receive();
        FAIL() << "no exception";
    } catch (const Exception &e) {
        EXPECT_EQ(e.message(), "Channel is disconnected");
    }
}

TEST_F(RestChannelTest, RefusesAnOversizedLengthAndReadsNoFurther)
{
    struct Row
    {
        const char *name;
        quint32 length;
    };
    // 0x4000000 is 64 MiB and the smallest length refused; one less, 0x3FFFFFF, is still accepted
    // as an announcement in the payload memory test below.
    const Row rows[] = { { "limit", 0x4000000 }, { "largest", 0xFFFFFFFF } };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        writeAll(sockets.peer(), lengthBytes(row.length) + "rest");
        try {
            receive();
            FAIL() << "no exception";
        } catch (const Exception &e) {
            EXPECT_EQ(e.message(), "Invalid length of payload received");
        }
        // Finding these four bytes shows that the channel took the prefix alone. Reading them also
        // empties the stream for the next row.
        EXPECT_EQ(readExactly(sockets.local(), 4), "rest");
    }
}

// The payload buffer follows the bytes that arrived: a peer announcing the largest frame and sending ten
// bytes costs one read's piece, and a large frame is read whole without reserving more than it holds.
TEST_F(RestChannelTest, PayloadMemoryFollowsTheBytesThatArrived)
{
    constexpr qsizetype Piece = 64 * 1024;
    const FrontendMsg large = headOfSize(300000);
    struct Row
    {
        const char *name;
        QByteArray bytes;
        bool complete;
        qsizetype bound;
    };
    // The second bound equals the payload size, which rules out growth by doubling: 65536 would
    // pass through 262144 to 524288, above 300000.
    const Row rows[] = {
        { "announced, not sent", lengthBytes(0x3FFFFFF) + QByteArray(10, 'x'), false, Piece },
        { "large frame", frameOf(large), true, 300000 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SocketPair pair;
        RestChannel receiving(pair.local(), &newFrontendMsg);
        // The large frame may not fit the socket's buffers, so it is written on another thread
        // while receive() drains it.
        std::thread peer([&] { writeAll(pair.peer(), row.bytes); });
        std::unique_ptr<google::protobuf::Message> received(receiving.receive(row.complete ? 5000 : 3 * PollPeriod));
        // Joined before the assertions, since a failed ASSERT returns at once and destroying a
        // joinable std::thread terminates the process.
        peer.join();
        ASSERT_EQ(received != nullptr, row.complete);
        if (received) {
            EXPECT_EQ(received->SerializeAsString(), large.SerializeAsString());
        }
        EXPECT_GT(receiving.peakPayloadCapacity(), 0);
        EXPECT_LE(receiving.peakPayloadCapacity(), row.bound);
    }
}

TEST_F(RestChannelTest, SendsAGoldenReplyOf1000Bytes)
{
    const BackendMsg reply = replyOfSize(1000);
    // Sends a copy, which keeps the reply for the comparison below. Its 1000 bytes are 0x03e8, on
    // the wire e8 03 00 00.
    EXPECT_TRUE(channel.send(new BackendMsg(reply), 5000));
    const QByteArray wire = readExactly(sockets.peer(), 1004);
    EXPECT_EQ(wire.left(4), QByteArray::fromHex("e8030000"));
    EXPECT_EQ(wire.mid(4).toStdString(), reply.SerializeAsString());
}

TEST_F(RestChannelTest, RefusesToSendNoMessage)
{
    try {
        channel.send(nullptr, 1000);
        FAIL() << "no exception";
    } catch (const Exception &e) {
        EXPECT_EQ(e.message(), "Message invalid");
    }
}

// Writing to a closed socket raises SIGPIPE by default, which would end the whole test process, so
// getting as far as the exception is part of the check.
TEST_F(RestChannelTest, SendingToAClosedPeerThrowsAndTheProcessLivesOn)
{
    sockets.closePeer();
    EXPECT_THROW(channel.send(new BackendMsg(replyOfSize(100)), 5000), Exception);
}

TEST_F(RestChannelTest, ASendThatTimesOutIncompleteReportsFailure)
{
    // With the buffers full and nobody reading, the reply cannot leave completely within the 150
    // ms.
    fillSendBuffer();
    EXPECT_FALSE(channel.send(new BackendMsg(replyOfSize(100000)), 3 * PollPeriod));
}

// Receive and send run on a thread of their own, which is then asked to stop; neither expires by itself.
TEST_F(RestChannelTest, AStopRequestEndsReceiveAndSend)
{
    struct Row
    {
        const char *name;
        std::function<void(RestChannelTest &)> prepare;
        std::function<bool(RestChannel &)> operation; // true when the outcome is the expected one
    };
    const Row rows[] = {
        { "receive", [](RestChannelTest &) {}, [](RestChannel &c) { return c.receive(-1) == nullptr; } },
        { "send", [](RestChannelTest &t) { t.fillSendBuffer(); },
            [](RestChannel &c) { return !c.send(new BackendMsg(replyOfSize(100000)), -1); } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        row.prepare(*this);
        std::atomic<bool> started { false };
        bool outcome = false;
        // A QThread is needed here because requestInterruption() belongs to it; std::thread has no
        // counterpart.
        std::unique_ptr<QThread> thread(QThread::create([&] {
            started = true;
            outcome = row.operation(channel);
        }));
        thread->start();
        // A request made before the thread runs would have no effect, so the flag is awaited
        // first. The sleep after it lets the operation get into its polling wait.
        while (!started)
            QThread::yieldCurrentThread();
        QThread::msleep(2 * PollPeriod);
        thread->requestInterruption();
        ASSERT_TRUE(thread->wait(5000)) << "did not stop";
        // outcome is a plain bool, readable here because wait() has seen the thread finish.
        EXPECT_TRUE(outcome);
    }
}

TEST_F(RestChannelTest, CloseShutsDownSendingAndClosesOnce)
{
    EXPECT_TRUE(channel.send(new BackendMsg(replyOfSize(10)), 1000));
    std::thread peer([&] {
        // Takes the whole frame, four length bytes and ten of payload, so that the next recv can
        // return 0 only for the end of the stream. The peer closes after seeing it.
        readExactly(sockets.peer(), 14);
        char byte;
        EXPECT_EQ(::recv(sockets.peer(), &byte, 1, 0), 0) << "no end of stream";
        sockets.closePeer();
    });
    channel.close(5000);
    peer.join();
    EXPECT_EQ(channel.socketDescriptor(), -1);
    sockets.local() = -1; // closed by the channel
    // The descriptor is already -1, and a second close has to return without touching a socket.
    channel.close(5000);
}

// Each row bounds how long close() may take against a peer that behaves in one way.
TEST_F(RestChannelTest, CloseReturnsWithinItsBounds)
{
    struct Row
    {
        const char *name;
        int timeout;
        std::function<void(SocketPair &, std::atomic<bool> &)> peer;
        qint64 bound;
    };
    // The first three rows allow 20000 ms but must finish within 500 ms, so close() may not sit
    // out its timeout on a quiet or closed peer. The last row gets 300 ms and must finish within
    // 800 ms although data keeps coming.
    const Row rows[] = {
        { "silent peer", 20000, [](SocketPair &, std::atomic<bool> &) {}, 10 * PollPeriod },
        { "closed peer", 20000, [](SocketPair &s, std::atomic<bool> &) { s.closePeer(); }, 10 * PollPeriod },
        { "closed peer after unread bytes", 20000,
            [](SocketPair &s, std::atomic<bool> &) {
                // Leaves data in front of the end of the stream, so the peer's close is not the
                // first thing to be read.
                writeAll(s.peer(), "abc");
                s.closePeer();
            },
            10 * PollPeriod },
        { "peer that keeps sending", 6 * PollPeriod,
            [](SocketPair &s, std::atomic<bool> &stop) {
                while (!stop) {
                    ::send(s.peer(), "x", 1, MSG_NOSIGNAL);
                    QThread::msleep(1);
                }
            },
            6 * PollPeriod + 10 * PollPeriod },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Closing uses up both the channel and its descriptor, so each row gets a fresh pair.
        SocketPair pair;
        RestChannel closing(pair.local(), &newFrontendMsg);
        std::atomic<bool> stop { false };
        std::thread peer([&] { row.peer(pair, stop); });
        QElapsedTimer clock;
        clock.start();
        closing.close(row.timeout);
        const qint64 elapsed = clock.elapsed();
        // Set after the time is taken; the sending peer loops until it sees the flag, and join()
        // would otherwise never return.
        stop = true;
        peer.join();
        pair.local() = -1;
        EXPECT_LE(elapsed, row.bound);
    }
}

// Listens on loopback of the given family, connects and returns the accepted descriptor.
struct LoopbackConnection
{
    int listener = -1, client = -1, accepted = -1;
    // The port stays zero, so the kernel chooses a free one and getsockname() writes it back into
    // the address used to connect. One thread suffices because connect() completes against the
    // listen queue before accept() is called. The checks are EXPECT since ASSERT cannot be used in
    // a constructor.
    explicit LoopbackConnection(int family)
    {
        listener = ::socket(family, SOCK_STREAM, 0);
        sockaddr_storage address {};
        socklen_t size;
        if (family == AF_INET) {
            auto *in = reinterpret_cast<sockaddr_in *>(&address);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            size = sizeof(sockaddr_in);
        } else {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&address);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            size = sizeof(sockaddr_in6);
        }
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), size), 0);
        EXPECT_EQ(::listen(listener, 1), 0);
        EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size), 0);
        client = ::socket(family, SOCK_STREAM, 0);
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr *>(&address), size), 0);
        accepted = ::accept(listener, nullptr, nullptr);
    }
    ~LoopbackConnection()
    {
        for (int fd : { listener, client, accepted })
            if (fd >= 0)
                ::close(fd);
    }
    // Valid for an IPv4 connection only, as it reads the address as a sockaddr_in.
    quint16 clientPort() const
    {
        sockaddr_in address {};
        socklen_t size = sizeof(address);
        ::getsockname(client, reinterpret_cast<sockaddr *>(&address), &size);
        return ntohs(address.sin_port);
    }
};

TEST(RestChannelPeerNameTest, NamesAnIpv4PeerAndNoOther)
{
    LoopbackConnection ipv4(AF_INET);
    // The channel sits on the accepted end, so its peer is the client, and the client's own port
    // is the one to expect.
    EXPECT_EQ(
        RestChannel(ipv4.accepted, &newFrontendMsg).peerName(), QStringLiteral("127.0.0.1:%1").arg(ipv4.clientPort()));

    LoopbackConnection ipv6(AF_INET6);
    ASSERT_GE(ipv6.accepted, 0);
    EXPECT_EQ(RestChannel(ipv6.accepted, &newFrontendMsg).peerName(), QString());

    SocketPair local;
    EXPECT_EQ(RestChannel(local.local(), &newFrontendMsg).peerName(), QString());
}

// A reply over real TCP reaches the peer whole, however the kernel cuts it.
TEST(RestChannelTcpTest, SendsALargeReplyOverTcp)
{
    LoopbackConnection tcp(AF_INET);
    RestChannel channel(tcp.accepted, &newFrontendMsg);
    const BackendMsg reply = replyOfSize(3 * 1024 * 1024);
    std::thread peer([&] {
        // Reads while send() is still writing; 3145732 bytes would otherwise fill the kernel's
        // buffers and stall the sender.
        const QByteArray wire = readExactly(tcp.client, 4 + 3 * 1024 * 1024);
        EXPECT_EQ(wire.mid(4).toStdString(), reply.SerializeAsString());
    });
    EXPECT_TRUE(channel.send(new BackendMsg(reply), 10000));
    peer.join();
}

TEST_F(RestChannelTest, DefaultTimeoutIsSixtySecondsAndSettable)
{
    EXPECT_EQ(defaultChannelTimeout(), 60000);
    setDefaultChannelTimeout(200);
    EXPECT_EQ(defaultChannelTimeout(), 200);
    // The default is shared by the whole process, so it is restored; the first check likewise
    // relies on nobody having changed it earlier.
    setDefaultChannelTimeout(60000);
}

} // namespace
