#include "scancancelfixture.h"

#include "../../common/communication/socketpairs.h"
#include "common/communication/frame.h"
#include "core/services/syncfilescanmonitor.h"
#include "core/services/syncfilescanresponser.h"
#include "qthandoffscope.h"
#include "waituntil.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

namespace {

using vek::communication::BaseChannel;
using vek::communication::TcpChannel;
using vek::core::SyncFileScanInfo;
using vek::core::SyncFileScanMonitor;
using vek::core::SyncFileScanResponser;
using vek::protocol::BackendMsg;
using vek::test::RecordingOutput;
using vek::test::runningRequest;
using vek::test::waitUntil;

// How a channel ended: whether it was still open when it was deleted, and on which thread.
struct ChannelEnd
{
    std::atomic<bool> deleted { false };
    std::atomic<bool> openAtDeletion { false };
    std::atomic<QThread *> deletedOn { nullptr };
};

class WatchedChannel : public TcpChannel
{
public:
    WatchedChannel(QTcpSocket *socket, Factory factory)
        : TcpChannel(socket, std::move(factory))
    {
    }
    ~WatchedChannel() override
    {
        end->openAtDeletion = device()->isOpen();
        end->deletedOn = QThread::currentThread();
        end->deleted = true;
    }

    const std::shared_ptr<ChannelEnd> end = std::make_shared<ChannelEnd>();
};

// The next frame that reached the peer, parsed; nothing when none arrived in time.
std::optional<BackendMsg> readFrame(QIODevice *peer)
{
    using vek::communication::FrameHeaderSize;
    if (!waitUntil([&] { return peer->bytesAvailable() >= qint64(FrameHeaderSize); }, 10000))
        return std::nullopt;
    unsigned char header[FrameHeaderSize];
    peer->read(reinterpret_cast<char *>(header), FrameHeaderSize);
    const qint64 length = vek::communication::decodeFrameLength(header);
    if (!waitUntil([&] { return peer->bytesAvailable() >= length; }, 10000))
        return std::nullopt;
    const QByteArray payload = peer->read(length);
    BackendMsg message;
    if (!message.ParseFromArray(payload.constData(), int(payload.size())))
        return std::nullopt;
    return message;
}

QStringList headersOf(const BackendMsg &message)
{
    QStringList headers;
    for (const auto &header : message.response().headers())
        headers.append(QString::fromStdString(header.key() + "=" + header.value()));
    return headers;
}

class SyncFileScanResponserTest : public vek::test::ScanCancelFixture
{
protected:
    // A channel over loopback whose end is watched; the responder deletes it.
    WatchedChannel *openChannel()
    {
        pair.reset();
        pair.emplace(vek::test::tcpChannelPair<WatchedChannel>());
        auto *channel = static_cast<WatchedChannel *>(std::exchange(pair->channel, nullptr));
        end = channel->end;
        return channel;
    }
    bool peerDisconnected()
    {
        auto *peer = static_cast<QTcpSocket *>(pair->peer);
        return waitUntil([&] { return peer->state() == QAbstractSocket::UnconnectedState; }, 10000);
    }
    // A deletion scheduled by a call outside any event is run only on request.
    bool channelDeleted()
    {
        return waitUntil(
            [&] {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return end->deleted.load();
            },
            10000);
    }

    std::optional<vek::test::ChannelPair> pair;
    std::shared_ptr<ChannelEnd> end;
};

TEST_F(SyncFileScanResponserTest, TimeOutSendsOne408FrameAndClosesTheChannel)
{
    scanDb->addActiveRequest(runningRequest("d-1"));
    SyncFileScanResponser responder(&registry);
    emit responder.timeout_signal(new SyncFileScanInfo { "d-1", openChannel() });

    const std::optional<BackendMsg> frame = readFrame(pair->peer);
    ASSERT_TRUE(frame);
    EXPECT_FALSE(frame->has_body_request());
    EXPECT_EQ(frame->response().code(), 408);
    EXPECT_EQ(frame->response().body(), R"({"data_id":"d-1"})");
    EXPECT_EQ(frame->response().headers_size(), 0);
    EXPECT_TRUE(frame->response().has_last());
    EXPECT_TRUE(frame->response().last());
    ASSERT_TRUE(channelDeleted());
    EXPECT_FALSE(end->openAtDeletion);
    ASSERT_TRUE(peerDisconnected());
    EXPECT_EQ(pair->peer->bytesAvailable(), 0);

    // The scan goes on.
    EXPECT_EQ(scanDb->results(), QStringList());
    EXPECT_EQ(blockedState("d-1"), "open[7]");
    ASSERT_TRUE(recorder->settle());
    const auto timedOut = recorder->find(4474);
    ASSERT_NE(timedOut, nullptr);
    EXPECT_EQ(timedOut->level, Log::Info);
    EXPECT_EQ(RecordingOutput::fieldsText(*timedOut), "dataId=d-1");
}

// The result arrives through the monitor from a thread of the host; the channel lives on a thread of its own.
TEST_F(SyncFileScanResponserTest, AResultForAChannelOfAnotherThreadIsSentAndTheChannelClosed)
{
    struct Row
    {
        const char *name;
        bool monitorOnChannelThread;
    };
    const Row rows[] {
        { "MonitorOnTheResponderThread", false },
        { "MonitorOnTheChannelThread", true },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QThread channelThread;
        channelThread.start();
        SyncFileScanResponser responder(&registry);
        WatchedChannel *channel = openChannel();
        {
            [[maybe_unused]] const vek::test::QtHandOffScope handOff;
            channel->moveToThread(&channelThread);
        }
        std::unique_ptr<SyncFileScanMonitor> monitor;
        if (row.monitorOnChannelThread)
            vek::invokeBlocking(channel, [&] { monitor = std::make_unique<SyncFileScanMonitor>(&responder); });
        else
            monitor = std::make_unique<SyncFileScanMonitor>(&responder);
        BackendMsg *answer = SyncFileScanResponser::buildRestResponse(
            200, R"({"verdict":0})", false, { { "X-B", "2" }, { "Content-Type", "application/json" } });
        vek::test::runWithDeadline("emitting the result", [&] { emit monitor->sendResult_signal(channel, answer); });

        const std::optional<BackendMsg> frame = readFrame(pair->peer);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->response().code(), 200);
        EXPECT_EQ(frame->response().body(), R"({"verdict":0})");
        EXPECT_FALSE(frame->response().last());
        EXPECT_EQ(headersOf(*frame), QStringList({ "Content-Type=application/json", "X-B=2" }));
        ASSERT_TRUE(channelDeleted());
        EXPECT_FALSE(end->openAtDeletion);
        EXPECT_EQ(end->deletedOn.load(), responder.thread());
        EXPECT_TRUE(peerDisconnected());

        channelThread.quit();
        channelThread.wait();
    }
}

TEST_F(SyncFileScanResponserTest, ClientGoneCancelsTheScanAndDeletesTheChannel)
{
    struct Row
    {
        const char *name;
        QString dataId;
        QStringList results;
        bool cannotCancel; // logged as 4475
    };
    const Row rows[] {
        { "ActiveScan", "a", { "a:19:19" }, false },
        { "UnknownScan", "nope", {}, true },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        scanDb = std::make_unique<vek::test::RecordingScanDb>(initialisedDb(), &registry, 300, nullptr);
        registry.add<vek::core::ScanDb>(scanDb.get());
        scanDb->addActiveRequest(runningRequest("a"));
        recorder->clear();
        SyncFileScanResponser responder(&registry);

        emit responder.handleDisconnected_signal(new SyncFileScanInfo { row.dataId, openChannel() });

        ASSERT_TRUE(channelDeleted());
        EXPECT_TRUE(peerDisconnected());
        EXPECT_EQ(scanDb->results(), row.results);
        EXPECT_EQ(blockedState("a"), row.cannotCancel ? "open[7]" : "blocked[]");
        ASSERT_TRUE(recorder->settle());
        const auto warning = recorder->find(4475);
        ASSERT_EQ(warning != nullptr, row.cannotCancel);
        if (warning) {
            EXPECT_EQ(warning->message, "Synchronous scan: can't cancel scan request when client disconnected");
            EXPECT_EQ(RecordingOutput::fieldsText(*warning), "data_id=nope");
        }
    }
}

TEST_F(SyncFileScanResponserTest, ASendToAClientThatWentIsLoggedAndTheChannelStillEnds)
{
    SyncFileScanResponser responder(&registry);
    WatchedChannel *channel = openChannel();
    pair->peer->close();
    ASSERT_TRUE(waitUntil([&] { return !channel->isConnected(); }, 10000));

    responder.sendResult(channel, SyncFileScanResponser::buildRestResponse(200, "late", true, {}));

    ASSERT_TRUE(channelDeleted());
    EXPECT_FALSE(end->openAtDeletion);
    ASSERT_TRUE(recorder->settle());
    const auto failed = recorder->find(4476);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->level, Log::Warning);
    EXPECT_EQ(failed->category, "core.workflow");
    EXPECT_EQ(failed->message, "Synchronous scan: Cannot send message to Frontend");
}

} // namespace
