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

// What a parsed message is charged while it waits in the queue.
qint64 costOf(const FrontendMsg &message)
{
    FrontendMsg parsed;
    EXPECT_TRUE(parsed.ParseFromString(message.SerializeAsString()));
    return qint64(parsed.SpaceUsedLong());
}

void writeAndWait(QIODevice *peer, const QByteArray &bytes)
{
    peer->write(bytes);
    while (peer->bytesToWrite() > 0)
        ASSERT_TRUE(peer->waitForBytesWritten(5000));
}

// A frame holds what has arrived of it, never what it announces: a header alone holds nothing, a trickle short of
// what the socket reads ahead waits in the socket, and the frame's buffer grows by whole steps of it.
TEST(BaseChannelBudgetTest, AFrameHoldsWhatHasArrivedNotWhatItAnnounces)
{
    FrameBudget budget(1024 * 1024);
    ChannelPair pair = tcpChannelPair<>();
    pair.channel->setFrameBudget(&budget);
    const FrontendMsg message = headOfSize(300 * 1024);
    const QByteArray frame = frameOf(message);
    const qsizetype step = 64 * 1024;
    struct Row
    {
        const char *name;
        qsizetype sentUpTo;
        qint64 held;
        qint64 inSocket;
    } rows[] = {
        { "the header alone", 4, 0, 0 },
        { "a trickle short of a step", 4 + 1000, 0, 1000 },
        { "a step and a trickle", 4 + step + 1000, step, 1000 },
        { "three steps and a trickle", 4 + 3 * step + 10, 3 * step, 10 },
    };
    qsizetype sent = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        writeAndWait(pair.peer, frame.mid(sent, row.sentUpTo - sent));
        sent = row.sentUpTo;
        EXPECT_TRUE(waitUntil(
            [&] { return pair.channel->device()->bytesAvailable() == row.inSocket && budget.used() == row.held; },
            5000))
            << budget.used() << " bytes held, " << pair.channel->device()->bytesAvailable() << " in the socket";
    }
    // Once parsed, the message is charged what it costs until it has been taken.
    int received = 0;
    QObject::connect(pair.channel, &BaseChannel::messageReceived_signal, [&] { ++received; });
    writeAndWait(pair.peer, frame.mid(sent));
    ASSERT_TRUE(waitUntil([&] { return received == 1; }, 5000));
    EXPECT_EQ(budget.used(), costOf(message));
    const std::unique_ptr<google::protobuf::Message> taken(pair.channel->takeMessage());
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->SerializeAsString(), message.SerializeAsString());
    EXPECT_EQ(budget.used(), 0);
}

// Past the total one frame at a time reads on, up to its end, so that frames read in part cannot hold all of it
// waiting for each other; the others' bytes wait in their sockets until that frame has ended.
TEST(BaseChannelBudgetTest, PastTheTotalOneFrameAtATimeReadsOn)
{
    FrameBudget budget(256 * 1024);
    const qint64 others = 200 * 1024;
    budget.charge(others);
    ChannelPair first = tcpChannelPair<>();
    ChannelPair second = tcpChannelPair<>();
    int received = 0;
    for (ChannelPair *pair : { &first, &second }) {
        pair->channel->setFrameBudget(&budget);
        QObject::connect(pair->channel, &BaseChannel::messageReceived_signal, [&] { ++received; });
    }
    const FrontendMsg message = headOfSize(300 * 1024);
    const QByteArray frame = frameOf(message);
    const qsizetype part = 4 + 200 * 1024;
    writeAndWait(first.peer, frame.left(part));
    // All sent but what waits for a whole step in the socket.
    ASSERT_TRUE(waitUntil([&] { return budget.used() > others + part - 4 - 64 * 1024; }, 5000))
        << "the first frame did not read on past the total: " << budget.used() << " bytes held";
    EXPECT_FALSE(first.channel->waitsForBudget());

    second.peer->write(frame);
    ASSERT_TRUE(waitUntil(
        [&] { return second.channel->waitsForBudget() && second.channel->device()->bytesAvailable() >= 64 * 1024 - 4; },
        5000))
        << "a second frame read on past the total, or its socket did not fill up";
    const qint64 held = budget.used();

    writeAndWait(first.peer, frame.mid(part));
    ASSERT_TRUE(waitUntil([&] { return received == 2; }, 5000)) << "the second frame did not read on";
    EXPECT_GT(budget.used(), held);
    for (ChannelPair *pair : { &first, &second }) {
        const std::unique_ptr<google::protobuf::Message> taken(pair->channel->takeMessage());
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->SerializeAsString(), message.SerializeAsString());
    }
    EXPECT_EQ(budget.used(), others);
}

// While the budget is spent, a frame whose bytes have all arrived is read and parsed, but the channel starts no
// other until its message has been taken.
TEST(BaseChannelBudgetTest, ACompleteFrameIsReadPastASpentBudgetButStartsNoOther)
{
    FrameBudget budget(64 * 1024);
    budget.charge(budget.total());
    ChannelPair pair = tcpChannelPair<>();
    pair.channel->setFrameBudget(&budget);
    int received = 0;
    QObject::connect(pair.channel, &BaseChannel::messageReceived_signal, [&] { ++received; });
    const QByteArray second = frameOf(headMessage("/two"));
    pair.peer->write(frameOf(headMessage("/one")) + second);
    ASSERT_TRUE(waitUntil([&] { return received == 1 && pair.channel->waitsForBudget(); }, 5000));
    EXPECT_TRUE(waitUntil([&] { return pair.channel->device()->bytesAvailable() == second.size(); }, 5000));
    EXPECT_EQ(received, 1) << "a second frame started while the budget was spent";

    const std::unique_ptr<google::protobuf::Message> first(pair.channel->takeMessage());
    ASSERT_TRUE(waitUntil([&] { return received == 2; }, 5000)) << "the second frame was not read once room came back";
    const std::unique_ptr<google::protobuf::Message> next(pair.channel->takeMessage());
    EXPECT_EQ(static_cast<const FrontendMsg &>(*first).head().url(), "/one");
    EXPECT_EQ(static_cast<const FrontendMsg &>(*next).head().url(), "/two");
    EXPECT_EQ(budget.used(), budget.total());
}

// A head with that many headers: each is three fields, on top of the head's four.
FrontendMsg headWithHeaders(const std::string &url, int headers)
{
    FrontendMsg message = headMessage(url);
    for (int i = 0; i < headers; ++i) {
        auto *pair = message.mutable_head()->add_headers();
        pair->set_key("k");
        pair->set_value("v");
    }
    return message;
}

// A frame of more fields than the bound is refused before it is parsed, or held while messages before it wait: one
// of them may raise the bound.
TEST(BaseChannelFieldLimitTest, AFrameOfTooManyFieldsIsRefusedUnparsedOrHeld)
{
    const int limit = 100;
    const QByteArray small = frameOf(headWithHeaders("/small", 2));
    const QByteArray large = frameOf(headWithHeaders("/large", 40));
    const QByteArray garbage = lengthBytes(3) + "\xff\xff\xff";
    enum class Then { Nothing, Raise, SetAgain };
    struct Row
    {
        const char *name;
        QByteArray stream;
        Then then;
        QStringList urls; // taken, in order
        bool open;
        QList<quint64> loggedIds;
    } rows[] = {
        { "within the bound", small, Then::Nothing, { "/small" }, true, {} },
        { "past the bound", large + small, Then::Nothing, {}, false, { 5445 } },
        { "past the bound behind a message, raised", small + large, Then::Raise, { "/small", "/large" }, true, {} },
        { "past the bound behind a message, set again", small + large, Then::SetAgain, { "/small" }, false, { 5445 } },
        { "not well formed", garbage + small, Then::Nothing, { "/small" }, true, { 16 } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        RecordingOutput *log = RecordingOutput::install();
        ChannelPair pair = tcpChannelPair<>();
        pair.channel->setFrameLimits(MaxFrameLength, limit);
        int received = 0;
        QObject::connect(pair.channel, &BaseChannel::messageReceived_signal, [&] { ++received; });
        int reads = 0;
        QObject::connect(pair.channel, &BaseChannel::finishedReading_signal, [&] { ++reads; });
        writeAndWait(pair.peer, row.stream);
        ASSERT_TRUE(waitUntil([&] { return reads > 0 && pair.channel->device()->bytesAvailable() == 0; }, 5000));
        QStringList urls;
        const auto take = [&] {
            while (std::unique_ptr<google::protobuf::Message> message { pair.channel->takeMessage() })
                urls.append(QString::fromStdString(static_cast<FrontendMsg &>(*message).head().url()));
        };
        take();
        if (row.then == Then::Raise) {
            pair.channel->setFrameLimits(MaxFrameLength);
            EXPECT_TRUE(waitUntil([&] { return received == 2; }, 5000)) << "the held frame was not read on";
        } else if (row.then == Then::SetAgain) {
            pair.channel->setFrameLimits(MaxFrameLength, limit);
        }
        take();
        EXPECT_EQ(urls, QStringList(row.urls));
        EXPECT_EQ(pair.channel->device()->isOpen(), row.open);
        ASSERT_TRUE(log->settle());
        for (quint64 id : { 5445, 16 })
            EXPECT_EQ(log->contains(id), row.loggedIds.contains(id)) << id;
    }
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
