// Agents are peers outside the system: none may speak for another.
#include "agentserverfixture.h"

#include "common/communication/basechannel.h"
#include "common/communication/frame.h"
#include "core/agent/datachannelrequest.h"
#include "core/agent/pendingtaskresult.h"

#include <QFile>
#include <QProcess>
#include <QThread>

#include <gmock/gmock.h>

#include <pwd.h>
#include <sys/stat.h>

using namespace vek;
using namespace vek::test;
using core::communication::DataChannelRequest;
using core::communication::PendingTaskResult;

namespace {

TEST_F(AgentServerTest, StatusWithoutHelloIsDropped)
{
    auto settings = this->settings();
    settings.maxAgentCount = 1;
    start(settings);
    std::atomic<int> crashes { 0 };
    QObject::connect(
        manager, &CoreCommunicationManager::enginecrashed_signal, manager, [&] { ++crashes; }, Qt::DirectConnection);

    auto rogue = tcpAgent();
    const QString rogueId = rogue->tcpAgentId();
    PendingTaskResult waiter(rogueId);
    manager->addPendingTaskResult("t-rogue", &waiter);
    rogue->send({ statusMessage(), resultMessage("t-rogue"), engineCrashed("engine") });
    waitForRecord(663, 3);
    for (const auto &record : records(663))
        EXPECT_EQ(fieldOf(record, "agent"), rogueId);
    EXPECT_EQ(pool.agentCount(), 0) << "a status without hello took a pool slot";
    EXPECT_TRUE(waiter.waitForResults(QDeadlineTimer(0)).empty());
    EXPECT_EQ(crashes, 0);
    manager->removePendingTaskResult("t-rogue");

    // The only slot is still free for an agent that says hello.
    auto agent = localAgent();
    admit(*agent);
    EXPECT_TRUE(records(662).isEmpty());
}

TEST_F(AgentServerTest, ResultForAnotherAgentsTaskIsDropped)
{
    start();
    auto owner = tcpAgent();
    auto rogue = localAgent();
    const QString ownerId = admit(*owner);
    const QString rogueId = admit(*rogue);
    PendingTaskResult waiter(ownerId);
    manager->addPendingTaskResult("t-owner", &waiter);

    rogue->send(resultMessage("t-owner", "forged"));
    const auto warning = waitForRecord(664);
    EXPECT_EQ(fieldOf(warning, "task_id"), "t-owner");
    EXPECT_EQ(fieldOf(warning, "agent"), rogueId);
    EXPECT_EQ(fieldOf(warning, "taskAgent"), ownerId);
    EXPECT_TRUE(waiter.waitForResults(QDeadlineTimer(0)).empty()) << "another agent answered for the owner";

    owner->send(resultMessage("t-owner", "genuine"));
    const auto results = waiter.waitForResults(QDeadlineTimer(WaitMs));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results.front()->send_file().body().data(), "genuine");
    manager->removePendingTaskResult("t-owner");
}

TEST_F(AgentServerTest, DataHelloOnlyFromTheRequestedAgent)
{
    start();
    auto tcpControl = tcpAgent();
    auto localControl = localAgent();
    const QString tcpId = admit(*tcpControl);
    const QString localId = admit(*localControl);

    struct Row
    {
        const char *name;
        QString requestAgent;
        std::function<std::unique_ptr<FakeAgent>()> connect;
    } rows[] = {
        { "TCP from another address", tcpId, [&] { return tcpAgent(QHostAddress(QStringLiteral("127.0.0.2"))); } },
        { "TCP for a local agent's request", localId, [&] { return tcpAgent(); } },
        { "local for a TCP agent's request", tcpId, [&] { return localAgent(); } },
    };
    int refusals = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        DataChannelRequest request(row.requestAgent, QThread::currentThread());
        const QByteArray requestId = QByteArray("request-") + QByteArray::number(refusals);
        manager->addDataChannelRequest(requestId, &request);
        auto rogue = row.connect();
        rogue->send(dataHello(requestId.toStdString()));
        EXPECT_TRUE(rogue->waitForClose(WaitMs)) << "refused channel not closed";
        const auto warning = waitForRecord(665, ++refusals);
        EXPECT_EQ(fieldOf(warning, "workflow"), QString::fromLatin1(requestId));
        EXPECT_EQ(fieldOf(warning, "requestAgent"), row.requestAgent);
        manager->removeDataChannelRequest(requestId);
        EXPECT_FALSE(request.isDelivered());
    }
    EXPECT_TRUE(records(83).isEmpty());
}

TEST_F(AgentServerTest, ARequestTakesOneDataChannel)
{
    start();
    auto control = tcpAgent();
    const QString agentId = admit(*control);
    DataChannelRequest request(agentId, QThread::currentThread());
    manager->addDataChannelRequest("once", &request);
    auto first = tcpAgent();
    first->send(dataHello("once"));
    std::unique_ptr<communication::BaseChannel> channel(request.waitForChannel(QDeadlineTimer(WaitMs)));
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->id(), first->tcpAgentId());

    auto second = tcpAgent();
    second->send(dataHello("once"));
    EXPECT_TRUE(second->waitForClose(WaitMs));
    const auto warning = waitForRecord(666);
    EXPECT_EQ(fieldOf(warning, "agent"), second->tcpAgentId());
    manager->removeDataChannelRequest("once");
    EXPECT_FALSE(request.waitForChannel(QDeadlineTimer(0)));
}

// A frame too long to take closes the channel inside the read pass that queued the hello before it.
TEST_F(AgentServerTest, AHelloReadAsItsChannelClosesIsNotActedOn)
{
    start();
    auto tcpControl = tcpAgent();
    auto localControl = localAgent();
    admit(*tcpControl);
    const QString localId = admit(*localControl);
    const auto counts = [&] {
        std::pair<int, int> liveAndAdmitted;
        onServer([&] { liveAndAdmitted = { manager->liveChannelCount(), manager->admittedCount() }; });
        return liveAndAdmitted;
    };

    struct Row
    {
        const char *name;
        protocol::AgentMsg hello;
        std::function<std::unique_ptr<FakeAgent>()> connect;
    } rows[] = {
        { "control hello over TCP", controlHello(), [&] { return tcpAgent(); } },
        { "control hello on the local socket", controlHello(), [&] { return localAgent(); } },
        { "data hello of a local agent", dataHello("closing"), [&] { return localAgent(); } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        DataChannelRequest request(localId, QThread::currentThread());
        manager->addDataChannelRequest("closing", &request);
        auto peer = row.connect();
        ASSERT_TRUE(peer->send({ row.hello, statusMessage() }, frameHeader(communication::MaxFrameLength)));
        EXPECT_TRUE(peer->waitForClose(WaitMs)) << "the broken frame did not close the channel";
        // Its deletion follows the handling of the hello.
        EXPECT_TRUE(waitUntil([&] { return counts().first == 2; })) << "the channel outlived its peer";
        EXPECT_EQ(counts().second, 2) << "the channel table kept the closed channel";
        EXPECT_EQ(pool.agentCount(), 2);
        EXPECT_FALSE(request.isDelivered()) << "a closed channel was handed over";
        manager->removeDataChannelRequest("closing");
    }
    EXPECT_EQ(records(669).size(), 2) << "a closed channel was admitted";
    EXPECT_TRUE(records(83).isEmpty());
    // A heartbeat goes to every channel of the table: none of them may be gone.
    emit manager->update_signal();
    EXPECT_TRUE(tcpControl->receive(WaitMs));
    EXPECT_TRUE(localControl->receive(WaitMs));
}

// Before its hello is admitted a peer may announce no frame longer than a hello: the connection closes on the
// header, before any payload is read.
TEST_F(AgentServerTest, BeforeItsHelloAPeerSendsNoMoreThanAHello)
{
    start();
    protocol::AgentMsg neitherKind;
    neitherKind.mutable_hello();
    struct Row
    {
        const char *name;
        std::function<std::unique_ptr<FakeAgent>()> connect;
        std::vector<protocol::AgentMsg> before;
        quint32 length;
    } rows[] = {
        { "64 MiB over TCP", [&] { return tcpAgent(); }, {}, communication::MaxFrameLength - 1 },
        { "64 MiB on the local socket", [&] { return localAgent(); }, {}, communication::MaxFrameLength - 1 },
        { "past the bound after a status", [&] { return tcpAgent(); }, { statusMessage() },
            CoreCommunicationManager::HelloFrameLimit },
        { "past the bound after a hello of neither kind", [&] { return localAgent(); }, { neitherKind },
            CoreCommunicationManager::HelloFrameLimit },
    };
    int refusals = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto peer = row.connect();
        ASSERT_TRUE(peer->send(row.before, frameHeader(row.length)));
        EXPECT_TRUE(peer->waitForClose(WaitMs)) << "the channel waits for the payload";
        const auto refusal = waitForRecord(5440, ++refusals);
        EXPECT_EQ(fieldOf(refusal, "length"), QString::number(row.length));
    }
    EXPECT_TRUE(waitUntil([&] {
        int live = -1;
        onServer([&] { live = manager->liveChannelCount(); });
        return live == 0;
    })) << "a refused channel outlived its peer";
    EXPECT_TRUE(records(669).isEmpty());
}

// Admitted, an agent's frames may be as long as ever, also when they follow its hello in the same write.
TEST_F(AgentServerTest, AnAdmittedAgentSendsLargeFrames)
{
    start();
    const std::string content(4 * 1024 * 1024, 'x');
    struct Row
    {
        const char *name;
        std::function<std::unique_ptr<FakeAgent>()> connect;
        bool helloInTheSameWrite;
    } rows[] = {
        { "after its hello over TCP", [&] { return tcpAgent(); }, false },
        { "after its hello on the local socket", [&] { return localAgent(); }, false },
        { "in the write of its hello", [&] { return tcpAgent(); }, true },
    };
    int task = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto agent = row.connect();
        const std::string taskId = "large-" + std::to_string(++task);
        std::vector<protocol::AgentMsg> messages;
        QString agentId = agent->tcpAgentId();
        if (row.helloInTheSameWrite)
            messages.push_back(controlHello());
        else
            agentId = admit(*agent);
        PendingTaskResult waiter(agentId);
        manager->addPendingTaskResult(QByteArray::fromStdString(taskId), &waiter);
        messages.push_back(resultMessage(taskId, content));
        ASSERT_TRUE(agent->send(messages));
        const auto results = waiter.waitForResults(QDeadlineTimer(WaitMs));
        manager->removePendingTaskResult(QByteArray::fromStdString(taskId));
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results.front()->send_file().body().data().size(), content.size());
    }
    EXPECT_TRUE(records(5440).isEmpty());
}

// A peer must say hello within the agent timeout; one that did is not closed by it.
TEST_F(AgentServerTest, APeerThatSaysNoHelloIsClosedAtItsDeadline)
{
    auto settings = this->settings();
    settings.agentTimeout = 1000;
    start(settings);
    auto agent = tcpAgent();
    admit(*agent);
    struct Row
    {
        const char *name;
        std::function<std::unique_ptr<FakeAgent>()> connect;
        std::vector<protocol::AgentMsg> sent;
    } rows[] = {
        { "silent over TCP", [&] { return tcpAgent(); }, {} },
        { "silent on the local socket", [&] { return localAgent(); }, {} },
        { "a status but no hello", [&] { return tcpAgent(); }, { statusMessage() } },
    };
    int refusals = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto peer = row.connect();
        ASSERT_TRUE(peer->send(row.sent));
        EXPECT_TRUE(peer->waitForClose(WaitMs)) << "the peer was not closed at its deadline";
        waitForRecord(5441, ++refusals);
    }
    emit manager->update_signal();
    EXPECT_TRUE(agent->receive(WaitMs)) << "the admitted agent was closed";
    EXPECT_EQ(records(5441).size(), refusals);
}

// Beyond the bound of connections waiting for their hello, a new one is closed at once; a hello frees its place.
TEST_F(AgentServerTest, PeersWaitingForTheirHelloAreBounded)
{
    auto settings = this->settings();
    settings.maxAwaitingHello = 2;
    start(settings);
    const auto liveChannels = [&] {
        int live = -1;
        onServer([&] { live = manager->liveChannelCount(); });
        return live;
    };
    auto first = tcpAgent();
    auto second = localAgent();
    ASSERT_TRUE(waitUntil([&] { return liveChannels() == 2; }));

    struct Row
    {
        const char *name;
        std::function<std::unique_ptr<FakeAgent>()> connect;
    } rows[] = {
        { "over TCP", [&] { return tcpAgent(); } },
        { "on the local socket", [&] { return localAgent(); } },
    };
    int refusals = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto extra = row.connect();
        EXPECT_TRUE(extra->waitForClose(WaitMs)) << "the connection past the bound was kept";
        waitForRecord(5442, ++refusals);
    }
    EXPECT_EQ(liveChannels(), 2);

    admit(*first);
    auto next = tcpAgent();
    admit(*next);
    EXPECT_EQ(records(5442).size(), refusals);
}

TEST_F(AgentServerTest, RepeatedControlHellosAreIgnored)
{
    start();
    auto agent = tcpAgent();
    const QString agentId = admit(*agent);
    std::vector<protocol::AgentMsg> hellos(50, controlHello());
    hellos.push_back(statusMessage(agentStatus("after the hellos")));
    agent->send(hellos);
    const auto warning = waitForRecord(668, 50);
    EXPECT_EQ(fieldOf(warning, "agent"), agentId);
    EXPECT_TRUE(waitUntil([&] {
        bool found = false;
        const std::string os = pool.agentStatus(agentId, &found).os();
        return found && os == "after the hellos";
    })) << "the status after the hellos was not stored";
    EXPECT_EQ(records(669).size(), 1);
    EXPECT_EQ(pool.agentCount(), 1);

    agent->close();
    waitForRecord(71);
    onServer([] {}); // every handler of the disconnection has run
    EXPECT_EQ(records(71).size(), 1) << "the disconnection was handled once per hello";
    EXPECT_FALSE(inPool(agentId));
}

// A local agent runs beside the core: at equal load it wins, so that it gets the files to scan.
TEST_F(AgentServerTest, ALocalAgentWinsTies)
{
    start();
    auto remote = tcpAgent();
    auto local = localAgent();
    const auto status = agentStatus("Linux", { { "av", 1 } });
    const QString remoteId = admit(*remote, status);
    const QString localId = admit(*local, status);
    EXPECT_TRUE(core::AgentPool::isLocalAgentId(localId)) << localId.toStdString();
    EXPECT_FALSE(core::AgentPool::isLocalAgentId(remoteId));
    EXPECT_EQ(pool.selectAgent(1, false, 10, true, 1, {}), localId);
    EXPECT_EQ(pool.selectAgent(0, true, 10, false, 0, {}), localId);
}

class LocalPeerTest : public AgentServerTest
{
protected:
    struct Outcome
    {
        QString printed;
        int exitCode;
    };

    // Runs the fake agent program against the local socket, as the given account or as this process's user.
    Outcome runAgent(const passwd *account)
    {
        QProcess process;
        QStringList arguments { QStringLiteral(VEK_FAKE_AGENT_PROGRAM), socketPath(), QStringLiteral("5000") };
        QString program = arguments.takeFirst();
        if (account) {
            arguments.prepend(program);
            arguments.prepend(QStringLiteral("--clear-groups"));
            arguments.prepend(QStringLiteral("--regid=%1").arg(account->pw_gid));
            arguments.prepend(QStringLiteral("--reuid=%1").arg(account->pw_uid));
            program = QStringLiteral("/usr/bin/setpriv");
        }
        process.start(program, arguments);
        EXPECT_TRUE(process.waitForFinished(30000)) << "the fake agent did not end";
        return { QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed(), process.exitCode() };
    }

    // Lets every user reach the socket, as a careless set-up would.
    void openUp()
    {
        for (const QString &path : { tmp.path(), tmp.filePath(QStringLiteral("agents")) })
            ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0755), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(socketPath()).constData(), 0777), 0);
    }
};

TEST_F(LocalPeerTest, APeerOfAnotherUserIsRefused)
{
    ASSERT_EQ(::geteuid(), 0u) << "running a peer as another user needs root";
    const passwd *nobody = ::getpwnam("nobody");
    ASSERT_TRUE(nobody);
    auto settings = this->settings();
    settings.heartbeatPeriod = 50; // an admitted agent hears soon
    start(settings);

    struct Row
    {
        const char *name;
        const passwd *account;
        bool openedUp;
        QString printed;
    } rows[] = {
        { "this user is admitted", nullptr, false, "heartbeat" },
        { "another user cannot reach the private socket", nobody, false, "connect failed" },
        { "another user who reaches it is refused", nobody, true, "closed" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.openedUp)
            openUp();
        const Outcome outcome = runAgent(row.account);
        EXPECT_EQ(outcome.printed, row.printed);
    }
    const auto refusals = records(673);
    ASSERT_EQ(refusals.size(), 1);
    EXPECT_EQ(fieldOf(refusals.front(), "uid"), QString::number(nobody->pw_uid));
    EXPECT_EQ(records(669).size(), 1) << "only this user's agent said hello";
}

} // namespace
