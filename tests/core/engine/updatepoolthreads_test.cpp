/*
 * Checks that package queries answered on client threads stay consistent while packages change
 * state. One loop stages and rolls back version 2.0 of an engine; the clients meanwhile compare
 * what they read with fixed expectations. Shared atomic counters collect mismatches and finished
 * passes, and the assertions read them after the clients have been joined.
 */
#include "corepoolfixture.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

using vek::test::CorePoolFixture;
using vek::test::runWithDeadline;
using vek::update::PackageState;

const QString Engine = QStringLiteral("eng_1_windows");

class CorePoolThreadsTest : public CorePoolFixture
{
};

// Clients on eight threads read while the pool moves packages back and forth; every answer is one of the
// states a transition leaves, never a torn or lost one.
TEST_F(CorePoolThreadsTest, EightClientThreadsReadWhileThePoolMovesPackages)
{
    table.addPackage({ 0, Engine, "2.0", "Eng", "av", "e_down", "a.zip", 1, 300, false, {} });
    // Configuration and schema are stored under the id without its middle part, yet the clients
    // ask for them with the full id "eng_1_windows".
    table.setConfiguration("eng_windows", "config");
    table.setSchema("eng_windows", R"({"product":{"id":"eng"}})");
    startPool();
    const QString page = vek::core::UpdatePool::buildEngineConfigPage(R"({"product":{"id":"eng"}})");

    constexpr int Rounds = 40;
    std::atomic<int> wrong { 0 };
    std::atomic<int> served { 0 };
    std::atomic<bool> done { false };
    runWithDeadline(
        "eight clients and the transitions",
        [&] {
            std::vector<std::thread> clients;
            for (int i = 0; i < 8; ++i) {
                clients.emplace_back([&, i] {
                    while (!done.load()) {
                        const auto production = pool->getEnginePackage(Engine, PackageState::Production);
                        // Version 2.0 is staged for only part of each round, so an empty answer is
                        // valid here; a package that is found must be 2.0.
                        const auto moving = pool->getEnginePackage(Engine, PackageState::Staging, "2.0");
                        if (production.version != "1.0" || (!moving.engineId.isEmpty() && moving.version != "2.0"))
                            ++wrong;
                        if (pool->getAvailableEngines() != QStringList { Engine })
                            ++wrong;
                        if (pool->getDatabasePackage(Engine, PackageState::Downloaded).version != "2.0")
                            ++wrong;
                        if (i % 2 == 0 && pool->getProductionEngineIds() != QStringList())
                            ++wrong;
                        if (i % 2 == 1
                            && pool->getEngineConfigurationAndSchema(Engine) != qMakePair(QString("config"), page))
                            ++wrong;
                        ++served;
                    }
                });
            }
            for (int round = 0; round < Rounds; ++round) {
                if (!pool->setEngineStaging(Engine, "2.0") || !pool->rollbackEngineState(Engine))
                    ++wrong;
            }
            // Has to come before the joins, because each client loops until it sees this flag.
            done.store(true);
            for (auto &client : clients)
                client.join();
        },
        60000);
    EXPECT_EQ(wrong.load(), 0);
    // Without this check the test would also pass if no client had completed a single pass.
    EXPECT_GT(served.load(), 0);
}

} // namespace
