/*
 * Runs cancelScanByDataId against a recording scan database, a downloader and a log recorder, all
 * reached through the shared registry. A table of rows covers the outcomes for one or two ids,
 * comparing the error text, the recorded results, the blocked state of the requests and the logged
 * warnings. Two further tests check the wording of the warnings and the cancelling of a download
 * that is really in progress on a local HTTP server. The fixture starts the downloader before a
 * test and stops it before the base fixture is torn down.
 */
#include "scancancelfixture.h"

#include "core/services/basedownloader.h"
#include "core/services/cancelscanbydataid.h"
#include "fileresource.h"
#include "httptestserver.h"
#include "waituntil.h"


#include <gtest/gtest.h>

namespace {

using vek::core::BaseDownloadContext;
using vek::core::BaseDownloader;
using vek::core::cancelScanByDataId;
using vek::core::ScanRequest;

// A sentinel rather than an empty string, so that a call that leaves the error alone can be told
// from one that clears it.
constexpr const char *Untouched = "untouched";

struct CancelRow
{
    const char *name;
    QList<ScanRequest> active;
    QStringList dataIds;
    QString error; // Untouched: left as it was
    QStringList results; // recorded by the scan data
    QStringList blockedStates; // of the active requests, in order
    QList<quint64> warnings; // ids logged in category "core.workflow", in order
};

ScanRequest running(const QString &dataId)
{
    return vek::test::runningRequest(dataId);
}

// Takes the request by value, so the change lands on a copy and the result can initialise a const
// in one expression.
ScanRequest with(ScanRequest request, const std::function<void(ScanRequest &)> &change)
{
    change(request);
    return request;
}

// The rows with two ids fix how outcomes combine: a failure does not stop the loop, a later
// success does not clear the error, and a later failure replaces it. For { "nope", "done" } the
// warnings are 2652 then 2653 and the error ends as "finished"; reversed, it ends as "invalid".
QList<CancelRow> cancelRows()
{
    const ScanRequest other = with(running("other"), [](auto &r) { r.instance_id = 2; });
    const ScanRequest finished = with(running("done"), [](auto &r) { r.duration = 1234; });
    const ScanRequest fetched = with(running("fetched"), [](auto &r) {
        r.download_url = "http://127.0.0.1:9/file";
        r.download_status = 1;
    });
    // Differs from the request above in download_status: 0 makes the cancel reach the downloader,
    // which was given no such download and so yields warning 4129, while 1 yields no warning.
    const ScanRequest fetching = with(running("fetching"), [](auto &r) {
        r.download_url = "http://127.0.0.1:9/file";
        r.download_status = 0;
    });
    return {
        { "NoIds", { running("a") }, {}, Untouched, {}, { "open[7]" }, {} },
        { "Unknown", {}, { "nope" }, "invalid", {}, {}, { 2652 } },
        { "AnotherInstance", { other }, { "other" }, "instance_mismatched", {}, { "open[7]" }, {} },
        { "Finished", { finished }, { "done" }, "finished", {}, { "open[7]" }, { 2653 } },
        { "Active", { running("a") }, { "a" }, Untouched, { "a:19:19" }, { "blocked[]" }, {} },
        { "DownloadEndedDoesNotReachTheDownloader", { fetched }, { "fetched" }, Untouched, { "fetched:19:19" },
            { "blocked[]" }, {} },
        { "DownloadTheDownloaderDoesNotKnowIsStillCancelled", { fetching }, { "fetching" }, Untouched,
            { "fetching:19:19" }, { "blocked[]" }, { 4129 } },
        { "UnknownThenActive", { running("a") }, { "nope", "a" }, "invalid", { "a:19:19" }, { "blocked[]" }, { 2652 } },
        { "TwoFailuresLeaveTheLast", { finished }, { "nope", "done" }, "finished", {}, { "open[7]" }, { 2652, 2653 } },
        { "TwoFailuresLeaveTheLastReversed", { finished }, { "done", "nope" }, "invalid", {}, { "open[7]" },
            { 2653, 2652 } },
    };
}

class CancelScanByDataIdTest : public vek::test::ScanCancelFixture
{
protected:
    void SetUp() override
    {
        ScanCancelFixture::SetUp();
        downloader.start();
        registry.add<BaseDownloader>(&downloader);
    }
    void TearDown() override
    {
        downloader.stopAndWait();
        ScanCancelFixture::TearDown();
    }

    // Filters by category and level, so the list can be empty although the recorder holds other
    // records, such as 4172 in the last test.
    QList<quint64> workflowWarnings()
    {
        EXPECT_TRUE(recorder->settle());
        QList<quint64> ids;
        for (const auto &record : recorder->records()) {
            if (record->category == "core.workflow" && record->level == Log::Warning)
                ids.append(record->msgid);
        }
        return ids;
    }

    vek::test::TestDownloader downloader;
};

TEST_F(CancelScanByDataIdTest, CancelsEachIdOrReportsWhyNot)
{
    for (const CancelRow &row : cancelRows()) {
        SCOPED_TRACE(row.name);
        // A new database for the row keeps requests and results of earlier rows out of the
        // comparison. It has to be registered again, because the assignment destroys the previous
        // object and the tested function is handed only the registry.
        scanDb = std::make_unique<vek::test::RecordingScanDb>(initialisedDb(), &registry, 300, nullptr);
        registry.add<vek::core::ScanDb>(scanDb.get());
        for (const ScanRequest &request : row.active)
            scanDb->addActiveRequest(request);
        // Drops what earlier rows and this row's preparation logged, so the warnings compared
        // below come from the call alone.
        recorder->clear();

        QString error = Untouched;
        // The return value is true even in the rows that fail; a failure shows only in the error
        // and the warnings.
        EXPECT_TRUE(cancelScanByDataId(&registry, row.dataIds, error));
        EXPECT_EQ(error, row.error);
        EXPECT_EQ(scanDb->results(), row.results);
        QStringList states;
        for (const ScanRequest &request : row.active)
            states.append(blockedState(request.data_id));
        EXPECT_EQ(states, row.blockedStates);
        EXPECT_EQ(workflowWarnings(), row.warnings);
    }
}

TEST_F(CancelScanByDataIdTest, WarningsNameTheDataId)
{
    scanDb->addActiveRequest(with(running("done"), [](auto &r) { r.duration = 1; }));
    QString error;
    cancelScanByDataId(&registry, { "nope", "done" }, error);

    ASSERT_TRUE(recorder->settle());
    const auto unknown = recorder->find(2652);
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(unknown->message, "Given dataid has not been found.");
    EXPECT_EQ(vek::test::RecordingOutput::fieldsText(*unknown), "dataId=nope");
    const auto finished = recorder->find(2653);
    ASSERT_NE(finished, nullptr);
    EXPECT_EQ(finished->message, "Given scan is already finished. Cancel is not allowed.");
    EXPECT_EQ(vek::test::RecordingOutput::fieldsText(*finished), "dataId=done");
}

TEST_F(CancelScanByDataIdTest, ADownloadUnderWayIsCancelledWithTheScan)
{
    vek::test::HttpTestServer server;
    server.setHandler([](const vek::test::HttpTestServer::Request &) {
        vek::test::HttpTestServer::Response response;
        response.body = "partial";
        // The body has 7 bytes but 1000 are announced, and the reply then stalls, so the download
        // stays unfinished until it is cancelled.
        response.contentLength = 1000;
        response.stall = true;
        return response;
    });
    server.start();
    scanDb->addActiveRequest(with(running("fetching"), [&](auto &r) {
        r.download_url = server.url("/file").toString();
        r.download_status = 0;
    }));
    vek::test::FileResource resource(tmp.filePath("fetching"), -1);
    resource.url = server.url("/file");
    auto *context = new BaseDownloadContext;
    context->dataId = "fetching";
    context->resource = &resource;
    emit downloader.startDownload_signal(context);
    // The 7 bytes of "partial" prove that the downloader has taken up the download. Cancelling
    // sooner could find it still unknown there, as in the table row that expects 4129.
    ASSERT_TRUE(vek::test::waitUntil([&] { return resource.outcome().bytesWritten == 7; }));
    recorder->clear();

    QString error = Untouched;
    EXPECT_TRUE(cancelScanByDataId(&registry, { "fetching" }, error));

    EXPECT_EQ(error, Untouched);
    EXPECT_EQ(scanDb->results(), QStringList({ "fetching:19:19" }));
    EXPECT_EQ(blockedState("fetching"), "blocked[]");
    // Read without waiting, so the resource must have its final status by the time the call
    // returns; the log record below may arrive later.
    EXPECT_EQ(resource.outcome().status, 4);
    ASSERT_TRUE(vek::test::waitUntil([&] { return recorder->contains(4172); }));
    EXPECT_EQ(workflowWarnings(), QList<quint64>());
    // The resource goes with the test: not before the downloader is done with its file.
    ASSERT_TRUE(vek::test::waitUntil([&] { return downloader.finished == 1; }));
}

} // namespace
