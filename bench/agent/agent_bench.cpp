// The agent pool and the agent server, all in one run:
//   (a) selectAgent over 1,000 agents on one thread, against a hand loop over the same statuses in a vector
//       (the floor: one pass, no lock, no table);
//   (b) 8 threads selecting while one thread replaces a status every millisecond: total selections per second;
//   (c) a result frame from a fake agent over loopback TCP until its waiter wakes, p50 and p99, against a bare
//       TcpChannel round trip (the same fake agent's frame in, a heartbeat frame out) in the same run.
#include "common/communication/tcpchannel.h"
#include "core/agent/agentpool.h"
#include "core/agent/agentserver.h"
#include "core/agent/pendingtaskresult.h"
#include "fakes/fakeagent.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include <time.h>

using namespace vek;
using namespace vek::core;
using namespace vek::test;
using SteadyClock = std::chrono::steady_clock;
using core::communication::AgentServer;
using core::communication::CoreCommunicationManager;
using core::communication::PendingTaskResult;

namespace {

constexpr int AgentCount = 1000;
constexpr int SelectingThreads = 8;
constexpr int SelectionsPerThread = 2000;
constexpr int ResultsPerBatch = 1000;
constexpr int WaitMs = 10000;

// Agents on both platforms with one to six engines of mixed types, some with issues, loads 0 to 20.
struct Fleet
{
    Fleet()
    {
        std::mt19937 random(1);
        for (int i = 0; i < AgentCount; ++i) {
            std::vector<FakeEngine> engines;
            const int engineCount = 1 + int(random() % 6);
            for (int e = 0; e < engineCount; ++e)
                engines.push_back({ "engine-" + std::to_string(random() % 10), unsigned(random() % 3) });
            const std::string os = random() % 4 == 0 ? "Windows Server 2022" : "Debian GNU/Linux 12";
            const QString id = i % 50 == 0 ? QStringLiteral(":%1").arg(i)
                                           : QStringLiteral("10.0.%1.%2:4000").arg(i / 250).arg(i % 250);
            agents.push_back({ id, agentStatus(os, engines, random() % 10 == 0 ? 1 : 0) });
            loads.push_back(int(random() % 21));
        }
    }

    void fill(AgentPool &pool) const
    {
        for (size_t i = 0; i < agents.size(); ++i) {
            pool.setAgentStatus(agents[i].first, agents[i].second);
            pool.setAgentLoad(agents[i].first, loads[i]);
        }
    }

    std::vector<std::pair<QString, protocol::AgentMsg_Status>> agents;
    std::vector<int> loads;
};

const Fleet &fleet()
{
    static const Fleet fleet;
    return fleet;
}

// Linux agents with at least one anti-malware engine other than "engine-3", load below 100.
QString select(const AgentPool &pool)
{
    return pool.selectAgent(1, false, 100, true, 1, { QStringLiteral("engine-3") });
}

// (a)

void BM_SelectAgent(benchmark::State &state)
{
    AgentPool pool;
    fleet().fill(pool);
    for (auto _ : state)
        benchmark::DoNotOptimize(select(pool));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SelectAgent)->Unit(benchmark::kMicrosecond);

// The same choice in one pass over a vector: most engines, then least load, a local agent at equal load.
void BM_SelectAgent_HandLoopFloor(benchmark::State &state)
{
    const Fleet &agents = fleet();
    const std::string excluded = "engine-3";
    for (auto _ : state) {
        const QString *best = nullptr;
        int bestEngines = -1;
        int bestLoad = 0;
        for (size_t i = 0; i < agents.agents.size(); ++i) {
            const auto &[id, status] = agents.agents[i];
            if (status.os().find("Windows") != std::string::npos)
                continue;
            int antiMalware = 0;
            for (const auto &engine : status.engine())
                antiMalware += engine.type() == 1 && engine.id() != excluded;
            if (antiMalware < 1)
                continue;
            const int engines = status.engine_size();
            const int load = agents.loads[i];
            if (engines > bestEngines || (engines == bestEngines && load < bestLoad)
                || (engines == bestEngines && load == bestLoad && id.lastIndexOf(QLatin1Char(':')) == 0)) {
                best = &id;
                bestEngines = engines;
                bestLoad = load;
            }
        }
        benchmark::DoNotOptimize(best);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SelectAgent_HandLoopFloor)->Unit(benchmark::kMicrosecond);

// (b)

double processCpuSeconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

void BM_SelectAgent_8ThreadsAndAWriter(benchmark::State &state)
{
    AgentPool pool;
    fleet().fill(pool);
    qint64 selections = 0;
    qint64 replacements = 0;
    // On a machine shared with other work the threads get fewer cores than they ask for: the process's CPU time
    // tells how many they had, and the selections per CPU second show what the lock costs them.
    const double cpuStart = processCpuSeconds();
    const auto wallStart = SteadyClock::now();
    for (auto _ : state) {
        std::atomic<bool> selecting { true };
        std::thread writer([&] {
            // A load generator, not a wait: one status replaced per millisecond while the selectors run.
            auto next = SteadyClock::now();
            size_t i = 0;
            while (selecting) {
                const auto &[id, status] = fleet().agents[i++ % fleet().agents.size()];
                pool.setAgentStatus(id, status);
                ++replacements;
                next += std::chrono::milliseconds(1);
                std::this_thread::sleep_until(next);
            }
        });
        std::vector<std::thread> selectors;
        for (int t = 0; t < SelectingThreads; ++t) {
            selectors.emplace_back([&] {
                for (int i = 0; i < SelectionsPerThread; ++i)
                    benchmark::DoNotOptimize(select(pool));
            });
        }
        for (std::thread &selector : selectors)
            selector.join();
        selecting = false;
        writer.join();
        selections += qint64(SelectingThreads) * SelectionsPerThread;
    }
    const double cpuSeconds = processCpuSeconds() - cpuStart;
    state.SetItemsProcessed(selections);
    state.counters["replacements/s"] = benchmark::Counter(double(replacements), benchmark::Counter::kIsRate);
    state.counters["cores_used"] = cpuSeconds / std::chrono::duration<double>(SteadyClock::now() - wallStart).count();
    state.counters["selections/cpu_s"] = double(selections) / cpuSeconds;
}
BENCHMARK(BM_SelectAgent_8ThreadsAndAWriter)->UseRealTime()->Unit(benchmark::kMillisecond);

// (c)

struct Latencies
{
    std::vector<double> micros;

    void add(SteadyClock::time_point start)
    {
        micros.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
    }
    void report(benchmark::State &state)
    {
        std::sort(micros.begin(), micros.end());
        state.SetItemsProcessed(qint64(micros.size()));
        state.counters["p50_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    }
};

void BM_ResultFrameToWaiter(benchmark::State &state)
{
    AgentPool pool;
    CoreCommunicationManager::Settings settings;
    settings.heartbeatPeriod = 3600 * 1000;
    AgentServer server(&pool, settings);
    server.start();
    CoreCommunicationManager *manager = server.waitForManager();
    auto agent = FakeAgent::connectTcp(manager->tcpPort());
    const QString agentId = agent->tcpAgentId();
    agent->send({ controlHello(), statusMessage() });
    while (pool.agentCount() == 0)
        std::this_thread::yield();

    Latencies latencies;
    int task = 0;
    for (auto _ : state) {
        const auto batchStart = SteadyClock::now();
        for (int i = 0; i < ResultsPerBatch; ++i) {
            const std::string taskId = "task-" + std::to_string(task++);
            PendingTaskResult waiter(agentId);
            manager->addPendingTaskResult(QByteArray::fromStdString(taskId), &waiter);
            const auto start = SteadyClock::now();
            agent->send(resultMessage(taskId));
            const bool woke = !waiter.waitForResults(QDeadlineTimer(WaitMs)).empty();
            latencies.add(start);
            manager->removePendingTaskResult(QByteArray::fromStdString(taskId));
            if (!woke) {
                state.SkipWithError("no result");
                break;
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(SteadyClock::now() - batchStart).count());
    }
    latencies.report(state);
    agent.reset();
    server.stopAndWait();
}
BENCHMARK(BM_ResultFrameToWaiter)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The fake agent's result frame read by a TcpChannel on a thread of its own, answered by a heartbeat frame.
void BM_RoundTrip_BareTcpChannel(benchmark::State &state)
{
    QThread echoThread;
    echoThread.start();
    QObject context;
    context.moveToThread(&echoThread);
    QTcpServer *listener = nullptr;
    vek::communication::BaseChannel *echo = nullptr;
    QMetaObject::invokeMethod(
        &context,
        [&] {
            listener = new QTcpServer;
            listener->listen(QHostAddress::LocalHost);
        },
        Qt::BlockingQueuedConnection);
    auto agent = FakeAgent::connectTcp(listener->serverPort());
    QMetaObject::invokeMethod(
        &context,
        [&] {
            listener->waitForNewConnection(WaitMs);
            echo = new vek::communication::TcpChannel(listener->nextPendingConnection(),
                [] { return static_cast<google::protobuf::Message *>(new protocol::AgentMsg); });
            QObject::connect(echo, &vek::communication::BaseChannel::messageReceived_signal, [&] {
                delete echo->takeMessage();
                auto *answer = new protocol::CoreMsg;
                answer->mutable_update()->set_timestamp(0);
                echo->send_slot(answer);
            });
        },
        Qt::BlockingQueuedConnection);

    Latencies latencies;
    int task = 0;
    for (auto _ : state) {
        const auto batchStart = SteadyClock::now();
        for (int i = 0; i < ResultsPerBatch; ++i) {
            const auto start = SteadyClock::now();
            agent->send(resultMessage("task-" + std::to_string(task++)));
            const bool answered = agent->receive(WaitMs).has_value();
            latencies.add(start);
            if (!answered) {
                state.SkipWithError("no answer");
                break;
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(SteadyClock::now() - batchStart).count());
    }
    latencies.report(state);
    QMetaObject::invokeMethod(
        &context,
        [&] {
            delete echo;
            delete listener;
        },
        Qt::BlockingQueuedConnection);
    echoThread.quit();
    echoThread.wait();
}
BENCHMARK(BM_RoundTrip_BareTcpChannel)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
