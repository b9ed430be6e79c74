/*
 * Runs the same insert, update and read scenarios through the CachingWorker interface against two
 * stores, the module cache and the shared scan database. The test parameter decides which worker
 * the helpers use. A row enters either through the worker or planted directly in the fake store as
 * another writer's, and reads wait for queued writes first. What comes back is compared field by
 * field with an expectation trimmed to what that store keeps. A separate unparameterised suite at
 * the end covers how the module worker replaces its result list.
 */
#include "cachefixture.h"
#include "scanrows.h"

#include "core/scan/sharedcachingworker.h"
#include "fakes/fakecachedscantable.h"

#include <memory>
#include <ostream>
#include <string>

namespace {

using namespace vek::test;
using namespace vek::test::scanrows;
using vek::core::CachingWorker;
using vek::core::ScanRequest;
using vek::core::ScanResult;
using vek::core::SharedCachingWorker;

enum class Kind { Module, SharedDatabase };

// These texts also become the parameterised test names, where GoogleTest accepts letters, digits
// and underscores, so a space or hyphen here would break the suite.
const char *kindName(Kind kind)
{
    return kind == Kind::Module ? "Module" : "SharedDatabase";
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Kind;
// failure messages then show the worker's name instead of a raw value.
void PrintTo(Kind kind, std::ostream *out)
{
    *out << kindName(kind);
}

constexpr quint16 WriterInstance = 1; // the instance id the fake "dbpg" gives the facade

// Column of the cached request row that holds the field.
int columnOf(const QString &field)
{
    // The position in the layout is the column number that putForeign hands to the fake table.
    const Layout &layout = cachedRequestLayout();
    for (int column = 0; column < layout.size(); ++column) {
        // A layout entry may have a null field, and the first test skips it, so that an empty name
        // cannot match a column that has none.
        if (layout.at(column).field && field == QLatin1String(layout.at(column).field))
            return column;
    }
    // ADD_FAILURE marks the test failed but goes on, since a fatal assertion cannot be used in a
    // function that returns a value; the caller still gets -1.
    ADD_FAILURE() << "no column for " << field.toStdString();
    return -1;
}

// The same rows against the module worker and the shared-database worker, each over its fake store.
class CachingWorkerBehaviourTest : public MorvelCacheFixture, public ::testing::WithParamInterface<Kind>
{
protected:
    void SetUp() override
    {
        // The base fixture comes first. For Kind::Module nothing more is built, and the null
        // shared pointer is what the other helpers test to tell the two stores apart.
        MorvelCacheFixture::SetUp();
        if (GetParam() == Kind::SharedDatabase) {
            table.install(fake());
            db = initialisedDb();
            // The worker gets a raw pointer, so db has to exist before it and outlive it.
            shared = std::make_unique<SharedCachingWorker>(db.get());
        }
    }
    void TearDown() override
    {
        // Worker before database, because it holds a raw pointer to it. Both go here rather than
        // with the members, which are destroyed only after the base TearDown has run.
        shared.reset();
        db.reset();
        MorvelCacheFixture::TearDown();
    }

    // The cast gives both branches of the conditional a common type; without it the two worker
    // classes would not combine into one reference.
    CachingWorker &cache() { return shared ? static_cast<CachingWorker &>(*shared) : worker; }

    // Until the shared worker's writer has written what was queued.
    void flush()
    {
        if (shared) {
            // A failed ASSERT leaves flush() only, so the calling helper still does its read, with
            // the test already marked failed.
            ASSERT_TRUE(shared->waitUntilWritten(10000));
        }
    }

    // Takes ownership of the request that the worker hands out through the pointer reference. A
    // miss comes back as a null pointer, so tests check it before use, and the return flag has to
    // agree with the pointer.
    std::unique_ptr<ScanRequest> read(const QString &dataId)
    {
        flush();
        ScanRequest *request = nullptr;
        QString error;
        const bool found = cache().getCachedRequest(dataId, request, error);
        EXPECT_EQ(found, request != nullptr);
        return std::unique_ptr<ScanRequest>(request);
    }

    // The list is taken by value and passed on as given, so a caller can prefill it and see
    // whether the worker appends or clears.
    QList<ScanResult> results(const QString &dataId, QList<ScanResult> got = {})
    {
        flush();
        QString error;
        EXPECT_TRUE(cache().getCachedResults(dataId, dataId, got, 1, error));
        return got;
    }

    // A request as another writer left it: these fields, every other one absent.
    void putForeign(const QString &dataId, const QVariantMap &fields)
    {
        // The database row is keyed by column number, so each field name is translated; fields
        // left out get no entry at all.
        if (shared) {
            QMap<int, QVariant> columns;
            for (auto it = fields.cbegin(); it != fields.cend(); ++it)
                columns.insert(columnOf(it.key()), it.value());
            table.putRequest(dataId, columns);
        } else {
            QVariantMap record = fields;
            // For id "o" this stores {"data_id":"o"}. The id is pasted in without JSON escaping,
            // so test ids must not contain quotes or backslashes.
            record.insert("static", QStringLiteral(R"({"data_id":"%1"})").arg(dataId));
            cshrd().putRecord(dataId, record);
        }
    }

    // What a read gives back of a request that was inserted only: the insert's fields, the rest as a store
    // without them reads.
    ScanRequest insertedOnly(const ScanRequest &s) const
    {
        // Starts from what the store can keep at all, then resets the fields that later updates
        // fill in.
        ScanRequest e = kept(s);
        e.duration = 0;
        e.scan_duration = 0;
        e.action_ran.clear();
        e.action_failed.clear();
        e.av_scan_time = 0;
        e.blocked_reason.clear();
        if (shared) {
            // Absent text columns read as empty texts.
            e.filetype_details = e.extraction_details = e.vulnerability_details = e.sanitized_details
                = e.dlp_details = e.yara_details = e.cloud_details = "";
            e.total_extracted_num = 0;
            return e;
        }
        // From here on the module store only. Its absent detail texts read as "{}" instead of
        // empty, and filetype_details is not reset, so it is expected back as sent. The callback,
        // parent and download fields below are likewise expected as sent from the shared store,
        // which has returned already.
        e.extraction_details = e.vulnerability_details = e.sanitized_details = e.dlp_details = e.yara_details = "{}";
        e.callback_status = e.callback_retry = e.sanitized_callback_status = e.sanitized_callback_retry = 0;
        e.parent_data_id.clear();
        e.worst_request_id = e.total_extracted_num = 0;
        e.av_engine_count = e.download_progress = e.download_status = 0;
        e.downloaded_bytes = 0;
        e.download_error.clear();
        e.cloud_details.clear();
        return e;
    }

    // The request as the store keeps it: fields it has no place for read as a new request's.
    ScanRequest kept(const ScanRequest &s) const
    {
        ScanRequest e = s;
        // A default-constructed request supplies the expected values, so a changed default in
        // ScanRequest needs no edit here.
        const ScanRequest fresh;
        if (!shared) {
            e.signer_infos = fresh.signer_infos;
            e.engine_stat = fresh.engine_stat;
            return e;
        }
        // The row carries the writer's instance id, whatever the request itself said.
        e.instance_id = WriterInstance;
        e.is_distribute_extracted_request = fresh.is_distribute_extracted_request;
        e.file_id = fresh.file_id;
        e.request = fresh.request;
        e.archive = fresh.archive;
        e.root_file_name = fresh.root_file_name;
        e.current_archive_depth = fresh.current_archive_depth;
        e.threat_found = fresh.threat_found;
        e.threat_items = fresh.threat_items;
        e.parent_archive_data_id = fresh.parent_archive_data_id;
        e.parent_archive_file_id = fresh.parent_archive_file_id;
        e.direct_parent_archive_file_type = fresh.direct_parent_archive_file_type;
        e.encrypt_after_sanitize = fresh.encrypt_after_sanitize;
        e.not_supported_sanitization = fresh.not_supported_sanitization;
        return e;
    }

    FakeCachedScanTable table;
    std::unique_ptr<TestScanDb> db;
    std::unique_ptr<SharedCachingWorker> shared;
};

// The numbers probe the width and sign of the stored fields: def_time needs more than 32 bits,
// scan_time fits an unsigned but not a signed 32-bit integer, and wait_time is negative. Engine
// "a" gets the id "a_1_windows", and any code but 0 also names a threat.
ScanResult engineResult(const QString &engine, quint16 code)
{
    ScanResult r;
    r.request_id = distinctRequest("d-1").request_id;
    r.eng_id = engine + "_1_windows";
    r.engine_name = engine;
    r.engine_version = "1.0";
    r.engine_parameters = "p";
    r.database_version = "db";
    r.scan_result_i = code;
    r.threat_found = code ? "Eicar" : "";
    r.location = "remote";
    r.def_time = 1700000000000ULL;
    r.scan_time = 4000000000U;
    r.wait_time = -3;
    return r;
}

// A result's fields but the id the store gives it.
Fields storedResultFields(const ScanResult &result)
{
    Fields fields = resultFields(result);
    fields.remove("result_id");
    return fields;
}

TEST_P(CachingWorkerBehaviourTest, InsertedRequestReadsBackAsInProgressAndBlocked)
{
    const ScanRequest sent = distinctRequest("d-1"); // verdicts 255 and blocked, as a new request
    cache().trackAndInsertRequest(sent);
    const auto got = read("d-1");
    ASSERT_TRUE(got);
    // Checked as literal values too, since the full comparison below takes its expectation from
    // the sent request and would not pin them.
    EXPECT_EQ(got->verdict, 255);
    EXPECT_EQ(got->current_av_verdict, 255);
    EXPECT_TRUE(got->blocked);
    EXPECT_EQ(differences(requestFields(*got), requestFields(insertedOnly(sent))), "");
}

TEST_P(CachingWorkerBehaviourTest, RecordsOfOtherInstancesWithoutProgressFieldsStayReadable)
{
    struct Row
    {
        const char *name;
        QVariantMap fields;
        quint16 verdict;
        quint16 currentAvVerdict;
        bool blocked;
    };
    // The last row sets one field alone, which shows that each missing field falls back by itself:
    // verdict reads 1 while the other two keep 255 and true.
    const Row rows[] {
        { "no progress fields", {}, 255, 255, true },
        { "clean", { { "verdict", 0 }, { "current_av_verdict", 0 }, { "blocked", 0 } }, 0, 0, false },
        { "infected, verdict only", { { "verdict", 1 } }, 1, 255, true },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Every row reuses the id "o", so the put has to replace the whole earlier record; a
        // leftover current_av_verdict of 0 from the second row would fail the third.
        putForeign("o", row.fields);
        const auto got = read("o");
        ASSERT_TRUE(got);
        EXPECT_EQ(got->verdict, row.verdict);
        EXPECT_EQ(got->current_av_verdict, row.currentAvVerdict);
        EXPECT_EQ(got->blocked, row.blocked);
        // Absent texts: the module's record reads them as a new request's, the row's NULL as empty.
        const QString absentText = shared ? "" : "{}";
        EXPECT_EQ(got->filetype_details, absentText);
        EXPECT_EQ(got->metadata, absentText);
    }
}

TEST_P(CachingWorkerBehaviourTest, FieldGroupsWrittenByDifferentOperationsLeaveEachOtherAlone)
{
    ScanRequest sent = distinctRequest("d-1");
    cache().trackAndInsertRequest(sent);
    cache().updateFiletypeCR("d-1", R"({"t":1})");
    cache().setCachedLatestProcessedName("d-1", "inner.txt");
    cache().increaseCachedExtractedNum("d-1");
    cache().increaseCachedExtractedNum("d-1");
    sent.verdict = 1;
    sent.current_av_verdict = 1;
    sent.blocked = false;
    sent.blocked_reason = { 8, 9 };
    sent.issues = { "i" };
    // The request passed here still has its old file type details, latest name and extracted
    // count. The expectation below keeps the values of the dedicated calls, so this update must
    // not write those fields.
    cache().updateCachedRequest(sent);
    ScanRequest downloaded = sent;
    downloaded.md5 = "md5-later";
    downloaded.size = 12;
    cache().updateCacheOnFileDownloaded(downloaded);

    // Based on kept() and not insertedOnly(), because the full update has by now written the
    // fields that an insert leaves out.
    ScanRequest expected = kept(sent);
    expected.filetype_details = R"({"t":1})";
    expected.latest_processed_name = "inner.txt";
    expected.extracted_num = 2;
    expected.md5 = "md5-later";
    expected.size = 12;
    const auto got = read("d-1");
    ASSERT_TRUE(got);
    EXPECT_EQ(differences(requestFields(*got), requestFields(expected)), "");
}

TEST_P(CachingWorkerBehaviourTest, CodeSetsAndIssuesReadAsStored)
{
    struct Row
    {
        const char *name;
        QVariantMap fields;
        QSet<quint16> allowed;
        QVariantList issues;
    };
    // Codes form a set, so [1,1,2] reads as {1, 2}. Text that is empty or is JSON of another shape
    // than a list gives an empty list, not a failed read.
    const Row rows[] {
        { "repeated codes", { { "allowed_results", "[1,1,2]" } }, { 1, 2 }, {} },
        { "empty text", { { "allowed_results", "" } }, {}, {} },
        { "issues list", { { "issues", R"(["a","b"])" } }, {}, { "a", "b" } },
        { "issues not a list", { { "issues", R"({"a":1})" } }, {}, {} },
        { "issues empty text", { { "issues", "" } }, {}, {} },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        putForeign("r", row.fields);
        const auto got = read("r");
        ASSERT_TRUE(got);
        EXPECT_EQ(got->allowed_results, row.allowed);
        EXPECT_EQ(got->issues, row.issues);
    }
}

// The results reported so far come whole each time; an engine reported again has one result, its latest.
TEST_P(CachingWorkerBehaviourTest, ResultsOfAnEngineReportedAgainAreReplacedAndKeepTheirEngineIds)
{
    cache().trackAndInsertRequest(distinctRequest("d-1"));
    cache().updateCachedScanResults("d-1", { engineResult("a", 0) }, 1);
    // The second report repeats "a" with a new code and adds "b", so two results are stored, not
    // three. With the prefilled one the list read below has 3 entries.
    cache().updateCachedScanResults("d-1", { engineResult("a", 1), engineResult("b", 0) }, 2);

    const QList<ScanResult> got = results("d-1", { engineResult("kept", 0) });
    ASSERT_EQ(got.size(), 3);
    EXPECT_EQ(got[0].eng_id, "kept_1_windows"); // appended to, not cleared
    EXPECT_EQ(differences(storedResultFields(got[1]), storedResultFields(engineResult("a", 1))), "");
    EXPECT_EQ(differences(storedResultFields(got[2]), storedResultFields(engineResult("b", 0))), "");
    // The count comes from the last argument of the latest update.
    EXPECT_EQ(read("d-1")->av_engine_count, 2);
}

// Each test runs once per worker, with the worker's name as the suffix, as in ".../Module".
INSTANTIATE_TEST_SUITE_P(BothWorkers, CachingWorkerBehaviourTest,
    ::testing::Values(Kind::Module, Kind::SharedDatabase),
    [](const ::testing::TestParamInfo<Kind> &info) { return std::string(kindName(info.param)); });

// The module worker keeps the results as one list: a new list replaces the old whole.
class ModuleWorkerResultsTest : public MorvelCacheFixture
{
};

TEST_F(ModuleWorkerResultsTest, ResultsAreReplacedAndKeepTheirEngineIds)
{
    const auto result = [](const QString &engine, quint16 code) {
        ScanResult r = engineResult(engine, code);
        r.request_id = 7;
        return r;
    };
    worker.insertCachedRequest(distinctRequest("d-1"));
    worker.updateCachedScanResults("d-1", { result("a", 0), result("b", 1) }, 2);
    // The new list holds "c" alone, so "a" and "b" are gone and the read gives the prefilled entry
    // plus one.
    worker.updateCachedScanResults("d-1", { result("c", 1) }, 3);

    QList<ScanResult> got { result("kept", 0) };
    QString error;
    // The two ids differ on purpose: the results are found under the second.
    EXPECT_TRUE(worker.getCachedResults("lookup", "d-1", got, 1, error));
    ASSERT_EQ(got.size(), 2);
    EXPECT_EQ(differences(resultFields(got[1]), resultFields(result("c", 1))), "");
    ScanRequest *request = nullptr;
    ASSERT_TRUE(worker.getCachedRequest("d-1", request, error));
    const std::unique_ptr<ScanRequest> owned(request);
    ASSERT_TRUE(owned);
    // Three as passed in, although the stored list has one entry; the count is not derived from
    // the list.
    EXPECT_EQ(owned->av_engine_count, 3);

    // A result written by an older writer, with its engine id beside the engine name.
    cshrd().putRecord("old", { { "scan_results", R"([{"engine_name":"x","eng_id":"x_1"}])" } });
    // Reading appends, so the earlier entries have to go before the size check.
    got.clear();
    EXPECT_TRUE(worker.getCachedResults("", "old", got, 1, error));
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0].eng_id, "x_1");
    // Fields missing from the stored JSON read as zero or empty text instead of making the read
    // fail.
    EXPECT_EQ(got[0].scan_result_i, 0);
    EXPECT_EQ(got[0].location, "");
}

} // namespace
