#pragma once

#include "common/base/sanitizerannotations.h"
#include "common/communication/framebudget.h"
#include "common/communication/updatetime_p.h"
#include "core/agent/agentpool.h"
#include "core/agent/agentserver.h"
#include "fakes/fakeagent.h"
#include "fakes/recordingoutput.h"
#include "manualclock.h"
#include "qthandoffscope.h"
#include "tempdir.h"
#include "waituntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace vek::test {

// Runs the work on the context object's thread and returns when it is done. The hand-back goes through a
// standard promise, which ThreadSanitizer sees, rather than through Qt's blocking call, which it does not.
// Nothing of the hand-off is left to the other thread once it returns: a test may take the process's
// descriptors away next, and the sanitizers' checks in a late release there would need some.
inline void runOn(QObject *context, const std::function<void()> &work)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    // Qt's queue, which orders the caller's work before the call, is out of the tool's sight: marked by hand.
    sanitizerRelease(done.get());
    {
        [[maybe_unused]] const QtHandOffScope handOff;
        QMetaObject::invokeMethod(context, [&work, done] {
            sanitizerAcquire(done.get());
            work();
            done->set_value();
        });
    }
    finished.wait();
    while (done.use_count() > 1)
        std::this_thread::yield();
}

// How long a test waits for what must come.
constexpr int WaitMs = 10000;

inline QString fieldOf(const Log::log_info_ptr &record, const char *key)
{
    return record ? RecordingOutput::field(*record, QString::fromLatin1(key)) : QStringLiteral("<no record>");
}

using core::AgentPool;
using core::communication::AgentServer;
using core::communication::CoreCommunicationManager;

// The manager with a clock of the test's and a look at its channels; runs on the server's thread.
class TestManager : public CoreCommunicationManager
{
public:
    using StatusHook = std::function<void(const QString &agentId)>;

    TestManager(AgentPool *pool, const Settings &settings, const Clock *clock, StatusHook onStatus)
        : CoreCommunicationManager(pool, settings, clock)
        , m_onStatus(std::move(onStatus))
    {
    }

    // Server thread.
    qint64 lastMessageTimeOf(const QString &id) const
    {
        BaseChannel *channel = channels.value(id);
        return channel ? channel->lastMessageTime() : -1;
    }
    bool hasChannel(const QString &id) const { return channels.contains(id); }
    int admittedCount() const { return int(channels.size()); }
    int liveChannelCount() const { return int(findChildren<BaseChannel *>().size()); }
    using CoreCommunicationManager::awaitingHelloCount;
    // The frame bytes that peers before their hello hold together, and the channels whose frame waits for them.
    qint64 awaitingHelloBytes() const { return findChild<vek::communication::FrameBudget *>()->used(); }
    int channelsWaitingForBytes() const
    {
        const auto all = findChildren<BaseChannel *>();
        return int(std::count_if(all.begin(), all.end(), [](const BaseChannel *c) { return c->waitsForBudget(); }));
    }

    // Any thread: returns once the thread that keeps the channels' times has caught up.
    void settleUpdateTime()
    {
        runOn(updateTime, [] {});
    }

protected:
    void handleStatus(BaseChannel *channel, protocol::AgentMsg_Status *status) override
    {
        if (m_onStatus)
            m_onStatus(channel->id());
        CoreCommunicationManager::handleStatus(channel, status);
    }

private:
    StatusHook m_onStatus;
};

class TestServer : public AgentServer
{
public:
    TestServer(AgentPool *pool, const CoreCommunicationManager::Settings &settings, const Clock *clock,
        TestManager::StatusHook onStatus)
        : AgentServer(pool, settings)
        , m_clock(clock)
        , m_onStatus(std::move(onStatus))
    {
    }

protected:
    std::unique_ptr<CoreCommunicationManager> createManager(
        AgentPool *pool, const CoreCommunicationManager::Settings &settings) override
    {
        return std::make_unique<TestManager>(pool, settings, m_clock, m_onStatus);
    }

private:
    const Clock *m_clock;
    TestManager::StatusHook m_onStatus;
};

// An agent server on its own thread over loopback TCP and a local socket in a temporary directory, its
// pool, a clock that stands still unless moved, the log and fake agents.
class AgentServerTest : public ::testing::Test
{
protected:
    void SetUp() override { log = RecordingOutput::install(); }
    void TearDown() override { stop(); }

    CoreCommunicationManager::Settings settings() const
    {
        CoreCommunicationManager::Settings settings;
        settings.localSocketPath = socketPath();
        settings.maxAgentCount = 3;
        settings.heartbeatPeriod = 3600 * 1000; // tests that want heartbeats shorten it
        return settings;
    }
    QString socketPath() const { return tmp.filePath(QStringLiteral("agents/agent.sock")); }

    TestManager *start(const CoreCommunicationManager::Settings &settings)
    {
        server = std::make_unique<TestServer>(&pool, settings, &clock, onStatus);
        server->start();
        manager = static_cast<TestManager *>(server->waitForManager());
        EXPECT_TRUE(manager) << "the server did not start";
        // Every thread of the server is up before the test goes on: one still starting needs descriptors.
        if (manager)
            manager->settleUpdateTime();
        return manager;
    }
    TestManager *start() { return start(settings()); }
    void stop()
    {
        if (!server)
            return;
        server->stopAndWait();
        server.reset();
        manager = nullptr;
    }

    // Runs on the server's thread and returns when done.
    void onServer(const std::function<void()> &work) { runOn(manager, work); }
    // What the call returns, called on the server's thread.
    template <class Read> auto fromServer(Read read)
    {
        decltype(read()) value {};
        onServer([&] { value = read(); });
        return value;
    }

    std::unique_ptr<FakeAgent> tcpAgent(const QHostAddress &from = {})
    {
        auto agent = FakeAgent::connectTcp(manager->tcpPort(), QHostAddress::LocalHost, from);
        EXPECT_TRUE(agent) << "cannot connect over TCP";
        return agent;
    }
    std::unique_ptr<FakeAgent> localAgent()
    {
        auto agent = FakeAgent::connectLocal(socketPath());
        EXPECT_TRUE(agent) << "cannot connect to the local socket";
        return agent;
    }

    bool inPool(const QString &id) const
    {
        bool found = false;
        pool.agentStatus(id, &found);
        return found;
    }

    QList<Log::log_info_ptr> records(quint64 msgid)
    {
        EXPECT_TRUE(log->settle());
        return log->recordsWithId(msgid);
    }
    // Waits for the n-th record (counted from 1) of the id and returns it.
    Log::log_info_ptr waitForRecord(quint64 msgid, int n = 1)
    {
        Log::log_info_ptr record;
        EXPECT_TRUE(waitUntil([&] {
            log->settle();
            const auto found = log->recordsWithId(msgid);
            if (found.size() < n)
                return false;
            record = found.at(n - 1);
            return true;
        })) << "no record "
            << msgid;
        return record;
    }

    // Says hello with a status and returns the id the server gave the agent once the pool holds it.
    QString admit(FakeAgent &agent, const protocol::AgentMsg_Status &status = agentStatus())
    {
        const int before = int(records(669).size());
        EXPECT_TRUE(agent.send({ controlHello(), statusMessage(status) }));
        const auto record = waitForRecord(669, before + 1);
        const QString id = record ? RecordingOutput::field(*record, QStringLiteral("channel")) : QString();
        EXPECT_TRUE(waitUntil([&] { return inPool(id); })) << id.toStdString() << " not in the pool";
        return id;
    }

    TempDir tmp;
    ManualClock clock { QDateTime::currentDateTime() };
    AgentPool pool;
    TestManager::StatusHook onStatus;
    RecordingOutput *log = nullptr;
    std::unique_ptr<TestServer> server;
    TestManager *manager = nullptr;
};

} // namespace vek::test
