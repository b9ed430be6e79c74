// The shared-database cache worker with 10,000 finished data ids kept, over the fake "dbpg":
//   BM_TrackedTest        an update of an id that is not tracked: the tracked test alone, which searches the
//                         in-flight and the finished ids and drops the update (1 and 16 threads)
//   BM_TrackedUpdate      an update of a finished id: the tracked test and the hand-off to the writer queue
//                         (1 and 16 threads; the writer's work is drained outside the timing)
//   BM_QSetFloor          a look-up in a QSet of 10,000 ids under an uncontended mutex
//   BM_QueuedWrites       writes emitted on one thread and applied by the writer thread, timed until the
//                         writer has applied the last; counter max_lag: most writes queued and not applied
//   BM_DirectWrites       the same command run directly on one thread through the same facade and fake
// The tracked test should cost at most three times the floor at one thread; the writer should apply at
// least 0.8 times the direct writes per second.

#include "common/base/extensionmanager.h"
#include "core/scan/scandbprivate.h"
#include "core/scan/sharedcachingworker.h"
#include "fakes/fakedbpg.h"

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QThread>

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <vector>

namespace {

using vek::core::ScanDbPrivate;
using vek::core::ScanRequest;
using vek::core::SharedCachingWorker;
using vek::test::FakeDbpg;

constexpr int FinishedIds = 10000;

struct Setup
{
    Setup()
    {
        FakeDbpg &fake = FakeDbpg::instance();
        fake.reset();
        fake.setRecordCalls(false);
        fake.setStoredSchemaVersion("cached_scan", ScanDbPrivate::CachedScanSchemaVersion);
        for (const char *command : { "cached_scan.insertCachedRequest", "cached_scan.updateFileTypeCachedRequest",
                 "cached_scan.updateCurrentSize", "cached_scan.removeCachedRequest" }) {
            fake.setHandler(command, [this](const FakeDbpg::Call &) {
                applied.fetch_add(1, std::memory_order_relaxed);
                return FakeDbpg::Reply::rows({});
            });
        }
        manager.addModule("dbpg", FakeDbpg::libraryPath());
        manager.setup({ { "dbpg", QVariantMap() } });
        db = std::make_unique<ScanDbPrivate>();
        db->init(&manager);
        worker = std::make_unique<SharedCachingWorker>(db.get());
        worker->setTrackingLimit(FinishedIds);
        for (int i = 0; i < FinishedIds; ++i) {
            ScanRequest request;
            request.data_id = QStringLiteral("finished-%1").arg(i);
            worker->trackAndInsertRequest(request);
            worker->markRequestFinished(request.data_id);
            ids.push_back(request.data_id);
            floorSet.insert(request.data_id);
        }
    }
    ~Setup()
    {
        worker.reset();
        db.reset();
        FakeDbpg::instance().reset();
    }

    // Until the writer has applied everything emitted so far.
    void drain(long long target) const
    {
        while (applied.load(std::memory_order_relaxed) < target)
            QThread::yieldCurrentThread();
    }

    std::atomic<long long> applied { 0 };
    vek::Extension::ExtensionManager manager;
    std::unique_ptr<ScanDbPrivate> db;
    std::unique_ptr<SharedCachingWorker> worker;
    std::vector<QString> ids;
    QSet<QString> floorSet;
    QMutex floorMutex;
};

std::unique_ptr<Setup> g_setup;

void BM_TrackedTest(benchmark::State &state)
{
    const QString untracked = QStringLiteral("unknown-%1").arg(state.thread_index());
    for (auto _ : state)
        g_setup->worker->updateFiletypeCR(untracked, QStringLiteral("{}"));
}
BENCHMARK(BM_TrackedTest)->Threads(1)->Threads(16)->UseRealTime();

void BM_TrackedUpdate(benchmark::State &state)
{
    static std::atomic<long long> target { 0 };
    if (state.thread_index() == 0)
        target = g_setup->applied.load();
    size_t i = size_t(state.thread_index()) * 613;
    long long emitted = 0;
    const QString details = QStringLiteral("{}");
    for (auto _ : state) {
        g_setup->worker->updateFiletypeCR(g_setup->ids[i++ % g_setup->ids.size()], details);
        ++emitted;
    }
    target += emitted;
    // After the timed loop: the writer catches up before the next run.
    g_setup->drain(target.load());
}
BENCHMARK(BM_TrackedUpdate)->Threads(1)->Threads(16)->UseRealTime();

void BM_QSetFloor(benchmark::State &state)
{
    size_t i = 0;
    for (auto _ : state) {
        const QMutexLocker lock(&g_setup->floorMutex);
        benchmark::DoNotOptimize(g_setup->floorSet.contains(g_setup->ids[i++ % g_setup->ids.size()]));
    }
}
BENCHMARK(BM_QSetFloor)->UseRealTime();

void BM_QueuedWrites(benchmark::State &state)
{
    long long maxLag = 0;
    long long emitted = 0;
    const long long start = g_setup->applied.load();
    const QString dataId = QStringLiteral("finished-0");
    for (auto _ : state) {
        g_setup->worker->updateCurrentExtractedSize(7, dataId, quint64(emitted));
        if ((++emitted & 1023) == 0)
            maxLag = std::max(maxLag, start + emitted - g_setup->applied.load(std::memory_order_relaxed));
    }
    g_setup->drain(start + emitted);
    state.SetItemsProcessed(emitted);
    state.counters["max_lag"] = double(maxLag);
}
BENCHMARK(BM_QueuedWrites)->UseRealTime();

void BM_DirectWrites(benchmark::State &state)
{
    long long written = 0;
    for (auto _ : state)
        g_setup->db->updateCurrentSize(7, quint64(written++));
    state.SetItemsProcessed(written);
}
BENCHMARK(BM_DirectWrites)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    g_setup = std::make_unique<Setup>();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_setup.reset();
    return 0;
}
