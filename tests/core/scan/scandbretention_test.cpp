/*
 * Checks how the facade deletes old scan records: how many deletion passes one clean-up step
 * makes, when it stops, what it returns and what it logs. Scripted passes move the manual clock
 * from inside the fake's answer, so a pass seems to take time while the test does not wait. The
 * last test instead runs timer-driven steps beside worker threads that use the cache through the
 * same facade.
 */
#include "scandbfixture.h"
#include "scanrows.h"
#include "waituntil.h"

#include <QAtomicInt>

#include <algorithm>
#include <atomic>
#include <vector>

namespace {

using namespace vek::test;
using Reply = FakeDbpg::Reply;

const qint64 Point = 1700000000000LL;

// One answer of a deletion pass and the time the pass takes.
struct Pass
{
    // How far the manual clock moves during the pass.
    qint64 ms;
    Reply reply;
};

// The explicit QVariant keeps the inner list as one row with one cell; bare nested braces could
// collapse into a single list.
Reply deleted(qulonglong count)
{
    return Reply::rows({ QVariant(QVariantList { count }) });
}

struct Expected
{
    int level;
    const char *message;
};

// Level and text by message id, so the tables below need to list ids only.
const QMap<quint64, Expected> Messages {
    { 4057, { Log::Warning, "Could not delete all records" } },
    { 4058, { Log::Warning, "Failed to delete records" } },
    { 2646, { Log::Warning, "Could not delete records" } },
    { 4059, { Log::Debug, "No more records to delete" } },
    { 4442, { Log::Debug, "Let other other request do cleanup first" } },
    { 4443, { Log::Debug, "Single cleanup done" } },
    { 4060, { Log::Debug, "Cleanup done" } },
};

class ScanDbRetentionTest : public ScanDbFixture
{
protected:
    void SetUp() override
    {
        ScanDbFixture::SetUp();
        db = initialisedDb();
    }

    // Answers the command with the passes in turn (the last one again and again), moving the clock by each.
    void script(const QString &command, const QList<Pass> &passes)
    {
        // Shared and atomic: the handler outlives this call and may be copied, yet all copies must
        // go on from one position, whichever thread calls. With two passes, successive calls take
        // entries 0, 1, 1, 1.
        auto next = std::make_shared<std::atomic<int>>(0);
        fake().setHandler(command, [this, passes, next](const FakeDbpg::Call &) {
            const Pass &pass = passes.at(std::min(next->fetch_add(1), int(passes.size()) - 1));
            // The clock moves before the reply returns, so the facade sees the time as spent
            // inside the command.
            clock.advanceMs(pass.ms);
            return pass.reply;
        });
    }

    std::unique_ptr<TestScanDb> db;
};

TEST_F(ScanDbRetentionTest, OneStep)
{
    struct Row
    {
        const char *name;
        qint64 point;
        QList<Pass> passes;
        // The step's return value: false after an empty pass and for point 0, true where records
        // may be left, which includes a failed pass and an answer without a row.
        bool more;
        int calls;
        QList<quint64> logged;
    };
    const QList<quint64> tenPasses { 4443, 4443, 4443, 4443, 4443, 4443, 4443, 4443, 4443, 4443, 4060 };
    // A step ends after ten passes, here at 10 x 5 = 50 ms, or earlier on an empty pass, a failure
    // or too much time. The time limit is inclusive: after 300 ms a second pass follows, after 301
    // ms the step gives way with 4442 and does not log 4443 for that pass.
    const Row table[] = {
        { "ten quick passes", Point, { { 5, deleted(10) } }, true, 10, tenPasses },
        { "first pass empty", Point, { { 5, deleted(0) } }, false, 1, { 4059 } },
        { "300 ms goes on", Point, { { 300, deleted(10) }, { 5, deleted(0) } }, false, 2, { 4443, 4059 } },
        { "301 ms gives way", Point, { { 301, deleted(10) } }, true, 1, { 4442 } },
        { "pass fails", Point, { { 5, Reply::failure(-1, "deadlock detected") } }, true, 1, { 4058 } },
        { "no row", Point, { { 5, Reply::rows({}) } }, true, 1, { 2646 } },
        { "point 0", 0, { { 5, Reply::rows({}) } }, false, 1, {} },
        { "point 0 fails", 0, { { 5, Reply::failure(-1, "no connection") } }, false, 1, { 4057 } },
    };
    for (const Row &row : table) {
        SCOPED_TRACE(row.name);
        fake().reset();
        recorder->clear();
        // Point 0 deletes everything with a different command, in a single call that is not
        // repeated even when it fails.
        const QString command = row.point ? "scan.deleteRequestsAfterTime" : "scan.deleteAll";
        script(command, row.passes);

        EXPECT_EQ(db->cleanupBefore(row.point), row.more);

        const auto calls = fake().calls();
        ASSERT_EQ(calls.size(), row.calls);
        const QVariantList arguments = row.point ? QVariantList { scanrows::s16(1), scanrows::s64(row.point), 10 }
                                                 : QVariantList { scanrows::s16(1) };
        for (const FakeDbpg::Call &call : calls) {
            EXPECT_EQ(call.command, command);
            EXPECT_EQ(call.arguments, arguments);
            // Numeric variants compare equal across types, so the type of the point is checked
            // apart. For point 0 there is no second argument, and both sides are invalid.
            EXPECT_EQ(call.arguments.value(1).metaType(), arguments.value(1).metaType());
            // Only the deletion passes give way to other work in the module.
            EXPECT_EQ(call.lowPriority, row.point != 0);
        }

        QList<quint64> logged;
        for (const Log::log_info_ptr &record : facadeRecords()) {
            logged.append(record->msgid);
            EXPECT_EQ(record->level, Messages.value(record->msgid).level) << record->msgid;
            EXPECT_EQ(record->message, Messages.value(record->msgid).message);
            const QString error = row.point ? "deadlock detected" : "no connection";
            if (record->msgid == 4058 || record->msgid == 4057 || record->msgid == 2646) {
                // An answer without a row is no command failure, so 2646 carries an empty reason
                // while 4057 and 4058 carry the error text.
                EXPECT_EQ(record->params, (Log::LogParams { { "reason", record->msgid == 2646 ? QString() : error } }));
            }
        }
        // Compares order and number as well as the ids.
        EXPECT_EQ(logged, row.logged);
    }
}

// The passes' fields: the number deleted, the point and the time since the step began.
TEST_F(ScanDbRetentionTest, PassFieldsInOrder)
{
    script("scan.deleteRequestsAfterTime", { { 5, deleted(10) } });
    EXPECT_TRUE(db->cleanupBefore(Point));

    const auto single = logged(4443);
    ASSERT_EQ(single.size(), 10);
    EXPECT_EQ(single.first()->params,
        (Log::LogParams { { "schema", "scan" }, { "row affected", "10" }, { "start_point", QString::number(Point) },
            { "elapsed", "5" } }));
    // Elapsed time adds up over the step instead of starting anew with each pass: 5 after the
    // first, 10 x 5 = 50 after the tenth.
    EXPECT_EQ(RecordingOutput::field(*single.last(), "elapsed"), "50");
    const auto done = logged(4060);
    ASSERT_EQ(done.size(), 1);
    EXPECT_EQ(done.first()->params,
        (Log::LogParams { { "schema", "scan" }, { "start_point", QString::number(Point) }, { "elapsed", "50" } }));
}

// Eight threads write and read the cache while the application thread runs clean-up steps of the same
// facade.
TEST_F(ScanDbRetentionTest, CacheUseDuringACleanup)
{
    // Every pass reports 10 deleted records, so no step ends on an empty pass and the clean-up
    // keeps going while the workers run.
    fake().setRows("scan.deleteRequestsAfterTime", scanrows::answer({ { 10 } }));
    fake().setRows("cached_scan.insertCachedRequest", {});
    fake().setRows("cached_scan.updateCachedRequest", {});
    fake().setRows(
        "cached_scan.getCachedRequest", scanrows::answer({ scanrows::row(scanrows::cachedRequestLayout()) }));
    fake().setRows("cached_scan.getResults", scanrows::answer({ scanrows::row(scanrows::resultLayout()) }));
    db->requestCleanup(3600000);
    ASSERT_TRUE(db->startCleanupTimer(1));

    QAtomicInt finished;
    // Workers only count what went wrong; the test thread judges the total at the end.
    std::atomic<int> wrong { 0 };
    std::vector<std::unique_ptr<DeadlineThread>> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop changes it. The rest is captured
        // by reference, which works because the counters are declared before the threads and so
        // outlive them.
        threads.push_back(std::make_unique<DeadlineThread>("a cache worker", [&, t] {
            vek::core::ScanRequest request;
            request.data_id = QStringLiteral("d-%1").arg(t);
            for (int i = 0; i < 40; ++i) {
                request.request_id = quint64(i);
                vek::core::ScanRequest *read = nullptr;
                QList<vek::core::ScanResult> results;
                // The chain stops at the first failing call, which can leave read null; the check
                // below allows for that, and deleting null does nothing.
                const bool ok = db->insertCachedRequest(request, nullptr) && db->updateCachedRequest(request, nullptr)
                    && db->getCachedRequest(request.data_id, &read, nullptr)
                    && db->getCachedResults(request.data_id, &results, 1, nullptr);
                // The fake answers with the canned row whatever id is asked for, hence "d-cached"
                // and not the worker's own id. The list is new in each turn, so one result is
                // right although results are appended.
                if (!ok || !read || read->data_id != "d-cached" || results.size() != 1)
                    ++wrong;
                delete read;
            }
            finished.ref();
        }));
    }
    // A step makes at most ten passes, so 20 calls prove that at least two steps ran.
    EXPECT_TRUE(waitUntil(
        [&] { return finished.loadAcquire() == 8 && fake().calls("scan.deleteRequestsAfterTime").size() >= 20; }));
    for (const auto &thread : threads)
        thread->finish(20000);
    EXPECT_EQ(wrong, 0);
}

} // namespace
