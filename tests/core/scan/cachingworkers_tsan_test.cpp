/*
 * Runs twenty threads against one SharedCachingWorker and the fixture's own worker, so that data
 * races between inserting, updating, finishing and reading can surface. Inserters and updaters
 * meet on the same request ids, and nothing orders them. The checks run only after all threads are
 * joined, on totals that hold for any interleaving.
 */
#include "cachefixture.h"
#include "waituntil.h"

#include "core/scan/sharedcachingworker.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace vek::test;
using vek::core::ScanRequest;
using vek::core::SharedCachingWorker;

class CachingWorkersThreadTest : public MorvelCacheFixture
{
};

// Sixteen threads update while others insert and finish requests, against both shared workers.
TEST_F(CachingWorkersThreadTest, ManyThreadsUpdateWhileOthersInsertAndFinish)
{
    auto db = initialisedDb();
    std::atomic<int> writes { 0 };
    for (const char *command : { "cached_scan.insertCachedRequest", "cached_scan.updateDownloadProgress",
             "cached_scan.removeCachedRequest", "cached_scan.updateCachedRequest" })
        fake().setHandler(command, [&writes](const FakeDbpg::Call &) {
            ++writes;
            return FakeDbpg::Reply::rows({});
        });
    // The final checks need just the counter in the handlers and the stored keys, not a list of
    // calls.
    fake().setRecordCalls(false);
    cshrd().setRecordRequests(false);
    SharedCachingWorker shared(db.get());
    shared.setTrackingLimit(5);

    constexpr int Updaters = 16;
    constexpr int Inserters = 4;
    constexpr int Rounds = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < Inserters; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < Rounds; ++i) {
                ScanRequest r;
                r.data_id = QString("d-%1-%2").arg(t).arg(i);
                shared.trackAndInsertRequest(r);
                worker.insertCachedRequest(r);
                shared.markRequestFinished(r.data_id);
            }
        });
    }
    for (int t = 0; t < Updaters; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < Rounds; ++i) {
                // Updaters 1, 5, 9 and 13 all work on the ids of inserter 1, possibly before it
                // has inserted them.
                const QString id = QString("d-%1-%2").arg(t % Inserters).arg(i);
                shared.updateCachedDownloadProgress(id, i);
                worker.updateCachedDownloadProgress(id, i);
                ScanRequest *read = nullptr;
                QString error;
                worker.getCachedRequest(id, read, error);
                // The caller owns the record it read; for an id not found the pointer is null and
                // the delete does nothing.
                delete read;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    // The inserts alone make 4 * 50 = 200 writes; the other counted commands can only add to that.
    EXPECT_GE(writes.load(), Inserters * Rounds);
    EXPECT_EQ(cshrd().recordKeys().size(), Inserters * Rounds);
}

} // namespace
