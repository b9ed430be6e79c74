// One test cycle of the core's package pool with 50 engines whose engine and database packages are
// downloaded and compatible, their descriptors cached, over the fake "dbpg" module answering each command
// after 1 ms:
//   TestCycle  one broadcastProductionEngines_slot on the calling thread (the pool thread does not run)
//   Floor      the distinct commands that cycle needs, each sent once through the package databases
//   testcycle_bench   rounds from VEK_BENCH_TESTCYCLE_ROUNDS (default 5)
#include "benchnginx.h"
#include "benchpackagestore.h"
#include "benchlog.h"
#include "benchtools.h"
#include "common/audit/auditlog.h"
#include "common/base/extensionmanager.h"
#include "common/update/descriptorcache.h"
#include "common/update/packagedb.h"
#include "core/engine/corestatusmanager.h"
#include "core/engine/updatepool.h"
#include "fakes/fakeaudittable.h"
#include "fakes/fakedbpg.h"
#include "fakes/fakeenginetable.h"
#include "fakes/recordingoutput.h"
#include "packagefixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSet>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

namespace {

using vek::test::FakeDbpg;
using vek::update::ContentType;
using vek::update::PackageDb;
using vek::update::PackageState;

// Prepare makes two packages for each engine, 100 in all, and the floor asks for both packages of
// each, so the command counts of both rows grow with this number.
constexpr int Engines = 50;
// In force only between the start and stop of a measurement; both rows set the delay back to 0
// afterwards, so set-up and pool construction are not slowed.
constexpr int DelayMs = 1;

// The pool opened up for the benchmark: the cycle is a slot.
class Pool : public vek::core::UpdatePool
{
public:
    using UpdatePool::UpdatePool;
};

// Lives in main for the whole run, and the rows reach it through g_setup. Pools made from it hold
// raw pointers into it, so they have to go first; each round's pool does, at the end of its
// iteration.
struct Setup : vek::bench::PackageStore
{
    QTemporaryDir dir;
    vek::core::CoreStatusManager statusManager;
    // One value per round under the row's name. Main reads the medians with the same strings, and
    // a key spelt differently would silently create an empty list.
    std::map<std::string, std::vector<double>> ms;
    std::map<std::string, std::vector<double>> commands;
};

Setup *g_setup = nullptr;

QString engineId(int i)
{
    // Padded to two digits: 7 gives "eng07_1_linux". Prepare and the floor both build their ids
    // here, so the floor's questions match the stored rows.
    return QStringLiteral("eng%1_1_linux").arg(i, 2, 10, QLatin1Char('0'));
}

void prepare(Setup &setup)
{
    const QDir root(setup.dir.path());
    // Has to come first: it sets up the extension host and creates the two package databases that
    // are initialised next.
    setup.openPackageStore(root);
    setup.engines->init(&setup.manager);
    setup.databases->init(&setup.manager);
    for (int i = 0; i < Engines; ++i) {
        const QString id = engineId(i);
        for (const ContentType type : { ContentType::Engine, ContentType::Database }) {
            const bool engine = type == ContentType::Engine;
            const QString folder = id + (engine ? QStringLiteral("_E") : QStringLiteral("_D"));
            // The folder in the row is also the one the descriptor is written to below: engine 7
            // gets "eng07_1_linux_E" under engines and "eng07_1_linux_D" under databases. The
            // floor asks for engine version "2.0", so the two must change together.
            setup.table.addPackage({ qint32(type), id, engine ? "2.0" : "20", "Eng", "av", folder, "a.zip", 1,
                quint64(100 + i), false, {} });
            const QString path = vek::test::TestPackage()
                                     .set("engine.id", id)
                                     .set("content_type", engine ? "engine" : "database")
                                     .set("db_api", "5")
                                     .writeDescriptor(root.filePath((engine ? "engines/" : "databases/") + folder),
                                         "zip", vek::test::TestPackage::Signing::Signed);
            // Cached as the cycle reads them.
            vek::update::cachedDescriptor(path, false);
        }
    }
}

// Builds a new pool on the shared databases for each round, so that nothing a pool keeps in its
// own members carries over to the next measurement.
std::unique_ptr<Pool> makePool(Setup &setup)
{
    auto pool = std::make_unique<Pool>(QDir(setup.engines->packagesDir()), QDir(setup.databases->packagesDir()),
        vek::update::RemoteFile(), setup.engines.get(), setup.databases.get(), setup.auditLog.get(),
        &setup.statusManager);
    pool->initDatabases(&setup.manager);
    setup.table.install(FakeDbpg::instance());
    return pool;
}

// The recorded calls pile up over the whole run, so callers take the difference of two readings.
int commandCount()
{
    return FakeDbpg::instance().calls().size();
}

void BM_TestCycle(benchmark::State &state)
{
    Setup &setup = *g_setup;
    for (auto _ : state) {
        // Made before the delay is set and the first count is taken, so the commands of its
        // construction are neither timed nor counted.
        const std::unique_ptr<Pool> pool = makePool(setup);
        FakeDbpg::instance().setCommandDelayMs(DelayMs);
        const int before = commandCount();
        QElapsedTimer timer;
        timer.start();
        pool->broadcastProductionEngines_slot();
        // Read before the commands are counted, which keeps the cost of counting out of the
        // figure.
        const qint64 elapsed = timer.nsecsElapsed();
        const int sent = commandCount() - before;
        FakeDbpg::instance().setCommandDelayMs(0);
        // The rows are registered with manual time, which is in seconds, while the list below
        // holds milliseconds: 150,000,000 ns becomes 0.15 here and 150 there.
        state.SetIterationTime(double(elapsed) / 1e9);
        state.counters["commands"] = sent;
        setup.ms["TestCycle"].push_back(double(elapsed) / 1e6);
        setup.commands["TestCycle"].push_back(sent);
    }
}

// What the cycle asks, each question once: the census, the retry lists, the downloaded databases again,
// the candidates, both packages of each engine, and the production lists of the announcements.
void BM_Floor(benchmark::State &state)
{
    Setup &setup = *g_setup;
    for (auto _ : state) {
        PackageDb &e = *setup.engines;
        PackageDb &d = *setup.databases;
        FakeDbpg::instance().setCommandDelayMs(DelayMs);
        const int before = commandCount();
        QElapsedTimer timer;
        timer.start();
        // Four states asked of two databases make 8 calls; the two single calls after the loop and
        // the 100 of the engine loop bring the floor to 110 calls.
        for (const PackageState s : { PackageState::Downloaded, PackageState::PermanentlyFailed,
                 PackageState::TemporarilyFailed, PackageState::Production }) {
            e.getEngineIdsByState(s);
            d.getEngineIdsByState(s);
        }
        e.getEngineIdsByState(PackageState::Disabled);
        e.fetchPackages();
        for (int i = 0; i < Engines; ++i) {
            d.fetchPackageOfEngine(engineId(i), PackageState::Downloaded, QString());
            // The version is the one prepare gave the engine packages.
            e.fetchPackageOfEngine(engineId(i), PackageState::Downloaded, QStringLiteral("2.0"));
        }
        const qint64 elapsed = timer.nsecsElapsed();
        const int sent = commandCount() - before;
        FakeDbpg::instance().setCommandDelayMs(0);
        state.SetIterationTime(double(elapsed) / 1e9);
        state.counters["commands"] = sent;
        setup.ms["Floor"].push_back(double(elapsed) / 1e6);
        setup.commands["Floor"].push_back(sent);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Installed before the set-up, so that warnings from there on are recorded and can be printed
    // after the benchmark's own table.
    vek::test::RecordingOutput *log = vek::test::RecordingOutput::install(Log::Warning);
    Setup setup;
    g_setup = &setup;
    try {
        prepare(setup);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "set-up failed: %s\n", e.what());
        return 1;
    }
    // With 5 rounds this registers ten runs, TestCycle and Floor in turn, and returns the number
    // of rounds for the summary.
    const int rounds = vek::bench::registerAlternatingRounds(
        "VEK_BENCH_TESTCYCLE_ROUNDS", 5, { { "TestCycle", BM_TestCycle }, { "Floor", BM_Floor } });
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    vek::bench::printRecordedLog(log);
    const double ours = vek::bench::median(setup.ms["TestCycle"]);
    const double floor = vek::bench::median(setup.ms["Floor"]);
    std::printf(
        "\n%d engines, each command answered after %d ms, %d alternating rounds, medians\n", Engines, DelayMs, rounds);
    // The ratio is cycle over floor: 300 ms against 120 ms prints 2.50. A floor median of zero
    // prints 0.00 instead of dividing by it.
    std::printf("test cycle %.1f ms, %.0f commands; floor %.1f ms, %.0f commands; ratio %.2f\n", ours,
        vek::bench::median(setup.commands["TestCycle"]), floor, vek::bench::median(setup.commands["Floor"]),
        floor > 0 ? ours / floor : 0.0);
    // Done while setup still exists, because its tables are installed on this shared fake and are
    // destroyed when main returns.
    FakeDbpg::instance().reset();
    return 0;
}
