/*
 * Tests how cache updates travel from callers to the scan database: which ones are sent, on which
 * thread, in what order, and when old records are removed. A new request is inserted on the
 * caller's thread, while updates pass through a queue to a single writer thread. The fixture
 * answers the commands with a fake and records each in a shared list, guarded by a mutex because
 * both threads add to it. Destroying the worker flushes its queue, so tests usually do that before
 * they compare the list. The last test drives the queue directly, without the worker.
 */
#include "qstringprinter.h"
#include "scandbfixture.h"
#include "waituntil.h"

#include "core/scan/dbupdater.h"
#include "core/scan/sharedcachingworker.h"
#include "fakes/fakecachedscantable.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QMutex>
#include <QScopeGuard>
#include <QThread>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace vek::test;
using vek::core::DbUpdater;
using vek::core::ScanRequest;
using vek::core::ScanResult;
using vek::core::SharedCachingWorker;

// Every "cached_scan" command the worker sends, answered with success, with the thread that ran it.
class SharedCachingWorkerTest : public ScanDbFixture
{
protected:
    // The thread id tells a command run by the calling test from one run by the writer.
    struct Sent
    {
        QString command;
        QVariantList arguments;
        std::thread::id thread;
    };

    void SetUp() override
    {
        ScanDbFixture::SetUp();
        db = initialisedDb();
        for (const char *command : { "insertCachedRequest", "updateCachedRequest", "updateCacheOnFileDownloaded",
                 "updateFileTypeCachedRequest", "updateDSDetails", "updateDLPDetails", "updateAVEngineCount",
                 "setCachedParentDataId", "removeCachedRequest", "setCachedLatestProcessedName",
                 "increaseCachedExtractedNum", "updateDownloadProgress", "insertResult", "deleteEstSize",
                 "deleteCachedScanResults", "insertEstSize", "updateCurrentSize", "updateCachedCallBackStatus",
                 "updateCachedSanitizedCallBackStatus", "updateCachedSanitizedCallBackRetry" }) {
            fake().setHandler(QStringLiteral("cached_scan.") + command, [this](const FakeDbpg::Call &call) {
                // The hook runs before the mutex is taken, so a test can block the writer in it
                // while other threads still record or read commands. A blocked command therefore
                // enters the list only after its hook returns.
                if (onCall)
                    onCall(call);
                const QMutexLocker lock(&mutex);
                // Drops the 12 characters of "cached_scan.", so tests compare bare command names.
                // The hook above still sees the full name.
                sent.append({ call.command.mid(12), call.arguments, std::this_thread::get_id() });
                return FakeDbpg::Reply::rows({});
            });
        }
        worker = std::make_unique<SharedCachingWorker>(db.get());
    }
    void TearDown() override
    {
        // The worker goes first: it uses the database through a plain pointer and still writes its
        // queued updates while it is destroyed.
        worker.reset();
        db.reset();
        ScanDbFixture::TearDown();
    }

    // Everything the worker sent, once its writer has applied what was queued.
    QList<Sent> drained()
    {
        // Destruction waits for the writer, so the list is complete afterwards. The worker is null
        // from here on, and a test that wants to go on must create a new one.
        worker.reset();
        const QMutexLocker lock(&mutex);
        return sent;
    }
    static QStringList commands(const QList<Sent> &list)
    {
        QStringList names;
        for (const Sent &each : list)
            names.append(each.command);
        return names;
    }

    static ScanRequest request(const QString &dataId)
    {
        ScanRequest r;
        r.data_id = dataId;
        r.request_id = 7;
        return r;
    }
    // Ids tracked and finished, oldest first.
    void finish(const QString &prefix, int count)
    {
        // Each id is finished before the next one is tracked. Tracking the last id therefore sees
        // only count - 1 finished entries, so a count just past the trimming threshold leaves the
        // trim to the next new request.
        for (int i = 0; i < count; ++i) {
            worker->trackAndInsertRequest(request(prefix + QString::number(i)));
            worker->markRequestFinished(prefix + QString::number(i));
        }
    }
    QList<Sent> removals()
    {
        const QMutexLocker lock(&mutex);
        QList<Sent> found;
        for (const Sent &each : sent) {
            if (each.command == "removeCachedRequest")
                found.append(each);
        }
        return found;
    }

    std::unique_ptr<TestScanDb> db;
    std::unique_ptr<SharedCachingWorker> worker;
    // Runs on the thread that sends the command; when empty, commands are just recorded.
    std::function<void(const FakeDbpg::Call &)> onCall;
    QMutex mutex;
    QList<Sent> sent;
};

TEST_F(SharedCachingWorkerTest, UpdatesOfUntrackedIdsAreDroppedExceptThoseSentRegardless)
{
    using Op = std::function<void(SharedCachingWorker &, const QString &)>;
    struct Row
    {
        const char *name;
        Op op;
        QStringList commands; // when sent
        bool onlyTracked;
    };
    const QList<ScanResult> results { ScanResult {}, ScanResult {} };
    // updateTrackedRequest and updateCachedRequest send the same command, but only the first is
    // dropped for an untracked id. updateCachedScanResults sends one insertResult for each of the
    // two results, then the engine count. The cached scan results are deleted as part of
    // deleteSizeEstmate, so the worker's own deleteCachedScanResults is expected to send nothing.
    const QList<Row> rows {
        { "updateTrackedRequest", [](auto &w, auto &id) { w.updateTrackedRequest(request(id)); },
            { "updateCachedRequest" }, true },
        { "updateCacheOnFileDownloaded", [](auto &w, auto &id) { w.updateCacheOnFileDownloaded(request(id)); },
            { "updateCacheOnFileDownloaded" }, true },
        { "updateFiletypeCR", [](auto &w, auto &id) { w.updateFiletypeCR(id, "{}"); },
            { "updateFileTypeCachedRequest" }, true },
        { "updateDSDetailsCR", [](auto &w, auto &id) { w.updateDSDetailsCR(id, "{}"); }, { "updateDSDetails" }, true },
        { "updateDLPDetailsCR", [](auto &w, auto &id) { w.updateDLPDetailsCR(id, "{}"); }, { "updateDLPDetails" },
            true },
        { "setCachedLatestProcessedName", [](auto &w, auto &id) { w.setCachedLatestProcessedName(id, "n"); },
            { "setCachedLatestProcessedName" }, true },
        { "increaseCachedExtractedNum", [](auto &w, auto &id) { w.increaseCachedExtractedNum(id); },
            { "increaseCachedExtractedNum" }, true },
        { "updateCachedDownloadProgress", [](auto &w, auto &id) { w.updateCachedDownloadProgress(id, 5); },
            { "updateDownloadProgress" }, true },
        { "updateCachedCallbackStatus", [](auto &w, auto &id) { w.updateCachedCallbackStatus(id, 1); },
            { "updateCachedCallBackStatus" }, true },
        { "updateCachedSanitizedCallbackStatus",
            [](auto &w, auto &id) { w.updateCachedSanitizedCallbackStatus(id, 1); },
            { "updateCachedSanitizedCallBackStatus" }, true },
        { "updateCachedSanitizedCallbackRetry", [](auto &w, auto &id) { w.updateCachedSanitizedCallbackRetry(id, 1); },
            { "updateCachedSanitizedCallBackRetry" }, true },
        { "updateCachedParentDataId", [](auto &w, auto &id) { w.updateCachedParentDataId(id, 3, "p"); },
            { "setCachedParentDataId" }, true },
        { "updateCachedRequest", [](auto &w, auto &id) { w.updateCachedRequest(request(id)); },
            { "updateCachedRequest" }, false },
        { "updateCachedScanResults", [results](auto &w, auto &id) { w.updateCachedScanResults(id, results, 2); },
            { "insertResult", "insertResult", "updateAVEngineCount" }, false },
        { "updateCurrentExtractedSize", [](auto &w, auto &id) { w.updateCurrentExtractedSize(3, id, 9); },
            { "updateCurrentSize" }, false },
        { "insertSizeEstmate", [](auto &w, auto &id) { w.insertSizeEstmate(3, id, 9); }, { "insertEstSize" }, false },
        { "deleteSizeEstmate", [](auto &w, auto &id) { w.deleteSizeEstmate(3, id); },
            { "deleteEstSize", "deleteCachedScanResults" }, false },
        { "deleteCachedScanResults", [](auto &w, auto &id) { w.deleteCachedScanResults(3, id); }, {}, false },
        { "addCachedSanitizedFile", [](auto &w, auto &id) { w.addCachedSanitizedFile(id, {}); }, {}, false },
        { "updateWorstDataId", [](auto &w, auto &id) { w.updateWorstDataId(id, 1, "w"); }, {}, false },
    };
    for (const Row &row : rows) {
        for (const char *state : { "in flight", "finished", "untracked" }) {
            SCOPED_TRACE(std::string(row.name) + ", " + state);
            sent.clear();
            // Each case needs a new worker: drained() destroyed the last one, and ids tracked in
            // one case must not count in the next.
            worker = std::make_unique<SharedCachingWorker>(db.get());
            worker->setTrackingLimit(10);
            worker->trackAndInsertRequest(request("a"));
            // The limit of 10 is far from reached, so a finished id stays tracked and its updates
            // are still sent.
            if (QLatin1String(state) == QLatin1String("finished"))
                worker->markRequestFinished("a");
            const QString id = QLatin1String(state) == QLatin1String("untracked") ? "b" : "a";
            row.op(*worker, id);
            QStringList got = commands(drained());
            // The insert of "a" comes first in every case, also when the update is for the
            // untracked "b". It is taken off so that only what the operation itself sent is
            // compared.
            ASSERT_EQ(got.value(0), "insertCachedRequest");
            got.removeFirst();
            const bool sends = !row.onlyTracked || id == "a";
            EXPECT_EQ(got, sends ? row.commands : QStringList());
        }
    }
}

TEST_F(SharedCachingWorkerTest, TrimsFinishedIdsPastTheLimitWhenANewRequestIsTracked)
{
    struct Row
    {
        const char *name;
        int limit;
        int finished;
        int removed; // oldest ids removed by the next new request
    };
    // Trimming waits until the finished ids exceed the limit by more than 100, then removes the
    // whole excess in one go. With a limit of 500, 600 finished ids are left alone, while 601 lose
    // the oldest 101 and keep 500.
    const Row rows[] {
        { "limit 0, 100 finished", 0, 100, 0 },
        { "limit 0, 101 finished", 0, 101, 101 },
        { "limit 500, 600 finished", 500, 600, 0 },
        { "limit 500, 601 finished", 500, 601, 101 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        sent.clear();
        worker = std::make_unique<SharedCachingWorker>(db.get());
        worker->setTrackingLimit(row.limit);
        worker->setTrackingLimit(-1); // ignored
        finish("f", row.finished);
        worker->trackAndInsertRequest(request("new"));

        QStringList expected;
        for (int i = 0; i < row.removed; ++i)
            expected.append("f" + QString::number(i));
        const QList<Sent> removed = removals();
        if (row.removed == 0) {
            EXPECT_TRUE(removed.isEmpty());
        } else {
            ASSERT_EQ(removed.size(), 1);
            // One command removes all trimmed ids; its second argument is the comma-separated
            // list, oldest first.
            EXPECT_EQ(removed[0].arguments.value(1).toString(), expected.join(","));
        }
        // The removal runs before the insert of the new request, on the caller's thread.
        const QList<Sent> all = sent;
        EXPECT_EQ(all.last().command, "insertCachedRequest");
        EXPECT_EQ(all.last().thread, std::this_thread::get_id());

        // A trimmed id is no longer tracked; the newest finished one still is.
        worker->updateFiletypeCR("f0", "{}");
        worker->updateFiletypeCR("f" + QString::number(row.finished - 1), "{}");
        const QList<Sent> afterwards = drained().mid(all.size());
        // Counts the two updates that get through. Without a trim both are sent; with 101 of 101
        // removed neither is; with 101 of 601 removed only the one for f600 is.
        EXPECT_EQ(afterwards.size(), (row.removed == 0 ? 1 : 0) + (row.removed < row.finished ? 1 : 0));
    }
}

TEST_F(SharedCachingWorkerTest, TrimmingNeverRemovesTheRecordOfARequestInFlight)
{
    worker->setTrackingLimit(0);
    worker->trackAndInsertRequest(request("again"));
    worker->markRequestFinished("again");
    worker->trackAndInsertRequest(request("again")); // tracked anew: in flight, and still among the finished
    // The older entry of "again" and these 100 make 101 finished entries, just enough for the next
    // new request to trim them all.
    finish("f", 100);
    worker->trackAndInsertRequest(request("new"));

    const QList<Sent> removed = removals();
    ASSERT_EQ(removed.size(), 1);
    const QStringList ids = removed[0].arguments.value(1).toString().split(",");
    // 101 entries are trimmed but only 100 records removed, because "again" is in flight and its
    // record is still needed.
    EXPECT_EQ(ids.size(), 100);
    EXPECT_FALSE(ids.contains("again"));
}

// An id tracked again while the trim that took out its finished entry sends the removal keeps the record of
// its new request: the removal holds the re-track off until it is done.
TEST_F(SharedCachingWorkerTest, AnIdTrackedAgainDuringTheTrimKeepsItsNewRecord)
{
    FakeCachedScanTable table;
    table.install(fake());
    worker->setTrackingLimit(0);
    finish("f", 101); // the next new request trims all of them

    std::promise<void> returned;
    std::unique_ptr<DeadlineThread> again;
    // The hook runs inside the trim, just before the records are removed, which is the moment when
    // a new insert of f0 could be wiped out by the removal.
    table.setBeforeRemoval([&](const QStringList &ids) {
        if (!ids.contains("f0"))
            return;
        // The re-track needs its own thread, as it is expected to block until the trim ends. For
        // the same reason the hook must not join it: each would wait for the other. It is joined
        // after the trimming request has returned.
        again = std::make_unique<DeadlineThread>("tracking f0 again", [&] {
            worker->trackAndInsertRequest(request("f0"));
            returned.set_value();
        });
        // Long enough for the re-track to return unless the trim holds it off.
        returned.get_future().wait_for(std::chrono::milliseconds(500));
    });
    runWithDeadline("the trimming request", [&] { worker->trackAndInsertRequest(request("new")); });
    ASSERT_TRUE(again);
    again->finish();
    // Had the re-track got in before the removal, its fresh record would have been deleted and
    // only "new" would be left.
    EXPECT_EQ(table.dataIds(), (QStringList { "f0", "new" }));
}

TEST_F(SharedCachingWorkerTest, AnIdFinishedTwiceStaysTrackedWhenItsOlderEntryIsTrimmed)
{
    worker->setTrackingLimit(1);
    finish("dup", 1);
    finish("f", 100);
    // This makes 102 entries: "dup0", f0 to f99, and "dup0" again. With a limit of 1 the excess is
    // 101, so just the newer "dup0" entry survives.
    worker->markRequestFinished("dup0");
    worker->trackAndInsertRequest(request("new")); // trims the oldest 101 entries, the first "dup0" among them
    ASSERT_EQ(removals().size(), 1);
    const int before = sent.size();

    worker->updateFiletypeCR("dup0", "{}");
    worker->updateFiletypeCR("f99", "{}");
    // One command only: the update of "dup0" is sent because its newer entry keeps it tracked, and
    // the one of f99 is dropped.
    EXPECT_EQ(commands(drained().mid(before)), QStringList { "updateFileTypeCachedRequest" });
}

TEST_F(SharedCachingWorkerTest, InsertRunsOnTheCallerBeforeQueuedUpdatesWhichKeepTheirOrder)
{
    ScanRequest r = request("a");
    worker->trackAndInsertRequest(r);
    worker->trackAndInsertRequest(r); // in flight: an update, not a second insert
    for (int progress = 1; progress <= 20; ++progress)
        worker->updateCachedDownloadProgress("a", progress);
    worker->setCachedLatestProcessedName("a", "last");

    const QList<Sent> all = drained();
    // One insert, one update from the second tracking, 20 progress updates and one name.
    ASSERT_EQ(all.size(), 23);
    EXPECT_EQ(all[0].command, "insertCachedRequest");
    EXPECT_EQ(all[0].thread, std::this_thread::get_id());
    EXPECT_EQ(all[1].command, "updateCachedRequest");
    for (int i = 2; i < 22; ++i) {
        EXPECT_EQ(all[i].command, "updateDownloadProgress");
        // Progress is the third argument. Entry 2 holds progress 1, so a gap or a swap shows up as
        // a wrong number.
        EXPECT_EQ(all[i].arguments.value(2).toInt(), i - 1);
    }
    EXPECT_EQ(all[22].command, "setCachedLatestProcessedName");
    for (int i = 1; i < all.size(); ++i) {
        EXPECT_NE(all[i].thread, std::this_thread::get_id());
        // All updates share one thread; with more than one writer their order could not be kept.
        EXPECT_EQ(all[i].thread, all[1].thread);
    }
}

TEST_F(SharedCachingWorkerTest, DestructionWritesWhatWasQueued)
{
    // The first update holds the writer until it is asked to stop (or a second has passed), so that the
    // rest are queued behind it when the worker is destroyed.
    std::atomic<bool> first { true };
    std::atomic<bool> holding { false };
    onCall = [&](const FakeDbpg::Call &call) {
        // exchange() lets only the first progress update wait; the later ones must run through, or
        // the flush would take up to a second for each.
        if (call.command != "cached_scan.updateDownloadProgress" || !first.exchange(false))
            return;
        holding = true;
        const QDeadlineTimer deadline(1000);
        while (!QThread::currentThread()->isInterruptionRequested() && !deadline.hasExpired())
            QThread::yieldCurrentThread();
    };
    worker->trackAndInsertRequest(request("a"));
    worker->updateCachedDownloadProgress("a", 1);
    // Once the writer is known to be held, updates 2 to 5 can only pile up in the queue.
    ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
    for (int progress = 2; progress <= 5; ++progress)
        worker->updateCachedDownloadProgress("a", progress);

    const QList<Sent> all = drained();
    // The request to stop must not discard waiting writes: the held update and the four behind it
    // all arrive.
    EXPECT_EQ(commands(all).count("updateDownloadProgress"), 5);
}

TEST_F(SharedCachingWorkerTest, UpdatesFromManyThreadsKeepEachThreadsOrder)
{
    constexpr int Threads = 8;
    constexpr int Updates = 200;
    // Ids are tracked before the threads start, since progress updates of untracked ids are
    // dropped. Each thread has an id of its own, by which its updates are told apart later.
    for (int t = 0; t < Threads; ++t)
        worker->trackAndInsertRequest(request("t" + QString::number(t)));
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([this, t] {
            for (int progress = 1; progress <= Updates; ++progress)
                worker->updateCachedDownloadProgress("t" + QString::number(t), progress);
        });
    }
    for (std::thread &thread : threads)
        thread.join();

    // Updates of different threads may interleave freely, so they are grouped by data id, the
    // second argument, and order is checked only within a group.
    QHash<QString, QList<int>> progressOf;
    for (const Sent &each : drained()) {
        if (each.command == "updateDownloadProgress")
            progressOf[each.arguments.value(1).toString()].append(each.arguments.value(2).toInt());
    }
    QList<int> inOrder;
    for (int progress = 1; progress <= Updates; ++progress)
        inOrder.append(progress);
    ASSERT_EQ(progressOf.size(), Threads);
    for (auto it = progressOf.cbegin(); it != progressOf.cend(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        EXPECT_EQ(it.value(), inOrder);
    }
}

TEST_F(SharedCachingWorkerTest, ACallerWaitsWhileTheQueueIsFullAndGoesOnOnceTheWriterDrains)
{
    // The first write holds the writer until released, so that the queue fills behind it.
    std::atomic<bool> holding { false };
    std::atomic<bool> release { false };
    onCall = [&](const FakeDbpg::Call &call) {
        // Only the write with progress 1 is held; 2 and 3 pass straight through once they get
        // their turn.
        if (call.arguments.value(2).toInt() != 1)
            return;
        holding = true;
        const QDeadlineTimer deadline(20000);
        while (!release && !deadline.hasExpired())
            QThread::yieldCurrentThread();
    };
    // The limit of 2 counts the write being applied as well as those waiting.
    DbUpdater updater(db.get(), 2);
    updater.start();
    const auto write = [&updater](int progress) {
        updater.queue([&updater, progress] { updater.updateCachedDownloadProgress_slot("a", progress); });
    };
    std::atomic<bool> thirdQueued { false };
    std::thread caller;
    // Declared after the thread so that it runs before the thread's destructor, which would end
    // the program if the thread were still joinable. The writer is released first, because the
    // caller may be waiting for room in the queue and could not be joined until then.
    const auto cleanup = qScopeGuard([&] {
        release = true;
        if (caller.joinable())
            caller.join();
        updater.stopAndWait();
    });

    write(1);
    ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
    write(2); // the queue is full: one write in hand, one waiting
    caller = std::thread([&] {
        write(3);
        thirdQueued = true;
    });
    // Waits until the third caller is seen to be blocked; checking the flag right away could pass
    // merely because the thread had not started yet.
    ASSERT_TRUE(waitUntil([&] { return updater.waitingCallers() == 1; }, 5000));
    EXPECT_FALSE(thirdQueued);
    EXPECT_EQ(updater.pendingWrites(), 2);

    release = true;
    ASSERT_TRUE(waitUntil([&] { return thirdQueued.load(); }));
    // A write that has been queued need not have been applied, so this wait is needed before the
    // list is read.
    ASSERT_TRUE(updater.waitUntilApplied(10000));
    QList<int> progress;
    for (const Sent &each : sent)
        progress.append(each.arguments.value(2).toInt());
    EXPECT_EQ(progress, (QList<int> { 1, 2, 3 }));
}

} // namespace
