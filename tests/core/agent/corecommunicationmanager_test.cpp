/*
 * Drives a running CoreCommunicationManager through fake agents over TCP and the local socket, and
 * checks what it logs, what the pool holds and what its waiters and requesters get. Most tests
 * admit an agent first, which returns once its hello and status are handled and the pool holds it.
 * Requests and waiters are registered before the agent sends the message meant for them, and taken
 * off again before they go out of scope. The manager works on the server's thread, so numbered log
 * records serve as points to wait for, and its channel table is read through onServer().
 */
#include "agentserverfixture.h"

#include "core/agent/datachannelrequest.h"
#include "core/agent/pendingtaskresult.h"

#include "common/communication/basechannel.h"

#include "waituntil.h"

#include <QThread>

#include <gmock/gmock.h>

#include <atomic>
#include <mutex>

using namespace vek;
using namespace vek::test;
using core::communication::DataChannelRequest;
using core::communication::PendingTaskResult;
using vek::communication::BaseChannel;

namespace {

QDeadlineTimer inMs(int ms)
{
    return QDeadlineTimer(ms);
}

// A requester on a thread of its own: waits for its data channel, then reads one message from it there.
class DataRequester
{
public:
    // The thread is only created in the initializer list. It starts as the last step of the body,
    // when the request is registered and every member that run() uses exists.
    DataRequester(CoreCommunicationManager *manager, const QByteArray &requestId, const QString &agentId)
        : m_manager(manager)
        , m_requestId(requestId)
        , m_thread(QThread::create([this] { run(); }))
        , m_request(agentId, m_thread.get())
    {
        m_manager->addDataChannelRequest(m_requestId, &m_request);
        m_thread->start();
    }
    // The join comes first because run() uses the members. Unregistering before m_request is
    // destroyed keeps the manager from holding a pointer to a dead request.
    ~DataRequester()
    {
        m_thread->wait();
        m_manager->removeDataChannelRequest(m_requestId);
    }

    // True once run() has returned, after which the plain result fields can be read without a
    // lock; false after WaitMs.
    bool finish() { return m_thread->wait(WaitMs); }
    bool isDone() const { return m_done; }

    QString channelId;
    bool channelOnRequesterThread = false;
    std::string firstMessageOs;

private:
    void run()
    {
        // The requester owns the channel and deletes it on this thread. Null means that none came
        // in time, and the result fields keep their defaults.
        std::unique_ptr<BaseChannel> channel(m_request.waitForChannel(inMs(WaitMs)));
        if (channel) {
            channelId = channel->id();
            channelOnRequesterThread = channel->thread() == QThread::currentThread();
            // The manager no longer reads it: what follows the hello is the requester's, read here.
            std::unique_ptr<google::protobuf::Message> message(channel->takeMessage());
            // The message may have come in along with the hello, so it is taken first and waited
            // for only when nothing was there.
            if (!message && channel->waitForReadyRead(WaitMs))
                message.reset(channel->takeMessage());
            if (auto *agentMessage = dynamic_cast<protocol::AgentMsg *>(message.get()))
                firstMessageOs = agentMessage->status().os();
        }
        // Set without a channel too: done means that the wait ended, not that it succeeded.
        m_done = true;
    }

    CoreCommunicationManager *m_manager;
    const QByteArray m_requestId;
    std::unique_ptr<QThread> m_thread;
    DataChannelRequest m_request;
    std::atomic<bool> m_done { false };
};

// Both cases call helloAfter() to set the scene, then check what became of the third agent. The
// agents are members so that their connections stay open meanwhile.
class AgentLimitTest : public AgentServerTest
{
protected:
    // Fills the server up to its limit of 2, then has a third agent say hello with more messages behind it:
    // a data hello that its own request waits for, and a status.
    void helloAfter(int agentsWithStatus, int agentsWithoutStatus)
    {
        auto settings = this->settings();
        settings.maxAgentCount = 2;
        start(settings);
        for (int i = 0; i < agentsWithStatus; ++i) {
            agents.push_back(i % 2 ? localAgent() : tcpAgent());
            admit(*agents.back());
        }
        for (int i = 0; i < agentsWithoutStatus; ++i) {
            agents.push_back(tcpAgent());
            agents.back()->send(controlHello());
        }
        // Every hello so far must be handled before the third connects, or the third could be
        // judged against a server that is not yet full.
        waitForRecord(669, agentsWithStatus + agentsWithoutStatus);

        third = tcpAgent();
        request = std::make_unique<DataChannelRequest>(third->tcpAgentId(), QThread::currentThread());
        manager->addDataChannelRequest("third", request.get());
        third->send({ controlHello(), dataHello("third"), statusMessage() });
    }
    void TearDown() override
    {
        // The base class stops the server and clears the manager, so the request has to come off
        // before that.
        if (manager)
            manager->removeDataChannelRequest("third");
        AgentServerTest::TearDown();
    }

    std::vector<std::unique_ptr<FakeAgent>> agents;
    std::unique_ptr<FakeAgent> third;
    std::unique_ptr<DataChannelRequest> request;
};

TEST_F(AgentLimitTest, AHelloAtTheLimitIsRefusedWithItsQueue)
{
    helloAfter(2, 0);
    EXPECT_TRUE(third->waitForClose(WaitMs)) << "refused channel not closed";
    const auto warning = waitForRecord(662);
    EXPECT_EQ(fieldOf(warning, "maxAgentCount"), "2");
    EXPECT_EQ(fieldOf(warning, "agentCount"), "2");
    EXPECT_EQ(fieldOf(warning, "agent"), third->tcpAgentId());
    EXPECT_EQ(pool.agentCount(), 2);
    // The queued messages went unprocessed: neither handed over, nor refused, nor dropped one by one.
    onServer([] {}); // the call that refused the hello has ended
    EXPECT_FALSE(request->isDelivered());
    EXPECT_TRUE(records(83).isEmpty());
    EXPECT_TRUE(records(665).isEmpty());
    EXPECT_TRUE(records(663).isEmpty());
}

// One agent with status and one with only a hello count as one against the limit of 2, so the
// third is let in. Its status, queued behind the hello, then takes it into the pool.
TEST_F(AgentLimitTest, AnAgentWithoutStatusDoesNotCount)
{
    helloAfter(1, 1);
    EXPECT_EQ(fieldOf(waitForRecord(669, 3), "channel"), third->tcpAgentId());
    EXPECT_TRUE(waitUntil([&] { return inPool(third->tcpAgentId()); }));
    EXPECT_TRUE(records(662).isEmpty());
}

// One message carries hello, status and result. The status hook runs ahead of the manager's own
// status handling and polls the waiter there: 0 results at that moment shows that the status came
// first.
TEST_F(AgentServerTest, StatusBeforeResultInOneMessage)
{
    PendingTaskResult *waiterSeen = nullptr;
    std::mutex seenMutex;
    std::vector<size_t> resultsAtStatus;
    // Set before start(), which hands the server a copy of the hook; a later assignment would not
    // reach it.
    onStatus = [&](const QString &) {
        std::lock_guard lock(seenMutex);
        if (waiterSeen)
            resultsAtStatus.push_back(waiterSeen->waitForResults(inMs(0)).size());
    };
    start();
    auto agent = tcpAgent();
    PendingTaskResult waiter(agent->tcpAgentId());
    {
        std::lock_guard lock(seenMutex);
        waiterSeen = &waiter;
    }
    manager->addPendingTaskResult("t-1", &waiter);

    agent->send(merged({ controlHello(), statusMessage(agentStatus("Linux", { { "av", 1 } })), resultMessage("t-1") }));
    const auto results = waiter.waitForResults(inMs(WaitMs));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results.front()->task_id(), "t-1");
    EXPECT_TRUE(inPool(agent->tcpAgentId()));
    std::lock_guard lock(seenMutex);
    EXPECT_EQ(resultsAtStatus, std::vector<size_t> { 0 }) << "the result was handled before the status";
    manager->removePendingTaskResult("t-1");
}

// Both requesters wait for the same agent, so only the request id in the data hello tells them
// apart. The first channel must leave the second requester waiting, and an id that nobody
// registered gets its channel closed and record 73.
TEST_F(AgentServerTest, DataHelloWakesExactlyItsRequester)
{
    start();
    auto control = tcpAgent();
    const QString agentId = admit(*control);
    DataRequester first(manager, "r-1", agentId);
    DataRequester second(manager, "r-2", agentId);

    auto firstData = tcpAgent();
    const QString firstDataId = firstData->tcpAgentId();
    firstData->send({ dataHello("r-1"), statusMessage(agentStatus("first data")) });
    ASSERT_TRUE(first.finish());
    EXPECT_EQ(first.channelId, firstDataId);
    EXPECT_TRUE(first.channelOnRequesterThread) << "a TCP data channel moves to its requester's thread";
    EXPECT_EQ(first.firstMessageOs, "first data") << "the message after the hello is the requester's";
    EXPECT_FALSE(second.isDone()) << "the other requester woke too";
    EXPECT_FALSE(inPool(firstDataId));
    EXPECT_TRUE(records(663).isEmpty()) << "the manager still read the data channel";
    const auto opened = waitForRecord(83);
    EXPECT_EQ(fieldOf(opened, "workflow"), "r-1");
    EXPECT_EQ(fieldOf(opened, "agent"), firstDataId);

    auto secondData = tcpAgent();
    secondData->send({ dataHello("r-2"), statusMessage(agentStatus("second data")) });
    ASSERT_TRUE(second.finish());
    EXPECT_EQ(second.channelId, secondData->tcpAgentId());
    EXPECT_EQ(second.firstMessageOs, "second data");

    auto unknown = tcpAgent();
    unknown->send(dataHello("nobody-asked"));
    EXPECT_TRUE(unknown->waitForClose(WaitMs));
    const auto refused = waitForRecord(73);
    EXPECT_EQ(fieldOf(refused, "workflow"), "nobody-asked");
    EXPECT_EQ(fieldOf(refused, "agent"), unknown->tcpAgentId());
}

// A requester that starts waiting only after its channel came still gets it.
TEST_F(AgentServerTest, DataChannelDeliveredBeforeTheWaitIsKept)
{
    start();
    auto control = localAgent();
    const QString agentId = admit(*control);
    DataChannelRequest request(agentId, QThread::currentThread());
    manager->addDataChannelRequest("early", &request);
    auto data = localAgent();
    data->send(dataHello("early"));
    waitForRecord(83);
    // The record is written just before the hand-over.
    ASSERT_TRUE(vek::test::waitUntil([&] { return request.isDelivered(); }, 5000));

    BaseChannel *channel = request.waitForChannel(inMs(3000));
    manager->removeDataChannelRequest("early");
    ASSERT_TRUE(channel) << "the delivered channel was lost";
    EXPECT_EQ(channel->thread(), manager->thread()) << "a local data channel stays with the manager";
    // The channel lives on the manager's thread, so its deletion is posted there instead of done
    // from the test's thread.
    channel->deleteLater();
}

// The result must reach the waiter whole even though the log shows only its length. Once the
// waiter is removed, the same result finds nobody and is logged as 116.
TEST_F(AgentServerTest, ResultReachesItsWaiterAndLaterIsDropped)
{
    start();
    auto agent = tcpAgent();
    const QString agentId = admit(*agent);
    PendingTaskResult waiter(agentId);
    manager->addPendingTaskResult("t-7", &waiter);
    std::vector<PendingTaskResult::Result> received;
    DeadlineThread waiting("the result wait", [&] { received = waiter.waitForResults(inMs(WaitMs)); });

    const std::string scanned = "EICAR-LIKE-SCANNED-CONTENT";
    agent->send(resultMessage("t-7", scanned));
    // Five seconds more than the wait's own deadline, so a missing result ends the wait first and
    // shows up as an empty list.
    waiting.finish(WaitMs + 5000);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received.front()->send_file().body().data(), scanned);

    // Scanned content never reaches the log, only its length.
    const auto resultLog = waitForRecord(4466);
    EXPECT_EQ(fieldOf(resultLog, "task_id"), "t-7");
    for (const QString &text : { fieldOf(resultLog, "message"), fieldOf(waitForRecord(84), "result->DebugString()") }) {
        EXPECT_FALSE(text.contains(QString::fromStdString(scanned))) << text.toStdString();
        // The scanned text is 26 characters long, so both records must give 26 bytes in its place.
        EXPECT_TRUE(text.contains(QStringLiteral("<%1 bytes>").arg(scanned.size()))) << text.toStdString();
    }
    EXPECT_EQ(fieldOf(resultLog, "time"), QString::number(clock.now().toMSecsSinceEpoch()));

    manager->removePendingTaskResult("t-7");
    agent->send(resultMessage("t-7", scanned));
    EXPECT_EQ(fieldOf(waitForRecord(116), "task_id"), "t-7");
    EXPECT_TRUE(waiter.waitForResults(inMs(0)).empty());
}

TEST_F(AgentServerTest, EngineEventsEmitEngineCrashed)
{
    start();
    std::mutex mutex;
    QStringList crashed;
    // The direct connection runs the slot on the thread that emits, so the list is shared with the
    // test's thread and needs the mutex.
    QObject::connect(
        manager, &CoreCommunicationManager::enginecrashed_signal, manager,
        [&](const QString &engineId) {
            std::lock_guard lock(mutex);
            crashed.append(engineId);
        },
        Qt::DirectConnection);
    auto agent = localAgent();
    admit(*agent);

    struct Row
    {
        const char *name;
        protocol::AgentMsg event;
        quint64 msgid;
        QString engineId;
    } rows[] = {
        { "crash", engineCrashed("engine-a"), 1707, "engine-a" },
        { "time-out", engineTimedOut("engine-b"), 3533, "engine-b" },
    };
    int expected = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        agent->send(row.event);
        ++expected;
        EXPECT_EQ(fieldOf(waitForRecord(row.msgid), "engineID"), row.engineId);
        // The signal may come after the record, so it gets a wait of its own.
        EXPECT_TRUE(waitUntil([&] {
            std::lock_guard lock(mutex);
            return crashed.size() == expected;
        }));
        std::lock_guard lock(mutex);
        EXPECT_EQ(crashed.last(), row.engineId);
    }
}

// Two waiters hang on the agent that leaves and one on the agent that stays: only the first two
// may be flagged, with a single record 467 for both.
TEST_F(AgentServerTest, DisconnectFlagsItsWaiters)
{
    start();
    auto leaving = tcpAgent();
    auto staying = localAgent();
    const QString leavingId = admit(*leaving);
    const QString stayingId = admit(*staying);
    PendingTaskResult first(leavingId), second(leavingId), other(stayingId);
    manager->addPendingTaskResult("t-1", &first);
    manager->addPendingTaskResult("t-2", &second);
    manager->addPendingTaskResult("t-3", &other);

    leaving->close();
    // The checks after this do not wait again, so they rely on the flags and the removal from the
    // pool being done by the time record 71 is out.
    EXPECT_EQ(fieldOf(waitForRecord(71), "channel"), leavingId);
    EXPECT_TRUE(first.agentDisconnected());
    EXPECT_TRUE(second.agentDisconnected());
    EXPECT_FALSE(other.agentDisconnected());
    const auto flaggedLog = records(467);
    ASSERT_EQ(flaggedLog.size(), 1);
    EXPECT_EQ(fieldOf(flaggedLog.front(), "id"), leavingId);
    EXPECT_FALSE(inPool(leavingId));
    EXPECT_TRUE(inPool(stayingId));

    // Without waiters only the removal is logged.
    manager->removePendingTaskResult("t-3");
    staying->close();
    EXPECT_EQ(fieldOf(waitForRecord(71, 2), "channel"), stayingId);
    EXPECT_EQ(records(467).size(), 1);
    EXPECT_EQ(pool.agentCount(), 0);
    manager->removePendingTaskResult("t-1");
    manager->removePendingTaskResult("t-2");
}

// Control channels, data channels and one without a hello are open while heartbeats go out every
// 20 ms. Reading three rounds from each control channel gives a stray heartbeat time to reach the
// others before they are looked at.
TEST_F(AgentServerTest, HeartbeatsReachOnlyControlChannels)
{
    auto settings = this->settings();
    settings.heartbeatPeriod = 20;
    start(settings);
    auto tcpControl = tcpAgent();
    auto localControl = localAgent();
    const QString agentId = admit(*tcpControl);
    const QString localId = admit(*localControl);
    auto silent = tcpAgent(); // never says hello
    DataChannelRequest tcpRequest(agentId, QThread::currentThread());
    DataChannelRequest localRequest(localId, QThread::currentThread());
    manager->addDataChannelRequest("tcp-data", &tcpRequest);
    manager->addDataChannelRequest("local-data", &localRequest);
    auto tcpData = tcpAgent();
    auto localData = localAgent();
    tcpData->send(dataHello("tcp-data"));
    localData->send(dataHello("local-data"));
    waitForRecord(83, 2);

    // Heartbeats after the data channels opened: each round goes to every channel of the table at once.
    for (FakeAgent *control : { tcpControl.get(), localControl.get() }) {
        for (int i = 0; i < 3; ++i) {
            const auto heartbeat = control->receive(WaitMs);
            ASSERT_TRUE(heartbeat);
            EXPECT_TRUE(heartbeat->has_update());
            EXPECT_EQ(heartbeat->update().timestamp(), quint64(clock.now().toMSecsSinceEpoch()));
            EXPECT_EQ(heartbeat->task_size(), 0);
        }
    }
    for (FakeAgent *other : { silent.get(), tcpData.get(), localData.get() })
        EXPECT_FALSE(other->receive(0)) << "a heartbeat outside the control channels";

    manager->removeDataChannelRequest("tcp-data");
    manager->removeDataChannelRequest("local-data");
    delete tcpRequest.waitForChannel(inMs(0)); // moved to this thread
    localRequest.waitForChannel(inMs(0))->deleteLater(); // stays with the manager
}

// The default period is 3600 * 1000 ms, an hour, so a heartbeat within WaitMs has to come from the
// signal. It is emitted from the test's thread, not the manager's.
TEST_F(AgentServerTest, UpdateSignalAsksForAHeartbeatFromAnyThread)
{
    start();
    auto agent = tcpAgent();
    admit(*agent);
    emit manager->update_signal();
    const auto heartbeat = agent->receive(WaitMs);
    ASSERT_TRUE(heartbeat);
    EXPECT_TRUE(heartbeat->has_update());
}

// Before its hello a channel belongs to nobody but the manager: its peer leaving takes it along.
TEST_F(AgentServerTest, AChannelClosedBeforeItsHelloIsDeleted)
{
    start();
    auto count = [&] {
        int channels = -1;
        // This counts the manager's child objects rather than its table, so a channel that has not
        // said hello is seen too.
        onServer([&] { channels = manager->liveChannelCount(); });
        return channels;
    };
    auto quiet = tcpAgent();
    waitForRecord(32);
    EXPECT_TRUE(waitUntil([&] { return count() == 1; }));
    quiet->close();
    EXPECT_TRUE(waitUntil([&] { return count() == 0; })) << "the channel outlived its peer";
}

// The silent agent uses up the limit of 1, so each later hello meets a full server and makes the
// manager look for agents silent for agentTimeout. At 999 ms the agent stays, at 1000 ms it goes;
// the late hello is refused both times. The purging row has to be last because it removes the
// agent that both rows look at.
TEST_F(AgentServerTest, PurgeAtExactlyAgentTimeout)
{
    auto settings = this->settings();
    settings.maxAgentCount = 1;
    settings.agentTimeout = 1000;
    start(settings);
    auto silent = tcpAgent();
    const QString silentId = admit(*silent);
    // Another thread keeps the channels' times; reading before it has caught up could give an
    // older value and shift the boundary.
    manager->settleUpdateTime();
    qint64 lastMessage = -1;
    onServer([&] { lastMessage = manager->lastMessageTimeOf(silentId); });
    ASSERT_GT(lastMessage, 0);

    struct Row
    {
        const char *name;
        qint64 silence;
        bool purged;
    } rows[] = {
        { "one millisecond short of the time-out", 999, false },
        { "exactly the time-out", 1000, true },
    };
    int refusals = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        clock.set(QDateTime::fromMSecsSinceEpoch(lastMessage + row.silence));
        auto late = tcpAgent();
        late->send(controlHello());
        EXPECT_TRUE(late->waitForClose(WaitMs)) << "the hello was not refused";
        waitForRecord(662, ++refusals);
        if (row.purged) {
            EXPECT_TRUE(silent->waitForClose(WaitMs));
            EXPECT_FALSE(inPool(silentId));
            EXPECT_TRUE(waitUntil([&] {
                bool present = true;
                onServer([&] { present = manager->hasChannel(silentId); });
                return !present;
            }));
        } else {
            EXPECT_TRUE(inPool(silentId));
            bool present = false;
            onServer([&] { present = manager->hasChannel(silentId); });
            EXPECT_TRUE(present);
        }
    }
}

} // namespace
