#include "channeltestutil.h"
#include "socketpairs.h"

#include "common/base/exception.h"
#include "common/communication/basechannel.h"
#include "common/communication/framebudget.h"
#include "fakes/recordingoutput.h"
#include "waituntil.h"

#include <QPointer>
#include <QTcpSocket>

#include <gmock/gmock.h>

#include <memory>
#include <thread>

using namespace vek;
using namespace vek::communication;
using namespace vek::test;
using protocol::FrontendMsg;

namespace {

// Byte streams fed to a channel, one write per chunk, each chunk read before the next is written.
struct DecodeRow
{
    const char *name;
    QList<QByteArray> chunks;
    QStringList urls; // of the queued messages, in order
    QString signalSequence; // M per messageReceived_signal, F per finishedReading_signal
    QList<quint64> loggedIds;
    bool deviceOpen;
};

QList<QByteArray> bytesOf(const QByteArray &stream)
{
    QList<QByteArray> chunks;
    for (char c : stream)
        chunks.append(QByteArray(1, c));
    return chunks;
}

QList<DecodeRow> decodeRows()
{
    const QByteArray one = frameOf(headMessage("/one"));
    const QByteArray two = frameOf(headMessage("/two"));
    const QByteArray garbage = lengthBytes(3) + "\xff\xff\xff";
    const QByteArray largest = lengthBytes(0x3FFFFFF) + "partial";
    QString byByte = QString(one.size() - 1, 'F') + "MF";
    return {
        { "OneByteAtATime", bytesOf(one), { "/one" }, byByte, { 12, 11, 13, 14, 15, 47 }, true },
        { "TwoFramesInOneRead", { one + two }, { "/one", "/two" }, "MMF", {}, true },
        { "ZeroLengthThenTheNext4BytesAreALength", { lengthBytes(0) + one.left(2), one.mid(2) }, { "/one" }, "FMF",
            { 3115 }, true },
        { "LargestLengthAccepted", { largest }, {}, "F", { 11, 13 }, true },
        { "TooLargeALengthClosesTheDevice", { lengthBytes(0x4000000) + one }, {}, "F", { 891 }, false },
        { "UnparsablePayloadThenAGoodFrame", { garbage + one }, { "/one" }, "MF", { 16 }, true },
    };
}

class BaseChannelDecodeTest : public ::testing::TestWithParam<DecodeRow>
{
};

TEST_P(BaseChannelDecodeTest, DecodesTheStream)
{
    const DecodeRow &row = GetParam();
    RecordingOutput *log = RecordingOutput::install();
    ChannelPair pair = tcpChannelPair<>();
    QString sequence;
    QObject::connect(pair.channel, &BaseChannel::messageReceived_signal, [&] { sequence += 'M'; });
    QObject::connect(pair.channel, &BaseChannel::finishedReading_signal, [&] { sequence += 'F'; });

    for (const QByteArray &chunk : row.chunks) {
        const int reads = sequence.count('F');
        pair.peer->write(chunk);
        ASSERT_TRUE(pair.peer->waitForBytesWritten(5000));
        ASSERT_TRUE(waitUntil([&] { return sequence.count('F') > reads; }, 5000)) << "chunk not read";
    }
    EXPECT_EQ(sequence, row.signalSequence);
    QStringList urls;
    while (std::unique_ptr<google::protobuf::Message> message { pair.channel->takeMessage() })
        urls.append(QString::fromStdString(static_cast<FrontendMsg &>(*message).head().url()));
    EXPECT_EQ(urls, row.urls);
    EXPECT_EQ(pair.channel->device()->isOpen(), row.deviceOpen);
    ASSERT_TRUE(log->settle());
    for (quint64 id : row.loggedIds)
        EXPECT_TRUE(log->contains(id)) << id;
    if (row.deviceOpen) {
        EXPECT_FALSE(log->contains(891));
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, BaseChannelDecodeTest, ::testing::ValuesIn(decodeRows()),
    [](const auto &info) { return std::string(info.param.name); });

class BaseChannelTransportTest : public ::testing::TestWithParam<ChannelPairMaker>
{
};

// Both ways on the wire: the channel's frame as the peer reads it, and the peer's frame as queued.
TEST_P(BaseChannelTransportTest, GoldenFrameOf300Bytes)
{
    ChannelPair pair = GetParam().make();
    const FrontendMsg message = headOfSize(300);
    pair.channel->send_slot(new FrontendMsg(message));
    QByteArray wire;
    ASSERT_TRUE(waitUntil(
        [&] {
            wire += pair.peer->readAll();
            return wire.size() >= 304;
        },
        5000));
    EXPECT_EQ(wire.left(4), QByteArray::fromHex("2c010000"));
    EXPECT_EQ(wire.mid(4).toStdString(), message.SerializeAsString());

    pair.peer->write(wire);
    std::unique_ptr<google::protobuf::Message> received;
    ASSERT_TRUE(waitUntil([&] { return (received.reset(pair.channel->takeMessage()), received != nullptr); }, 5000));
    EXPECT_EQ(received->SerializeAsString(), message.SerializeAsString());
}

TEST_P(BaseChannelTransportTest, CloseFromAnotherThreadDoesNothing)
{
    ChannelPair pair = GetParam().make();
    std::thread([&] { pair.channel->close(); }).join();
    EXPECT_TRUE(pair.channel->device()->isOpen());
    EXPECT_TRUE(pair.channel->isConnected());
    pair.channel->close();
    EXPECT_FALSE(pair.channel->device()->isOpen());
}

TEST_P(BaseChannelTransportTest, DestroyingFreesQueuedMessagesAndTheDevice)
{
    ChannelPair pair = GetParam().make();
    pair.peer->write(frameOf(headMessage("/1")) + frameOf(headMessage("/2")) + frameOf(headMessage("/3")));
    int received = 0;
    QObject::connect(pair.channel, &BaseChannel::messageReceived_signal, [&] { ++received; });
    ASSERT_TRUE(waitUntil([&] { return received == 3; }, 5000));
    QPointer<QIODevice> device = pair.channel->device();
    delete pair.channel; // AddressSanitizer reports the three messages if they leak
    pair.channel = nullptr;
    EXPECT_TRUE(device.isNull());
}

TEST_P(BaseChannelTransportTest, WaitForSendWritesEverythingOrThrows)
{
    ChannelPair pair = GetParam().make();
    const FrontendMsg message = headOfSize(200000);
    EXPECT_TRUE(pair.channel->waitForSend(new FrontendMsg(message), 5000));
    EXPECT_EQ(pair.channel->bytesToWrite(), 0);

    pair.channel->close();
    try {
        pair.channel->waitForSend(new FrontendMsg(message), 5000);
        FAIL() << "no exception";
    } catch (const Exception &e) {
        EXPECT_EQ(e.message(), "Channel is disconnected");
    }
}

// A burst far larger than what the socket takes in at once, a frame of 1 MiB inside it: every frame arrives
// whole and in order, however many read passes it takes.
TEST_P(BaseChannelTransportTest, BurstLargerThanTheReadBufferArrivesWhole)
{
    // The large frame's URL stands in the lists by its length, so that a failure prints readably.
    const auto label = [](const FrontendMsg &message) {
        const std::string &url = message.head().url();
        return url.size() > 100 ? QStringLiteral("<%1 bytes>").arg(url.size()) : QString::fromStdString(url);
    };
    ChannelPair pair = GetParam().make();
    QStringList sent;
    QByteArray burst;
    for (int i = 0; i < 4000; ++i) {
        const FrontendMsg message = i == 2000 ? headOfSize(1024 * 1024) : headMessage("/" + std::to_string(i));
        sent.append(label(message));
        burst += frameOf(message);
    }
    pair.peer->write(burst);
    QStringList received;
    ASSERT_TRUE(waitUntil(
        [&] {
            while (std::unique_ptr<google::protobuf::Message> message { pair.channel->takeMessage() })
                received.append(label(static_cast<const FrontendMsg &>(*message)));
            return received.size() >= sent.size();
        },
        60000));
    EXPECT_EQ(received, sent);
}

// An answer given while a frame is handled goes out before the channel's thread returns to its event loop:
// here no loop runs at all, the channel reads through its socket's own wait.
TEST(TcpChannelTest, AnswerGivenWhileReadingLeavesWithoutAnotherLoopPass)
{
    ChannelPair pair = tcpChannelPair<>();
    QObject::connect(pair.channel, &BaseChannel::messageReceived_signal,
        [&] { pair.channel->send_slot(pair.channel->takeMessage()); });
    const QByteArray frame = frameOf(headMessage("/echo"));
    pair.peer->write(frame);
    ASSERT_TRUE(pair.peer->waitForBytesWritten(5000));
    ASSERT_TRUE(pair.channel->waitForReadyRead(5000));
    QByteArray answer;
    while (answer.size() < frame.size() && pair.peer->waitForReadyRead(2000))
        answer += pair.peer->readAll();
    EXPECT_EQ(answer, frame);
}

// A frame that does not fit the budget waits unread, and is read once lengths come back as messages are taken.
// Meanwhile the TCP channel's socket fills its 64 KiB read buffer and stops reading; here that buffer ends two bytes
// into a header, and the channel must still read on to the end.
TEST(BaseChannelBudgetTest, AFrameThatDoesNotFitWaitsUntilLengthsComeBack)
{
    FrameBudget budget(100 * 1024);
    ChannelPair pair = tcpChannelPair<>();
    pair.channel->setFrameBudget(&budget);
    const qint64 first = 100 * 1024 - 100;
    const qint64 waiting = 534; // with 65 frames of 1,000 bytes: 65,534 bytes, two short of the read buffer
    QByteArray stream = frameOf(headOfSize(size_t(first))) + frameOf(headOfSize(size_t(waiting)));
    const int small = 100;
    for (int i = 0; i < small; ++i)
        stream += frameOf(headOfSize(996));
    pair.peer->write(stream);
    ASSERT_TRUE(waitUntil([&] { return pair.channel->device()->bytesAvailable() == 64 * 1024; }, 5000))
        << "the waiting frame was read, or its socket did not fill up";
    EXPECT_TRUE(pair.channel->waitsForBudget());
    EXPECT_EQ(budget.used(), first);

    std::vector<size_t> sizes;
    ASSERT_TRUE(waitUntil(
        [&] {
            while (std::unique_ptr<google::protobuf::Message> message { pair.channel->takeMessage() })
                sizes.push_back(message->ByteSizeLong());
            return int(sizes.size()) == 2 + small;
        },
        5000))
        << sizes.size() << " messages arrived";
    EXPECT_EQ(sizes[0], size_t(first));
    EXPECT_EQ(sizes[1], size_t(waiting));
    EXPECT_EQ(budget.used(), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, BaseChannelTransportTest, ::testing::ValuesIn(channelPairMakers()),
    [](const auto &info) { return info.param.name; });

// Credentials never reach the log: header values of credential headers and body bytes are left out.
TEST(BaseChannelLogTest, MessageTextsLeaveOutSecrets)
{
    RecordingOutput *log = RecordingOutput::install();
    ChannelPair pair = tcpChannelPair<>();
    FrontendMsg message = headMessage("/x",
        { { "ApiKey", "s1" }, { "authorization", "s2" }, { "Cookie", "s3" }, { "set-cookie", "s4" },
            { "Proxy-Authorization", "s5" }, { "accept", "text/plain" } });
    message.mutable_body()->set_last_chunk(true);
    message.mutable_body()->set_data("s6-body");
    pair.channel->send_slot(new FrontendMsg(message));
    pair.peer->write(frameOf(message));
    int received = 0;
    QObject::connect(pair.channel, &BaseChannel::messageReceived_signal, [&] { ++received; });
    ASSERT_TRUE(waitUntil([&] { return received == 1; }, 5000));
    ASSERT_TRUE(log->settle());
    for (quint64 id : { 43, 15 }) {
        SCOPED_TRACE(id);
        const auto record = log->find(id);
        ASSERT_TRUE(record);
        const QString text = RecordingOutput::field(*record, "msg");
        EXPECT_THAT(text.toStdString(), ::testing::HasSubstr("value: \"text/plain\""));
        EXPECT_EQ(text.count("\"***\""), 5);
        EXPECT_THAT(text.toStdString(), ::testing::HasSubstr("<7 bytes>"));
        for (const char *secret : { "s1", "s2", "s3", "s4", "s5", "s6" })
            EXPECT_FALSE(text.contains(secret)) << secret;
    }
}

} // namespace
