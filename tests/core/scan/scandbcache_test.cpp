/*
 * Checks the cached scan operations of the facade through one table that ties each call to its
 * database command, its exact arguments and the record logged on failure. Two tests walk the same
 * table: in the first the fake accepts the command, in the second it fails it. A new operation
 * therefore needs just one row to be covered both ways. The request and result builders supply
 * values that show when a field is swapped, narrowed or given the wrong type.
 */
#include "scandbfixture.h"
#include "scanrows.h"

#include <functional>
#include <optional>

namespace {

using namespace vek::test;
using namespace vek::test::scanrows;
using vek::core::ScanRequest;
using vek::core::ScanResult;

const qint16 Instance = 1; // the fake's instance id

// A request whose fields each hold a value of their own, several of them too wide for their argument.
ScanRequest sentRequest()
{
    // Starts from a request with distinct values and overrides those whose conversion matters.
    ScanRequest r = distinctRequest("d-1");
    r.verdict = 1001;
    r.current_av_verdict = 1006;
    // Sets and lists travel as JSON text: this one as "[8]", the issues as ["i"] and the allowed
    // results as "[0]".
    r.blocked_reason = { 8 };
    r.filetype_details = R"({"t":1})";
    // Sent as an unsigned 32-bit number, so -1 arrives as 4294967295.
    r.callback_status = -1;
    r.latest_processed_name = "inner.txt";
    r.extracted_num = 35;
    // Too wide for the 8-bit argument: 300 - 256 = 44 is what the insert and the update send.
    r.av_engine_count = 300;
    // The insert and the update send this in 8 bits, 258 - 256 = 2, while the download command has
    // 16 bits and sends 258 whole.
    r.download_status = 258;
    r.issues = { "i" };
    r.allowed_results = { 0 };
    r.hash_time = -56;
    return r;
}

ScanResult sentResult()
{
    ScanResult r;
    r.result_id = 77;
    r.request_id = 9000000001ULL;
    r.eng_id = "eng";
    r.engine_name = "Engine";
    r.engine_parameters = "--p";
    r.engine_version = "5.0";
    r.database_version = "db";
    r.def_time = 1700000000007ULL;
    // Wider than its 32-bit argument: 5000000000 - 4294967296 = 705032704 is what is sent.
    r.scan_time = 5000000000ULL;
    r.scan_result_i = 1001;
    r.threat_found = "EICAR";
    r.location = "cloud";
    // Negative, and it must stay so: the argument is a signed 64-bit number.
    r.wait_time = -12;
    return r;
}

// The position in the list is the position in the command, and the helpers such as u64 or s16 fix
// the type that is expected. This list and the two after it must stay above the operation table,
// which copies them while the program starts; objects of one file are initialised in the order
// they are written.
const QVariantList InsertArguments { s16(Instance), u64(9000000001ULL), "file", "curl/8.1", "d-1",
    u64(1700000000004ULL), u64(1700000000005ULL), "rest", u32(4000000000U), u32(13), "md5", "sha1", "sha256", "a.pdf",
    u64(5000000000ULL), "wf", R"({"m":1})", u8(1), "ud", u8(0), "http://127.0.0.1/cb", u32(4294967295U), u32(2),
    "http://127.0.0.1/s", u32(5), u32(6), "d-parent", u8(44), 70, s64(41041), u8(2), "https://files.test/f", "timeout",
    u64(46), "rule 12", "[0]", u64(1700000000022ULL), s64(-56), R"([{"signer":"s"}])", R"({"av":3})" };

// The two verdicts sit at indexes 4 and 36, counted from zero. Inserting an argument before them
// means changing the indexes in the table's "in progress" row as well.
const QVariantList UpdateArguments { s16(Instance), "d-1", u64(1700000000005ULL), s64(66), u16(1001), u8(1), "[8]",
    s64(2020), "copy", "move", R"({"e":1})", R"({"v":1})", R"({"s":1})", R"({"d":1})", R"({"y":1})", R"({"m":1})", "ud",
    u8(0), "http://127.0.0.1/cb", u32(4294967295U), u32(2), "http://127.0.0.1/s", u32(5), u32(6), "d-parent", u64(34),
    u8(44), 70, s64(41041), u8(2), "https://files.test/f", "timeout", u64(45), u64(46), R"(["i"])", R"({"c":1})",
    u16(1006), R"([{"signer":"s"}])", R"({"av":3})" };

// Here the verdict is at index 6, and there is no second one.
const QVariantList DownloadedArguments { s16(Instance), u64(9000000001ULL), u64(5000000000ULL), "md5", "sha1", "sha256",
    u16(1001), s16(258), "timeout", u64(1700000000004ULL), s64(-56), u64(1700000000005ULL) };

// The same request "In Progress", and its arguments with 255 at the verdicts' places.
ScanRequest inProgress()
{
    ScanRequest r = sentRequest();
    // Both verdicts are set, since the update sends both of them while the download command sends
    // only this one.
    r.verdict = 255;
    r.current_av_verdict = 255;
    return r;
}
// The list is taken by value, so the shared expected arguments stay as they are and only the copy
// gets 255 at the given indexes.
QVariantList inProgress(QVariantList arguments, std::initializer_list<int> verdictIndexes)
{
    for (const int index : verdictIndexes)
        arguments[index] = u16(255);
    return arguments;
}

using Db = TestScanDb;

// One facade call with what it must send and what it must log. The message id and text matter only
// to the failure test, the arguments only to the test of successful calls.
struct Operation
{
    const char *name;
    const char *command;
    // The call; no value for the operation that answers nothing.
    std::function<std::optional<bool>(Db &db, QString *error)> call;
    QVariantList arguments;
    quint64 msgid;
    const char *message;
    bool ownError; // the error text is not handed out
};

// Rows with ownError set leave the error pointer unused, because those methods take no error
// argument. The two "in progress" rows repeat a command with other verdicts, so a command name
// alone does not identify a row.
const Operation Operations[] = {
    { "insert request", "cached_scan.insertCachedRequest",
        [](Db &db, QString *e) { return db.insertCachedRequest(sentRequest(), e); }, InsertArguments, 4405,
        "Failed to insert new cached scan request", false },
    { "update request", "cached_scan.updateCachedRequest",
        [](Db &db, QString *e) { return db.updateCachedRequest(sentRequest(), e); }, UpdateArguments, 4406,
        "Failed to update cached scan request", false },
    { "update request in progress", "cached_scan.updateCachedRequest",
        [](Db &db, QString *e) { return db.updateCachedRequest(inProgress(), e); },
        inProgress(UpdateArguments, { 4, 36 }), 4406, "Failed to update cached scan request", false },
    { "file downloaded", "cached_scan.updateCacheOnFileDownloaded",
        [](Db &db, QString *e) { return db.updateCacheOnFileDownloaded(sentRequest(), e); }, DownloadedArguments, 4407,
        "Failed to update cached scan request on file downloaded", false },
    { "file downloaded in progress", "cached_scan.updateCacheOnFileDownloaded",
        [](Db &db, QString *e) { return db.updateCacheOnFileDownloaded(inProgress(), e); },
        inProgress(DownloadedArguments, { 6 }), 4407, "Failed to update cached scan request on file downloaded",
        false },
    { "file type", "cached_scan.updateFileTypeCachedRequest",
        [](Db &db, QString *e) { return db.updateFileTypeCachedRequest("d-1", R"({"t":1})", e); },
        { s16(Instance), "d-1", R"({"t":1})" }, 4408, "Failed to update filetype on cached scan request", false },
    { "sanitization details", "cached_scan.updateDSDetails",
        [](Db &db, QString *e) { return db.updateDSDetails("d-1", R"({"s":2})", e); },
        { s16(Instance), "d-1", R"({"s":2})" }, 4409, "Failed to update sanitization details on cached scan request",
        false },
    { "dlp details", "cached_scan.updateDLPDetails",
        [](Db &db, QString *e) { return db.updateDLPDetails("d-1", R"({"d":2})", e); },
        { s16(Instance), "d-1", R"({"d":2})" }, 4410, "Failed to update dlp details on cached scan request", false },
    { "av engine count", "cached_scan.updateAVEngineCount",
        [](Db &db, QString *e) { return db.updateAVEngineCount("d-1", 200, e); }, { s16(Instance), "d-1", u8(200) },
        4411, "Failed to update av engine count on cached scan request", false },
    { "parent data id", "cached_scan.setCachedParentDataId",
        [](Db &db, QString *e) { return db.setCachedParentDataId(9000000001ULL, "d-parent", e); },
        { s16(Instance), u64(9000000001ULL), "d-parent" }, 4412, "Failed to update cached parent data Id", false },
    { "remove requests", "cached_scan.removeCachedRequest",
        [](Db &db, QString *e) { return db.removeCachedRequests("d-1,d-2", e); }, { s16(Instance), "d-1,d-2" }, 4414,
        "Failed to remove cached scan requests", false },
    { "latest processed name", "cached_scan.setCachedLatestProcessedName",
        [](Db &db, QString *e) { return db.setCachedLatestProcessedName("d-1", "inner.txt", e); },
        { s16(Instance), "d-1", "inner.txt" }, 4415, "Failed to set cached latest process name", false },
    { "extracted number", "cached_scan.increaseCachedExtractedNum",
        [](Db &db, QString *e) { return db.increaseCachedExtractedNum("d-archive", e); },
        { s16(Instance), "d-archive" }, 4416, "Failed to increase cached extracted number", false },
    { "download progress", "cached_scan.updateDownloadProgress",
        [](Db &db, QString *e) { return db.updateDownloadProgress("d-1", 70, e); }, { s16(Instance), "d-1", 70 }, 4417,
        "Failed to update cached download progress", false },
    { "insert result", "cached_scan.insertResult",
        [](Db &db, QString *e) {
            db.insertCachedResult(sentResult(), e);
            // An empty optional tells both tests to skip the check of the answer; the error text,
            // the call and the log are still compared.
            return std::optional<bool>();
        },
        { s16(Instance), u64(9000000001ULL), "eng", "Engine", "--p", "5.0", "db", u64(1700000000007ULL),
            u32(705032704U), u16(1001), "EICAR", "cloud", s64(-12) },
        4418, "Failed to insert cached scan result", false },
    { "delete estimated size", "cached_scan.deleteEstSize",
        [](Db &db, QString *) { return db.deleteEstimatedSize(9000000001ULL); }, { s16(Instance), u64(9000000001ULL) },
        4422, "Failed to delete estimated extraction size", true },
    { "delete results", "cached_scan.deleteCachedScanResults",
        [](Db &db, QString *) { return db.deleteCachedScanResults(9000000001ULL); },
        { s16(Instance), u64(9000000001ULL) }, 4423, "Failed to delete cached scan results", true },
    { "insert estimated size", "cached_scan.insertEstSize",
        [](Db &db, QString *) { return db.insertEstimatedSize(9000000001ULL, 5000000000ULL); },
        { s16(Instance), u64(9000000001ULL), u64(5000000000ULL) }, 4425, "Failed to insert estimated extraction size",
        true },
    { "current size", "cached_scan.updateCurrentSize",
        [](Db &db, QString *) { return db.updateCurrentSize(9000000001ULL, 7); },
        { s16(Instance), u64(9000000001ULL), u64(7) }, 4426, "Failed to update current size", true },
    { "callback status", "cached_scan.updateCachedCallBackStatus",
        [](Db &db, QString *e) { return db.updateCachedCallbackStatus("d-1", -3, e); }, { s16(Instance), "d-1", -3 },
        4431, "Failed to update cached callback status", false },
    { "sanitized callback status", "cached_scan.updateCachedSanitizedCallBackStatus",
        [](Db &db, QString *e) { return db.updateCachedSanitizedCallbackStatus("d-1", 4, e); },
        { s16(Instance), "d-1", 4 }, 4707, "Failed to update cached sanitized callback status", false },
    { "sanitized callback retry", "cached_scan.updateCachedSanitizedCallBackRetry",
        [](Db &db, QString *e) { return db.updateCachedSanitizedCallbackRetry("d-1", 5, e); },
        { s16(Instance), "d-1", 5 }, 4708, "Failed to update cached sanitized callback retry", false },
    // The reads send no instance id of their own; two of them send the one given.
    { "read request", "cached_scan.getCachedRequest",
        [](Db &db, QString *e) {
            // Starts as null, so the delete below is harmless when the call sets nothing. A
            // request that is returned belongs to the caller.
            ScanRequest *request = nullptr;
            const bool ok = db.getCachedRequest("d-1", &request, e);
            delete request;
            return ok;
        },
        { "d-1" }, 4413, "Failed to get cached request", false },
    { "read results", "cached_scan.getResults",
        [](Db &db, QString *e) {
            QList<ScanResult> results;
            // The instance given, -2, is sent as it is and not replaced by the facade's own id.
            return db.getCachedResults("d-1", &results, -2, e);
        },
        { "d-1", s16(-2) }, 4429, "Failed to get cached results", false },
    { "read size estimate", "cached_scan.getSizeEst",
        [](Db &db, QString *) {
            quint64 estimated = 0;
            quint64 current = 0;
            return db.getEstimatedSize(9000000001ULL, -2, &estimated, &current);
        },
        { u64(9000000001ULL), s16(-2) }, 4424, "Failed to get estimated extraction size", true },
};

class ScanDbCacheTest : public ScanDbFixture
{
protected:
    void SetUp() override
    {
        ScanDbFixture::SetUp();
        // Made anew for each test, after the base fixture is ready; both tests then use this one
        // facade for the whole table.
        db = initialisedDb();
    }

    std::unique_ptr<TestScanDb> db;
};

// What each operation sends, argument by argument with its QVariant type, and how it answers.
TEST_F(ScanDbCacheTest, OperationsSendTheirArguments)
{
    for (const Operation &op : Operations) {
        SCOPED_TRACE(op.name);
        // Calls and records are counted per operation, so both the fake and the recorder start
        // empty in each round.
        fake().reset();
        recorder->clear();
        // A command that succeeds without rows. The reads must answer true here as well, so
        // finding nothing does not count as a failure.
        fake().setRows(op.command, {});
        // A marker: a successful call must not write to the error text, not even to empty it.
        QString error = "untouched";
        const std::optional<bool> ok = op.call(*db, &error);
        if (ok) {
            EXPECT_TRUE(*ok);
        }
        EXPECT_EQ(error, "untouched");
        EXPECT_TRUE(facadeRecords().isEmpty());

        // Takes the calls of all commands, so a count of one also proves that nothing else was
        // sent along.
        const auto calls = fake().calls();
        ASSERT_EQ(calls.size(), 1);
        EXPECT_EQ(calls.first().command, op.command);
        EXPECT_FALSE(calls.first().lowPriority);
        const QVariantList &sent = calls.first().arguments;
        // Ends the test on a different length, since the loop reads both lists at the same index.
        ASSERT_EQ(sent.size(), op.arguments.size());
        for (int i = 0; i < sent.size(); ++i) {
            // Counted from one, so index 4 of the expected list is reported as "argument 5".
            SCOPED_TRACE("argument " + std::to_string(i + 1));
            // The type is compared by name, because variants of different number types can be
            // equal: an int 44 would pass for the 8-bit 44 in the next check.
            EXPECT_EQ(std::string(sent.at(i).typeName()), op.arguments.at(i).typeName());
            EXPECT_EQ(sent.at(i), op.arguments.at(i))
                << sent.at(i).toString().toStdString() << " instead of " << op.arguments.at(i).toString().toStdString();
        }
    }
}

// The same calls with a failing database: each must answer false where it has an answer, log one
// error, and hand the text out unless the row says otherwise.
TEST_F(ScanDbCacheTest, FailuresAreLoggedAndAnswerFalse)
{
    for (const Operation &op : Operations) {
        SCOPED_TRACE(op.name);
        fake().reset();
        recorder->clear();
        // The command name is part of the text, so an error carried over from another command
        // would be noticed.
        const QString failure = QStringLiteral("failed: %1").arg(op.command);
        fake().setFailure(op.command, -1, failure);
        QString error = "untouched";
        const std::optional<bool> ok = op.call(*db, &error);
        if (ok) {
            EXPECT_FALSE(*ok);
        }
        // Operations without an error argument must leave the marker in place; for them the text
        // shows only in the log record.
        EXPECT_EQ(error, op.ownError ? "untouched" : failure);
        // A single call also means that a failed command is not tried again.
        EXPECT_EQ(fake().calls().size(), 1);

        const auto records = facadeRecords();
        // Guards the accesses to first() below, and rules out a second record for the same
        // failure.
        ASSERT_EQ(records.size(), 1);
        EXPECT_EQ(records.first()->msgid, op.msgid);
        EXPECT_EQ(records.first()->level, Log::Error);
        EXPECT_EQ(records.first()->message, op.message);
        // The database's text goes into the parameter and not into the message, which stays the
        // same for any cause.
        EXPECT_EQ(records.first()->params, (Log::LogParams { { "error", failure } }));
    }
}

} // namespace
