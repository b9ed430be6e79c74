/*
 * Runs ScanDb on top of a recording facade and a fake database, with the deployment mode taken
 * from the configuration. The tests cover which caching worker init creates, how a schema mismatch
 * stops it, where a request is looked up and in which order, and how the history setting turns
 * into a retention. Each test builds its ScanDb through makeScanDb and then calls init; ScanDb
 * owns the facade, and the fixture keeps a plain pointer to it for reading what was recorded.
 */
#include "cachefixture.h"
#include "scanrows.h"
#include "waituntil.h"

#include "common/base/exception.h"
#include "core/scan/scandb.h"
#include "core/scan/sharedcachingworker.h"

#include <QCoreApplication>

#include <limits>
#include <memory>
#include <optional>
#include <typeinfo>

namespace {

using namespace vek::test;
using vek::core::CachingWorker;
using vek::core::MorvelCachingWorker;
using vek::core::ScanDb;
using vek::core::ScanRequest;
using vek::core::SharedCachingWorker;

// The facade with the retention it is handed in reach.
class RetentionRecordingDb : public vek::core::ScanDbPrivate
{
public:
    using ScanDbPrivate::ScanDbPrivate;
    void requestCleanup(qint64 retention) override
    {
        // Noted first and then passed on, so the base class still does its own work with the same
        // value.
        retentions.append(retention);
        ScanDbPrivate::requestCleanup(retention);
    }
    QList<qint64> retentions;
};

class ScanDbTest : public MorvelCacheFixture
{
protected:
    void TearDown() override
    {
        // ScanDb and its facade hold the addresses of the fixture's registry and clock, so they go
        // before the base fixture is torn down.
        scanDb.reset();
        MorvelCacheFixture::TearDown();
    }

    ScanDb &makeScanDb(const QString &mode, int trackingLimit = 300)
    {
        // The mode is configured before the ScanDb is built, so that it is in place when init
        // chooses the worker.
        configure({ { "global/dbmode", mode } });
        auto facade = std::make_unique<RetentionRecordingDb>(&clock);
        // Taken before the move, which leaves the unique pointer empty. It is valid as long as
        // scanDb lives and dangles after scanDb.reset() until the next makeScanDb.
        db = facade.get();
        scanDb = std::make_unique<ScanDb>(std::move(facade), &registry, trackingLimit, nullptr);
        return *scanDb;
    }
    std::unique_ptr<ScanRequest> lookup(const QString &dataId)
    {
        // getCachedRequest hands over a raw pointer that the caller must delete; null means that
        // the request was not found.
        return std::unique_ptr<ScanRequest>(scanDb->getCachedRequest(dataId));
    }
    static ScanRequest active(const QString &dataId, quint16 verdict)
    {
        ScanRequest r;
        r.data_id = dataId;
        // Request id 77 and instance 9 come back as the arguments of the size lookup, which shows
        // that the request's own instance is sent.
        r.request_id = 77;
        r.instance_id = 9;
        r.verdict = verdict;
        r.display_name = "active";
        return r;
    }

    RetentionRecordingDb *db = nullptr;
    std::unique_ptr<ScanDb> scanDb;
};

// Mode 4 gives the shared worker, mode 2 the MorvelCachingWorker, and modes 1 and 3 the plain one.
TEST_F(ScanDbTest, InitCreatesTheWorkerOfTheDeploymentModeWithTheTrackingLimit)
{
    struct Row
    {
        const char *mode;
        // A reference, since type_info objects cannot be copied.
        const std::type_info &worker;
    };
    const Row rows[] {
        { "4", typeid(SharedCachingWorker) },
        { "2", typeid(MorvelCachingWorker) },
        { "1", typeid(CachingWorker) },
        { "3", typeid(CachingWorker) },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.mode);
        ScanDb &scan = makeScanDb(row.mode, 321);
        fake().setStoredSchemaVersion("webhook", -1); // unreadable: stamped
        scan.init();
        ASSERT_NE(scan.cachingWorker(), nullptr);
        const CachingWorker &worker = *scan.cachingWorker();
        // typeid compares the exact class, so a derived worker would not pass for its base,
        // whereas the casts below accept derived classes too.
        EXPECT_EQ(typeid(worker), row.worker);
        if (auto *shared = dynamic_cast<SharedCachingWorker *>(scan.cachingWorker())) {
            EXPECT_EQ(shared->trackingLimit(), 321);
        }
        if (auto *module = dynamic_cast<MorvelCachingWorker *>(scan.cachingWorker())) {
            EXPECT_EQ(module->instanceId(), scan.instanceId());
        }
        EXPECT_EQ(fake().storedSchemaVersion("webhook"), 0);
        // Ends this row's ScanDb before the next row changes the configuration.
        scanDb.reset();
    }
}

TEST_F(ScanDbTest, InitThrowsOnASchemaMismatch)
{
    struct Row
    {
        const char *schema;
        const char *message;
    };
    const Row rows[] {
        { "webhook", "Schema version doesn't match expected version, expected = 0, actually = 3" },
        { "cached_scan", "Schema version doesn't match expected version, expected = 8, actually = 3" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.schema);
        ScanDb &scan = makeScanDb("4");
        fake().setStoredSchemaVersion("webhook", 0);
        fake().setStoredSchemaVersion("cached_scan", 8);
        // Overwrites one of the two correct versions just set, so that exactly one schema is wrong
        // and the message must come from it.
        fake().setStoredSchemaVersion(row.schema, 3);
        try {
            scan.init();
            ADD_FAILURE() << "no exception";
        } catch (const vek::Exception &e) {
            EXPECT_EQ(e.message(), row.message);
        }
        // The exception has to leave init before a worker exists.
        EXPECT_EQ(scan.cachingWorker(), nullptr);
        scanDb.reset();
    }
}

// Tested from the last source to the first: the database answers for an id the cache lacks, then
// the cache without the database, then memory without either.
TEST_F(ScanDbTest, LooksUpActiveRequestsThenTheCacheThenTheDatabase)
{
    ScanDb &scan = makeScanDb("2");
    scan.init();
    cshrd().putRecord("d-batch", { { "static", R"({"data_id":"d-batch"})" }, { "verdict", 0 }, { "md5", "cached" } });
    fake().setRows("scan.getRequestIdByDataId", scanrows::answer({ { 9000000001ULL, "batch", 70000 } }));
    fake().setRows("scan.getBatch", scanrows::answer({ scanrows::row(scanrows::batchLayout()) }));

    const auto fromDatabase = lookup("d-batch-unknown-to-cache");
    // Only the database answers for an id the cache does not hold.
    ASSERT_TRUE(fromDatabase);
    EXPECT_EQ(fake().calls("scan.getBatch").size(), 1);

    // Drops the scripted rows and the calls so far, so the check below covers this lookup alone.
    fake().reset();
    const auto fromCache = lookup("d-batch");
    ASSERT_TRUE(fromCache);
    EXPECT_EQ(fromCache->md5, "cached");
    EXPECT_TRUE(fake().calls("scan.getRequestIdByDataId").isEmpty());

    // Forgets the earlier cache requests; an empty list afterwards shows that the active request
    // was found without asking the cache.
    cshrd().reset();
    scan.addActiveRequest(active("d-batch", 0));
    const auto fromMemory = lookup("d-batch");
    ASSERT_TRUE(fromMemory);
    EXPECT_EQ(fromMemory->display_name, "active");
    EXPECT_TRUE(cshrd().requests().isEmpty());
    EXPECT_TRUE(fake().calls().isEmpty());
}

TEST_F(ScanDbTest, SizesAreLookedUpOnlyForARequestInProgress)
{
    ScanDb &scan = makeScanDb("1");
    scan.init();
    // Forgets what init sent, so that an empty call list speaks for the lookups alone.
    fake().reset();
    fake().setRows("cached_scan.getSizeEst",
        scanrows::answer({ { QVariant::fromValue<qulonglong>(500), QVariant::fromValue<qulonglong>(200) } }));

    scan.addActiveRequest(active("done", 0));
    const auto done = lookup("done");
    ASSERT_TRUE(done);
    EXPECT_TRUE(fake().calls().isEmpty());

    // Verdict 255 marks a request in progress. With verdict 0 above, the same lookup sends no
    // command at all.
    scan.addActiveRequest(active("running", 255));
    const auto running = lookup("running");
    ASSERT_TRUE(running);
    const auto sizeLookups = fake().calls("cached_scan.getSizeEst");
    ASSERT_EQ(sizeLookups.size(), 1);
    EXPECT_EQ(sizeLookups[0].arguments, (QVariantList { scanrows::u64(77), scanrows::s16(9) }));
    EXPECT_EQ(running->estimated_size, 500u);
    EXPECT_EQ(running->current_extracted_size, 200u);

    fake().reset();
    // Sizes set in memory take the place of the database lookup: 900 and 100 are returned and no
    // command is sent.
    scan.setSizeEstimate(77, 900, 100);
    const auto known = lookup("running");
    EXPECT_TRUE(fake().calls().isEmpty());
    EXPECT_EQ(known->estimated_size, 900u);
    EXPECT_EQ(known->current_extracted_size, 100u);

    // An empty data id touches nothing.
    EXPECT_EQ(lookup(""), nullptr);
    EXPECT_TRUE(fake().calls().isEmpty());
}

TEST_F(ScanDbTest, SetRequestBlockedChangesOnlyAnActiveRequest)
{
    ScanDb &scan = makeScanDb("2");
    scan.init();
    scan.addActiveRequest(active("a", 0));
    // The reason is stored even though the flag is false. The call for "other" must not create a
    // request.
    scan.setRequestBlocked("a", false, { 8 });
    scan.setRequestBlocked("other", true, { 9 });
    const auto a = lookup("a");
    EXPECT_FALSE(a->blocked);
    EXPECT_EQ(a->blocked_reason, QSet<quint16> { 8 });
    EXPECT_EQ(lookup("other"), nullptr);
}

TEST_F(ScanDbTest, RetentionFollowsTheScanHistorySetting)
{
    struct Row
    {
        const char *name;
        qlonglong range;
        qint64 retention;
        bool reminder;
    };
    constexpr qlonglong MaxHours = vek::core::ScanDbPrivate::MaxRetentionHours;
    // Hours become milliseconds, so 24 gives 24 * 3600000 = 86400000. Zero, negative and too large
    // ranges all give -1 and switch the reminder off. The wrap arises because 3600000 is 128 *
    // 28125, so 2^57 hours are a multiple of 2^64 ms and only the one extra hour would be left.
    const Row rows[] {
        { "24 hours", 24, 86400000, true },
        { "off", 0, -1, false },
        { "2^31 hours", qlonglong(1) << 31, (qint64(1) << 31) * 3600000, true },
        { "largest range", MaxHours, MaxHours * 3600000, true },
        // Beyond, the retention in ms would wrap (2^57 + 1 hours to exactly one hour).
        { "one hour more", MaxHours + 1, -1, false },
        { "2^57 + 1 hours", (qlonglong(1) << 57) + 1, -1, false },
        { "INT64_MAX", std::numeric_limits<qlonglong>::max(), -1, false },
        { "INT64_MIN", std::numeric_limits<qlonglong>::min(), -1, false },
    };
    ScanDb &scan = makeScanDb("1");
    scan.init();
    EXPECT_EQ(scan.keys(), QStringList { "/admin/config/scanhistory" });
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        db->retentions.clear();
        scan.setCleanupRange_slot(row.range);
        EXPECT_EQ(db->retentions, QList<qint64> { row.retention });
        EXPECT_EQ(scan.isRetentionReminderActive(), row.reminder);

        db->retentions.clear();
        // Moves to a different setting first, 0 for a range other than zero and 5 for zero.
        // Otherwise the reminder state left by the direct call could hide that onConfig did
        // nothing.
        scan.setCleanupRange_slot(row.range ? 0 : 5);
        db->retentions.clear();
        scan.onConfig("/admin/config/scanhistory", { { "cleanuprange", row.range } });
        // The retention need not have been requested when onConfig returns, so the test waits for
        // the first entry before it compares.
        ASSERT_TRUE(waitUntil([&] { return !db->retentions.isEmpty(); }));
        EXPECT_EQ(db->retentions, QList<qint64> { row.retention });
        EXPECT_EQ(scan.isRetentionReminderActive(), row.reminder);
    }
}

} // namespace
