/*
 * Pins down what MorvelCachingWorker sends to the cache module and what it logs when that goes
 * wrong. A single table of operations feeds three tests: one compares the requests with a golden
 * file, one makes the module fail, and one runs without any module. The remaining tests check that
 * record values stay out of ordinary logs and that absent data is answered quietly. The fixture's
 * fake module holds requests and failures between calls, so the table-driven tests reset it before
 * each operation.
 */
#include "cachefixture.h"
#include "scanrows.h"

#include "common/base/exception.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <functional>

namespace {

using namespace vek::test;
using vek::test::scanrows::distinctRequest;
using vek::core::DlpFileInfo;
using vek::core::MorvelCachingWorker;
using vek::core::SanitizedFileInfo;
using vek::core::ScanRequest;
using vek::core::ScanResult;

using Op = std::function<void(MorvelCachingWorker &)>;

// Every operation, each with the message id it logs on failure (0: it sends nothing).
struct Operation
{
    const char *name;
    Op op;
    quint64 msgid;
};

// The order of this table is the order of the lines in the golden file, so a new operation needs
// its lines at the matching place there. Records are captured by value, because the lambdas run
// after this function has returned. The sizes 5000000000 and 6000000000 lie above 4294967295, so a
// cut to 32 bits would show in the golden file.
QList<Operation> operations()
{
    ScanRequest r = distinctRequest("d-1");
    r.allowed_results = { 7 }; // one code: the order of a set's codes is not fixed
    ScanResult result;
    result.eng_id = "e_1";
    result.engine_name = "e";
    return {
        { "trackAndInsertRequest", [r](auto &w) { w.trackAndInsertRequest(r); }, 4927 },
        { "markRequestFinished", [](auto &w) { w.markRequestFinished("d-1"); }, 0 },
        { "updateTrackedRequest", [r](auto &w) { w.updateTrackedRequest(r); }, 4933 },
        { "setTrackingLimit", [](auto &w) { w.setTrackingLimit(5); }, 0 },
        { "insertCachedRequest", [r](auto &w) { w.insertCachedRequest(r); }, 4927 },
        { "getCachedRequest",
            [](auto &w) {
                ScanRequest *request = nullptr;
                QString error;
                w.getCachedRequest("d-1", request, error);
                // A record that was found belongs to the caller; when the call fails the pointer
                // is null and the delete does nothing.
                delete request;
            },
            4929 },
        { "getCachedResults",
            [](auto &w) {
                QList<ScanResult> results;
                QString error;
                w.getCachedResults("l", "d-1", results, 1, error);
            },
            4930 },
        { "clearCache", [](auto &w) { w.clearCache(); }, 0 },
        { "insertUntrackedRequest", [r](auto &w) { w.insertUntrackedRequest(r); }, 4927 },
        { "updateCachedRequest", [r](auto &w) { w.updateCachedRequest(r); }, 4933 },
        { "removeCached",
            [](auto &w) {
                w.removeCached({ "d-1", "d-2" });
            },
            4934 },
        { "updateFiletypeCR", [](auto &w) { w.updateFiletypeCR("d-1", "{\"t\":1}"); }, 4937 },
        { "updateDSDetailsCR", [](auto &w) { w.updateDSDetailsCR("d-1", "{\"s\":1}"); }, 4938 },
        { "updateDLPDetailsCR", [](auto &w) { w.updateDLPDetailsCR("d-1", "{\"d\":1}"); }, 4942 },
        { "updateCachedScanResults", [result](auto &w) { w.updateCachedScanResults("d-1", { result }, 4); }, 4943 },
        { "setCachedLatestProcessedName", [](auto &w) { w.setCachedLatestProcessedName("d-1", "n"); }, 4945 },
        { "increaseCachedExtractedNum", [](auto &w) { w.increaseCachedExtractedNum("arc"); }, 4946 },
        { "updateCachedDownloadProgress", [](auto &w) { w.updateCachedDownloadProgress("d-1", 40); }, 4947 },
        { "updateCurrentExtractedSize", [](auto &w) { w.updateCurrentExtractedSize(3, "d-1", 5000000000ULL); }, 4949 },
        { "insertSizeEstmate", [](auto &w) { w.insertSizeEstmate(3, "d-1", 6000000000ULL); }, 4950 },
        { "deleteSizeEstmate", [](auto &w) { w.deleteSizeEstmate(3, "d-1"); }, 4951 },
        { "updateCachedCallbackStatus", [](auto &w) { w.updateCachedCallbackStatus("d-1", 2); }, 4939 },
        { "updateCachedSanitizedCallbackStatus", [](auto &w) { w.updateCachedSanitizedCallbackStatus("d-1", 3); },
            4940 },
        { "updateCachedSanitizedCallbackRetry", [](auto &w) { w.updateCachedSanitizedCallbackRetry("d-1", 4); }, 4941 },
        { "updateCacheOnFileDownloaded", [r](auto &w) { w.updateCacheOnFileDownloaded(r); }, 4936 },
        { "updateCachedParentDataId", [](auto &w) { w.updateCachedParentDataId("d-1", 3, "p"); }, 4948 },
        { "deleteCachedScanResults", [](auto &w) { w.deleteCachedScanResults(3, "d-1"); }, 4952 },
        { "addCachedSanitizedFile",
            [](auto &w) {
                w.addCachedSanitizedFile("d-1", SanitizedFileInfo { "sig", "pdf", "dest", "path" });
            },
            4953 },
        { "removeCachedSanitizedFile", [](auto &w) { w.removeCachedSanitizedFile("d-1"); }, 4954 },
        { "addCachedDlpFile",
            [](auto &w) {
                w.addCachedDlpFile("d-1", DlpFileInfo { "sig", "dest", "path" });
            },
            4955 },
        { "removeCachedDlpFile", [](auto &w) { w.removeCachedDlpFile("d-1"); }, 4956 },
        { "updateSanitizeClassification", [](auto &w) { w.updateSanitizeClassification("d-1", 2); }, 5121 },
        { "updateWorstDataId", [](auto &w) { w.updateWorstDataId("d-1", 46, "d-w"); }, 5122 },
    };
}

// A value with its type, so that the golden file shows what the module is handed.
QString typed(const QVariant &value)
{
    // Maps are written out recursively, in key order because QMap is sorted, so the text is the
    // same on each run. An int 40 becomes "int(40)", which differs from the string "QString(40)".
    if (value.typeId() == QMetaType::QVariantMap) {
        QStringList parts;
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            parts.append(it.key() + ": " + typed(it.value()));
        return "{" + parts.join(", ") + "}";
    }
    if (value.typeId() == QMetaType::QStringList)
        return "[" + value.toStringList().join(", ") + "]";
    return QString("%1(%2)").arg(QLatin1String(value.typeName()), value.toString());
}

class MorvelCachingWorkerTest : public MorvelCacheFixture
{
};

TEST_F(MorvelCachingWorkerTest, EachOperationSendsItsGoldenRequests)
{
    QStringList lines;
    for (const Operation &each : operations()) {
        cshrd().reset();
        each.op(worker);
        for (const QVariantMap &request : cshrd().requests()) {
            EXPECT_EQ(request.value("module").toString(), "cshrd");
            lines.append(
                QString("%1 %2 %3").arg(each.name, request.value("mid").toString(), typed(request.value("input"))));
        }
        // An operation that sends nothing still gets a line, so a request it starts to send later
        // would be noticed.
        if (cshrd().requests().isEmpty())
            lines.append(QString("%1 none").arg(each.name));
    }
    QFile golden(VEK_TEST_DATA_DIR "/scancache/module_requests.txt");
    ASSERT_TRUE(golden.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList expected = QString::fromUtf8(golden.readAll()).split('\n', Qt::SkipEmptyParts);
    // The sizes must match before the loop indexes both lists; on a mismatch all the actual lines
    // are printed.
    ASSERT_EQ(lines.size(), expected.size()) << lines.join('\n').toStdString();
    for (int i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].toStdString(), expected[i].toStdString());
}

// The failure is logged first as a warning with the return code, then once as an error under the
// operation's own id. The low 16 bits of -65536 are all zero, so a code narrowed to 16 bits would
// look like success.
TEST_F(MorvelCachingWorkerTest, AFailedRequestIsLoggedTwiceWithTheWholeReturnCode)
{
    for (const qint64 rc : { qint64(-1), qint64(-65536) }) {
        for (const Operation &each : operations()) {
            // Operations with id 0 send nothing, so they have no failure to log.
            if (each.msgid == 0)
                continue;
            SCOPED_TRACE(std::string(each.name) + " rc " + std::to_string(rc));
            cshrd().reset();
            // All these message ids fail, so the test need not know which of them an operation
            // uses.
            for (const int mid : { 1010, 1011, 1012, 1014, 1015, 1016 })
                cshrd().setFailure(mid, rc, "store down");
            // Drops the records of the operation before, since exactly one record with the own id
            // is expected below.
            recorder->clear();
            each.op(worker);
            const auto failed = logged(4925);
            ASSERT_FALSE(failed.isEmpty());
            EXPECT_EQ(failed[0]->level, Log::Warning);
            EXPECT_EQ(failed[0]->category, "core.caching");
            EXPECT_EQ(RecordingOutput::field(*failed[0], "rc"), QString::number(rc));
            const auto own = logged(each.msgid);
            ASSERT_EQ(own.size(), 1);
            EXPECT_EQ(own[0]->level, Log::Error);
            EXPECT_EQ(RecordingOutput::fieldsText(*own[0]), "error=store down");
        }
    }
}

// Both ways to fail are taken, an error code on the insert and an exception on the update. Neither
// may put a value of the record into a log above the dump level.
TEST_F(MorvelCachingWorkerTest, NoRecordValueIsLoggedAboveTheDumpLevel)
{
    ScanRequest secret = distinctRequest("d-1");
    secret.callback_url = "http://127.0.0.1/secret-callback";
    secret.user_data = "secret-user-data";
    cshrd().setFailure(1011, -1, "store down");
    worker.insertCachedRequest(secret);
    cshrd().setThrow(1011, std::make_exception_ptr(vek::Exception("gone")));
    worker.updateCachedRequest(secret);

    EXPECT_TRUE(recorder->settle());
    bool dumped = false;
    for (const Log::log_info_ptr &record : recorder->records()) {
        const QString text = RecordingOutput::fieldsText(*record);
        if (record->level > Log::Dump) {
            EXPECT_FALSE(text.contains("secret")) << record->msgid << " " << text.toStdString();
        } else {
            // The callback must turn up at the dump level; without this check the test would also
            // pass if the record were never logged at all.
            dumped = dumped || text.contains("secret-callback");
        }
    }
    EXPECT_TRUE(dumped);
    // The key is allowed in the warning, as it tells which request failed.
    EXPECT_EQ(RecordingOutput::field(*logged(4925).value(0), "key"), "d-1");
    EXPECT_EQ(RecordingOutput::field(*logged(4926).value(0), "reason"), "gone");
}

TEST_F(MorvelCachingWorkerTest, WithoutTheModuleEveryOperationLogsItsFailureWithAnEmptyError)
{
    // This manager has no module registered, so each request fails before anything could answer
    // it. That is logged as 4926, and the error text stays empty because no module supplied one.
    vek::Extension::ExtensionManager bare;
    MorvelCachingWorker orphan(&bare, 1);
    for (const Operation &each : operations()) {
        if (each.msgid == 0)
            continue;
        SCOPED_TRACE(each.name);
        recorder->clear();
        each.op(orphan);
        EXPECT_FALSE(logged(4926).isEmpty());
        const auto own = logged(each.msgid);
        ASSERT_EQ(own.size(), 1);
        EXPECT_EQ(RecordingOutput::field(*own[0], "error"), "");
    }
    // A pointer that is neither null nor valid shows that the call itself sets it to null on
    // failure. It must not be dereferenced or deleted.
    ScanRequest *request = reinterpret_cast<ScanRequest *>(1);
    QString error;
    EXPECT_FALSE(orphan.getCachedRequest("d-1", request, error));
    EXPECT_EQ(request, nullptr);
}

// Finding nothing is a normal answer, not a failure: the calls return false and log nothing under
// "core.caching".
TEST_F(MorvelCachingWorkerTest, AbsentRecordsAndResultsAnswerFalseSilently)
{
    ScanRequest *request = nullptr;
    QString error;
    EXPECT_FALSE(worker.getCachedRequest("none", request, error));
    EXPECT_EQ(request, nullptr);
    QList<ScanResult> results;
    EXPECT_FALSE(worker.getCachedResults("", "none", results, 1, error));
    // This record exists but its result list is empty, which has to be answered just like a
    // missing record.
    cshrd().putRecord("empty", { { "scan_results", "[]" } });
    EXPECT_FALSE(worker.getCachedResults("", "empty", results, 1, error));
    EXPECT_TRUE(results.isEmpty());
    EXPECT_TRUE(recorder->settle());
    for (const Log::log_info_ptr &record : recorder->records())
        EXPECT_NE(record->category, "core.caching") << record->msgid;
}

} // namespace
