#include "cachefixture.h"
#include "scanrows.h"

#include <memory>

namespace vek::test {

core::ScanRequest distinctRequest(const QString &dataId)
{
    core::ScanRequest r;
    r.request_id = 9000000001ULL;
    r.request_type = "file";
    r.user_agent = "curl/8.1";
    r.data_id = dataId;
    r.receive_data_timestamp = 1700000000022ULL;
    r.upload_timestamp = 1700000000004ULL;
    r.hash_time = 56;
    r.start_time = 1700000000005ULL;
    r.duration = 66;
    r.source = "rest";
    r.rule_id = 4000000000U;
    r.rule = "rule 12";
    r.user_id = 13;
    r.md5 = "md5";
    r.sha1 = "sha1";
    r.sha256 = "sha256";
    r.display_name = "a.pdf";
    r.size = 5000000000ULL;
    r.workflow = "wf";
    r.scan_duration = 2020;
    r.action_ran = "copy";
    r.action_failed = "move";
    r.extraction_details = R"({"e":1})";
    r.vulnerability_details = R"({"v":1})";
    r.sanitized_details = R"({"s":1})";
    r.dlp_details = R"({"d":1})";
    r.yara_details = R"({"y":1})";
    r.metadata = R"({"m":1})";
    r.is_skip_hash = true;
    r.user_data = "ud";
    r.open = false;
    r.callback_url = "http://127.0.0.1/cb";
    r.callback_status = 3;
    r.callback_retry = 2;
    r.cloud_details = R"({"c":1})";
    r.sanitized_callback_url = "http://127.0.0.1/s";
    r.sanitized_callback_status = 5;
    r.sanitized_callback_retry = 6;
    r.parent_data_id = "d-parent";
    r.worst_request_id = 46;
    r.total_extracted_num = 34;
    r.av_engine_count = 3;
    r.download_progress = 70;
    r.downloaded_bytes = 41041;
    r.download_status = 2;
    r.download_url = "https://files.test/f";
    r.download_error = "timeout";
    r.av_scan_time = 45;
    r.allowed_results = { 0, 7 };
    r.instance_id = 4;
    r.is_distribute_extracted_request = true;
    r.file_id = "fid";
    r.archive = "arc";
    r.root_file_name = "root.zip";
    r.current_archive_depth = 3;
    r.threat_found = true;
    r.threat_items = 9;
    r.parent_archive_data_id = "pad";
    r.parent_archive_file_id = "paf";
    r.direct_parent_archive_file_type = "zip";
    r.encrypt_after_sanitize = true;
    r.not_supported_sanitization = false;
    r.signer_infos = { QVariantMap { { "signer", "s" } } };
    r.engine_stat = { { "av", 3 } };
    return r;
}

} // namespace vek::test

namespace {

using namespace vek::test;
using namespace vek::test::scanrows;
using vek::core::ScanRequest;
using vek::core::ScanResult;

class CachingWorkerBehaviourTest : public MorvelCacheFixture
{
protected:
    std::unique_ptr<ScanRequest> read(const QString &dataId)
    {
        ScanRequest *request = nullptr;
        QString error;
        const bool found = worker.getCachedRequest(dataId, request, error);
        EXPECT_EQ(found, request != nullptr);
        return std::unique_ptr<ScanRequest>(request);
    }
};

// What a read gives back of a request that was inserted only: the insert's fields, the rest as a record
// without them reads.
ScanRequest insertedOnly(const ScanRequest &s)
{
    ScanRequest e = s;
    e.duration = 0;
    e.scan_duration = 0;
    e.action_ran.clear();
    e.action_failed.clear();
    e.extraction_details = e.vulnerability_details = e.sanitized_details = e.dlp_details = e.yara_details = "{}";
    e.callback_status = e.callback_retry = e.sanitized_callback_status = e.sanitized_callback_retry = 0;
    e.parent_data_id.clear();
    e.worst_request_id = e.total_extracted_num = 0;
    e.av_engine_count = e.download_progress = e.download_status = 0;
    e.downloaded_bytes = 0;
    e.download_error.clear();
    e.av_scan_time = 0;
    e.cloud_details.clear();
    e.blocked_reason.clear();
    e.signer_infos = ScanRequest().signer_infos;
    e.engine_stat = ScanRequest().engine_stat;
    return e;
}

TEST_F(CachingWorkerBehaviourTest, InsertedRequestReadsBackAsInProgressAndBlocked)
{
    const ScanRequest sent = distinctRequest("d-1"); // verdicts 255 and blocked, as a new request
    worker.insertCachedRequest(sent);
    const auto got = read("d-1");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->verdict, 255);
    EXPECT_EQ(got->current_av_verdict, 255);
    EXPECT_TRUE(got->blocked);
    EXPECT_EQ(differences(requestFields(*got), requestFields(insertedOnly(sent))), "");
}

TEST_F(CachingWorkerBehaviourTest, RecordsOfOtherInstancesWithoutProgressFieldsStayReadable)
{
    struct Row
    {
        const char *name;
        QVariantMap record;
        quint16 verdict;
        bool blocked;
    };
    const Row rows[] {
        { "no progress fields", { { "static", R"({"data_id":"o"})" } }, 255, true },
        { "clean", { { "static", "{}" }, { "verdict", 0 }, { "blocked", 0 } }, 0, false },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        cshrd().putRecord("o", row.record);
        const auto got = read("o");
        ASSERT_TRUE(got);
        EXPECT_EQ(got->verdict, row.verdict);
        EXPECT_EQ(got->blocked, row.blocked);
        EXPECT_EQ(got->filetype_details, "{}");
        EXPECT_EQ(got->metadata, "{}");
    }
}

TEST_F(CachingWorkerBehaviourTest, FieldGroupsWrittenByDifferentOperationsLeaveEachOtherAlone)
{
    ScanRequest sent = distinctRequest("d-1");
    worker.insertCachedRequest(sent);
    worker.updateFiletypeCR("d-1", R"({"t":1})");
    worker.setCachedLatestProcessedName("d-1", "inner.txt");
    worker.increaseCachedExtractedNum("d-1");
    worker.increaseCachedExtractedNum("d-1");
    sent.verdict = 1;
    sent.current_av_verdict = 1;
    sent.blocked = false;
    sent.blocked_reason = { 8, 9 };
    sent.issues = { "i" };
    worker.updateCachedRequest(sent);
    ScanRequest downloaded = sent;
    downloaded.md5 = "md5-later";
    downloaded.size = 12;
    worker.updateCacheOnFileDownloaded(downloaded);

    ScanRequest expected = sent;
    expected.filetype_details = R"({"t":1})";
    expected.latest_processed_name = "inner.txt";
    expected.extracted_num = 2;
    expected.md5 = "md5-later";
    expected.size = 12;
    expected.signer_infos = ScanRequest().signer_infos;
    expected.engine_stat = ScanRequest().engine_stat;
    const auto got = read("d-1");
    ASSERT_TRUE(got);
    EXPECT_EQ(differences(requestFields(*got), requestFields(expected)), "");
}

TEST_F(CachingWorkerBehaviourTest, CodeSetsAndIssuesReadAsStored)
{
    struct Row
    {
        const char *name;
        QVariantMap fields;
        QSet<quint16> allowed;
        QVariantList issues;
    };
    const Row rows[] {
        { "repeated codes", { { "allowed_results", "[1,1,2]" } }, { 1, 2 }, {} },
        { "empty text", { { "allowed_results", "" } }, {}, {} },
        { "issues list", { { "issues", R"(["a","b"])" } }, {}, { "a", "b" } },
        { "issues not a list", { { "issues", R"({"a":1})" } }, {}, {} },
        { "issues empty text", { { "issues", "" } }, {}, {} },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QVariantMap record = row.fields;
        record.insert("static", "{}");
        cshrd().putRecord("r", record);
        const auto got = read("r");
        ASSERT_TRUE(got);
        EXPECT_EQ(got->allowed_results, row.allowed);
        EXPECT_EQ(got->issues, row.issues);
    }
}

TEST_F(CachingWorkerBehaviourTest, ResultsAreReplacedAndKeepTheirEngineIds)
{
    const auto result = [](const QString &engine, quint16 code) {
        ScanResult r;
        r.request_id = 7;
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
    };
    worker.insertCachedRequest(distinctRequest("d-1"));
    worker.updateCachedScanResults("d-1", { result("a", 0), result("b", 1) }, 2);
    worker.updateCachedScanResults("d-1", { result("c", 1) }, 3);

    QList<ScanResult> got { result("kept", 0) };
    QString error;
    EXPECT_TRUE(worker.getCachedResults("lookup", "d-1", got, 1, error));
    ASSERT_EQ(got.size(), 2);
    EXPECT_EQ(differences(resultFields(got[1]), resultFields(result("c", 1))), "");
    EXPECT_EQ(read("d-1")->av_engine_count, 3);

    // A result written by an older writer, with its engine id beside the engine name.
    cshrd().putRecord("old", { { "scan_results", R"([{"engine_name":"x","eng_id":"x_1"}])" } });
    got.clear();
    EXPECT_TRUE(worker.getCachedResults("", "old", got, 1, error));
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0].eng_id, "x_1");
    EXPECT_EQ(got[0].scan_result_i, 0);
    EXPECT_EQ(got[0].location, "");
}

} // namespace
