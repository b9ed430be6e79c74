/*
 * Drives the scan database facade's read calls against scripted answers of the fake "dbpg" and
 * checks the objects that come back, the commands sent and the records logged. A test scripts rows
 * or a failure for a command, makes the call, then inspects its result together with the fake's
 * recorded calls. The fake, the recorder and the facade live for a whole test, so table loops that
 * count calls or records must clear them between rows, or count over the whole table on purpose.
 * Requests handed out through a pointer parameter belong to the caller, and the tests delete them.
 */
#include "scandbfixture.h"
#include "scanrows.h"

#include <functional>

namespace {

using namespace vek::test;
using vek::core::ScanRequest;
using vek::core::ScanResult;
using Reply = FakeDbpg::Reply;
namespace rows = vek::test::scanrows;

// These come from default-constructed objects, so a changed default in ScanRequest or ScanResult
// moves the expectation with it instead of breaking the tests.
const rows::Fields RequestDefaults = rows::requestFields(ScanRequest());
const rows::Fields ResultDefaults = rows::resultFields(ScanResult());

class ScanDbRequestsTest : public ScanDbFixture
{
protected:
    void SetUp() override
    {
        // The base set-up has to come first: it loads the fake module into the manager that
        // initialisedDb() hands to init().
        ScanDbFixture::SetUp();
        db = initialisedDb();
    }

    // The canned row with one cell replaced.
    static QVariantList rowWith(const rows::Layout &layout, int column, const QVariant &cell)
    {
        // The row is built at full length, so the column must lie inside the layout; operator[]
        // does not grow the list.
        QVariantList row = rows::row(layout);
        row[column] = cell;
        return row;
    }

    // As a member of the derived class it is destroyed before the clock and the manager of the
    // fixture, both of which it was given by pointer.
    std::unique_ptr<TestScanDb> db;
};

// Each layout read whole, cut short and emptied: a column past the row's end reads as an invalid value.
TEST_F(ScanDbRequestsTest, RowsConvertColumnByColumn)
{
    struct Row
    {
        const char *name;
        const rows::Layout &layout;
        // The number of leading cells kept: 7 keeps columns 0 to 6, 0 leaves a row without cells,
        // and -1 stands for the whole row.
        int columns;
    };
    const Row table[] = {
        { "batch whole", rows::batchLayout(), -1 },
        { "batch before its verdict", rows::batchLayout(), 7 },
        { "batch without columns", rows::batchLayout(), 0 },
        { "file whole", rows::fileLayout(), -1 },
        { "file before its scan duration", rows::fileLayout(), 20 },
        { "file before its signer infos", rows::fileLayout(), 50 },
        { "cached whole", rows::cachedRequestLayout(), -1 },
        { "cached before its duration", rows::cachedRequestLayout(), 6 },
        { "cached before its issues", rows::cachedRequestLayout(), 47 },
        { "result whole", rows::resultLayout(), -1 },
        { "result before its result code", rows::resultLayout(), 9 },
    };
    // A count that ran against expectation would succeed with this answer, and the check after the
    // loop would find its call.
    fake().setRows("scan.updateNumberOfDirectChildren", rows::answer({ { 5 } }));
    for (const Row &row : table) {
        SCOPED_TRACE(row.name);
        const QVariantList cells = rows::row(row.layout, row.columns);
        rows::Fields actual;
        rows::Fields expected;
        // Layouts are told apart by address, not by content, so each layout function has to return
        // the same object on every call.
        if (&row.layout == &rows::resultLayout()) {
            fake().setRows("cached_scan.getResults", rows::answer({ cells }));
            QList<ScanResult> results;
            // The call appends to the list, so it starts out empty for each row and must hold
            // exactly the one scripted result afterwards.
            ASSERT_TRUE(db->getCachedResults("d-cached", &results, 2, nullptr));
            ASSERT_EQ(results.size(), 1);
            actual = rows::resultFields(results.first());
            expected = rows::expectedFields(row.layout, ResultDefaults, row.columns);
        } else if (&row.layout == &rows::cachedRequestLayout()) {
            fake().setRows("cached_scan.getCachedRequest", rows::answer({ cells }));
            ScanRequest *request = nullptr;
            ASSERT_TRUE(db->getCachedRequest("d-cached", &request, nullptr));
            ASSERT_NE(request, nullptr);
            actual = rows::requestFields(*request);
            delete request;
            expected = rows::expectedFields(row.layout, RequestDefaults, row.columns);
        } else {
            // Batch and file rows share getRequest(); the source text alone decides which of the
            // two commands is sent, so the script and the source must be chosen together.
            const bool batch = &row.layout == &rows::batchLayout();
            fake().setRows(batch ? "scan.getBatch" : "scan.getFile", rows::answer({ cells }));
            const auto request = db->getRequest(9000000001ULL, batch ? "batch" : "rest", 2);
            ASSERT_NE(request, nullptr);
            actual = rows::requestFields(*request);
            expected = rows::expectedFields(row.layout, RequestDefaults, row.columns);
        }
        // The comparison yields a text that is empty when no field differs.
        EXPECT_EQ(rows::differences(actual, expected), "");
    }
    // A file row cut before column 33 holds extracted_num 0, not -1: no count runs for it.
    EXPECT_TRUE(fake().calls("scan.updateNumberOfDirectChildren").isEmpty());
}

// The same missing cell has two meanings: scan rows turn it into -1, cached rows into 0. A stored
// 0 stays 0 in both, so only in scan rows can "not measured" be told from "took no time".
TEST_F(ScanDbRequestsTest, InvalidDurationsReadAsNotMeasuredOnlyInScanRows)
{
    struct Row
    {
        const char *name;
        QVariant cell;
        QString scanRows; // duration and scan_duration of a file row
        QString cachedRow;
    };
    const Row table[] = {
        { "invalid", QVariant(), "-1", "0" },
        { "null", QVariant::fromValue(nullptr), "-1", "0" },
        { "zero", QVariant::fromValue<qlonglong>(0), "0", "0" },
        { "measured", QVariant::fromValue<qlonglong>(1234), "1234", "1234" },
    };
    for (const Row &row : table) {
        SCOPED_TRACE(row.name);
        // In a file row the two durations sit in columns 6 and 20, in a cached row in 6 and 19.
        // Both get the same cell, so one expected text serves for both fields.
        QVariantList file = rowWith(rows::fileLayout(), 6, row.cell);
        file[20] = row.cell;
        fake().setRows("scan.getFile", rows::answer({ file }));
        const auto request = db->getRequest(1, "rest", 1);
        ASSERT_NE(request, nullptr);
        // Compared as text, a -1 kept in an unsigned field would show up as a huge number and
        // fail.
        EXPECT_EQ(QString::number(request->duration), row.scanRows);
        EXPECT_EQ(QString::number(request->scan_duration), row.scanRows);

        fake().setRows("scan.getBatch", rows::answer({ rowWith(rows::batchLayout(), 6, row.cell) }));
        EXPECT_EQ(QString::number(db->getRequest(1, "batch", 1)->duration), row.scanRows);

        QVariantList cached = rowWith(rows::cachedRequestLayout(), 6, row.cell);
        cached[19] = row.cell;
        fake().setRows("cached_scan.getCachedRequest", rows::answer({ cached }));
        ScanRequest *fromCache = nullptr;
        ASSERT_TRUE(db->getCachedRequest("d", &fromCache, nullptr));
        const std::unique_ptr<ScanRequest> owned(fromCache);
        EXPECT_EQ(QString::number(owned->duration), row.cachedRow);
        EXPECT_EQ(QString::number(owned->scan_duration), row.cachedRow);
    }
}

// A writer that leaves them out leaves a request that is still in progress.
TEST_F(ScanDbRequestsTest, AbsentProgressColumnsOfACachedRowReadAsANewRequests)
{
    struct Row
    {
        const char *name;
        QVariant cell;
        // Expected for both verdict and current_av_verdict.
        quint16 verdicts;
        bool blocked;
    };
    // Only an invalid or null cell falls back to 255 and blocked. A stored 0 is a real value and
    // has to come through as verdict 0 and not blocked.
    const Row table[] = {
        { "invalid", QVariant(), 255, true },
        { "null", QVariant::fromValue(nullptr), 255, true },
        { "zero", 0, 0, false },
    };
    for (const Row &row : table) {
        SCOPED_TRACE(row.name);
        // Columns 7, 8 and 54 feed the three fields checked below; all take the same cell.
        QVariantList cached = rowWith(rows::cachedRequestLayout(), 7, row.cell);
        cached[8] = row.cell;
        cached[54] = row.cell;
        fake().setRows("cached_scan.getCachedRequest", rows::answer({ cached }));
        ScanRequest *fromCache = nullptr;
        ASSERT_TRUE(db->getCachedRequest("d", &fromCache, nullptr));
        const std::unique_ptr<ScanRequest> owned(fromCache);
        EXPECT_EQ(owned->verdict, row.verdicts);
        EXPECT_EQ(owned->current_av_verdict, row.verdicts);
        EXPECT_EQ(owned->blocked, row.blocked);
    }
}

TEST_F(ScanDbRequestsTest, UncountedChildrenAreCountedForFileRowsOnly)
{
    struct Row
    {
        const char *name;
        const char *source;
        bool countFails;
        // Serves twice: as the count the fake answers and as the extracted_num expected
        // afterwards. In the failing row nothing is answered, and the -1 of the request row stays.
        qint64 extracted;
        int counts;
    };
    const Row table[] = {
        { "rest counts", "rest", false, 12, 1 },
        { "rest keeps -1 when the count fails", "rest", true, -1, 1 },
        { "batch never counts", "batch", false, -1, 0 },
    };
    for (const Row &row : table) {
        SCOPED_TRACE(row.name);
        // Drops the scripts and calls of the row before, so a failure set there cannot leak and
        // the calls counted below are this row's own. The log is deliberately not cleared; see the
        // check after the loop.
        fake().reset();
        // A stored -1 marks the children as uncounted. The cell is column 33 in file rows and 16
        // in batch rows; both are scripted, so the source alone decides whether a count follows.
        fake().setRows("scan.getFile", rows::answer({ rowWith(rows::fileLayout(), 33, -1) }));
        fake().setRows("scan.getBatch", rows::answer({ rowWith(rows::batchLayout(), 16, -1) }));
        if (row.countFails)
            fake().setFailure("scan.updateNumberOfDirectChildren", -1, "deadlock detected");
        else
            fake().setRows("scan.updateNumberOfDirectChildren", rows::answer({ { row.extracted } }));

        // A failed count does not fail the read: the request is returned in all three rows.
        const auto request = db->getRequest(42, row.source, 3);
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(request->extracted_num, row.extracted);
        const auto counts = fake().calls("scan.updateNumberOfDirectChildren");
        ASSERT_EQ(counts.size(), row.counts);
        if (row.counts) {
            EXPECT_EQ(counts.first().arguments, QVariantList { QVariant::fromValue<qulonglong>(42) });
        }
    }
    // Covers all rows together: exactly one record means that the failing count logged once and
    // the other two rows did not log this id.
    const auto failed = logged(4450);
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed.first()->level, Log::Error);
    EXPECT_EQ(failed.first()->message, "Failed to update number of direct children");
    EXPECT_EQ(failed.first()->params, (Log::LogParams { { "error", "deadlock detected" } }));
}

// A batched or extracted request is complete only with its parent's data id. If the parent is
// missing, the file row already read is given up and the caller gets null.
TEST_F(ScanDbRequestsTest, SourceSelectsCommandsAndParent)
{
    struct Row
    {
        const char *name;
        QString source;
        std::function<void()> script;
        // In the order sent. An empty list means that the source was refused before any command
        // went out.
        QStringList commands;
        bool found;
        QString parent;
        quint64 loggedId; // 0: nothing logged
    };
    // The canned file row does not hold -1 as its child count, so no counting command appears in
    // the expected lists.
    const auto fileRows = [] { fake().setRows("scan.getFile", rows::answer({ rows::row(rows::fileLayout()) })); };
    // Only a failed command is logged, as 4451 for the request itself and 4452 for its parent. A
    // missing row, a parent row without cells and an unknown source all give null silently.
    // Sources match by exact letter case, so "Rest" and "BATCH" count as unknown.
    const Row table[] = {
        { "rest", "rest", fileRows, { "scan.getFile" }, true, "", 0 },
        { "batched with parent", "batched",
            [&] {
                fileRows();
                fake().setRows("scan.getBatchParentDataId", rows::answer({ { "d-batch" } }));
            },
            { "scan.getFile", "scan.getBatchParentDataId" }, true, "d-batch", 0 },
        { "extracted with parent", "extracted",
            [&] {
                fileRows();
                fake().setRows("scan.getArchiveParentDataId", rows::answer({ { "d-archive" } }));
            },
            { "scan.getFile", "scan.getArchiveParentDataId" }, true, "d-archive", 0 },
        { "batched without a parent row", "batched",
            [&] {
                fileRows();
                fake().setRows("scan.getBatchParentDataId", {});
            },
            { "scan.getFile", "scan.getBatchParentDataId" }, false, "", 0 },
        { "batched with an empty parent row", "batched",
            [&] {
                fileRows();
                fake().setRows("scan.getBatchParentDataId", rows::answer({ {} }));
            },
            { "scan.getFile", "scan.getBatchParentDataId" }, false, "", 0 },
        { "extracted whose parent lookup fails", "extracted",
            [&] {
                fileRows();
                fake().setFailure("scan.getArchiveParentDataId", -1, "parent gone");
            },
            { "scan.getFile", "scan.getArchiveParentDataId" }, false, "", 4452 },
        { "request command fails", "rest", [] { fake().setFailure("scan.getFile", -1, "no table"); },
            { "scan.getFile" }, false, "", 4451 },
        { "no request row", "batch", [] { fake().setRows("scan.getBatch", {}); }, { "scan.getBatch" }, false, "", 0 },
        { "letter case differs", "Rest", fileRows, {}, false, "", 0 },
        { "upper case", "BATCH", fileRows, {}, false, "", 0 },
        { "unknown source", "upload", fileRows, {}, false, "", 0 },
    };
    for (const Row &row : table) {
        SCOPED_TRACE(row.name);
        fake().reset();
        recorder->clear();
        row.script();
        const auto request = db->getRequest(9000000002ULL, row.source, -2);
        EXPECT_EQ(request != nullptr, row.found);
        if (request) {
            EXPECT_EQ(request->parent_data_id, row.parent);
        }

        QStringList commands;
        for (const FakeDbpg::Call &call : fake().calls()) {
            commands.append(call.command);
            // Request and parent lookups take the same two arguments. The id needs more than 32
            // bits: cut to 32 it would arrive as 410065410. The negative instance shows that the
            // sign survives.
            const QVariantList expected { QVariant::fromValue<qulonglong>(9000000002ULL),
                QVariant::fromValue<short>(-2) };
            EXPECT_EQ(call.arguments, expected);
            // Numeric variants of different types compare equal when their values do, so the
            // comparison above would accept an int -2; the type needs its own check.
            EXPECT_EQ(call.arguments.value(1).metaType(), QMetaType::fromType<short>());
            EXPECT_FALSE(call.lowPriority);
        }
        EXPECT_EQ(commands, row.commands);

        ASSERT_TRUE(recorder->settle());
        if (row.loggedId) {
            const auto record = recorder->find(row.loggedId);
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(record->level, Log::Error);
            EXPECT_EQ(record->category, "core.db");
            EXPECT_EQ(RecordingOutput::field(*record, "error"), row.loggedId == 4452 ? "parent gone" : "no table");
        } else {
            // Counts records of every category, not just the facade's.
            EXPECT_EQ(recorder->count(), 0);
        }
    }
}

TEST_F(ScanDbRequestsTest, RequestByDataIdOutcomes)
{
    struct Row
    {
        const char *name;
        std::function<void()> script;
        bool ok;
        // The text is written only when the lookup command itself fails; in the other rows
        // "untouched" has to survive.
        QString error;
        quint64 loggedId; // 0: nothing logged
        int level;
        QString message;
    };
    // Scripts both stages: the lookup row gives request id, source and instance, and the batch row
    // answers the read that follows from them.
    const auto lookup = [](const QVariantList &row) {
        fake().setRows("scan.getRequestIdByDataId", rows::answer({ row }));
        fake().setRows("scan.getBatch", rows::answer({ rows::row(rows::batchLayout()) }));
    };
    const Row table[] = {
        { "found",
            [&] {
                lookup({ 9000000001ULL, "batch", 70000 });
            },
            true, "untouched", 0, 0, "" },
        { "lookup fails", [] { fake().setFailure("scan.getRequestIdByDataId", -1, "server closed"); }, false,
            "server closed", 4237, Log::Error, "Failed to get request by dataid" },
        { "no row", [] { fake().setRows("scan.getRequestIdByDataId", {}); }, false, "untouched", 4445, Log::Debug,
            "No scan result from database" },
        { "row without columns", [&] { lookup({}); }, false, "untouched", 4446, Log::Warning, "No result from row" },
        { "request not readable",
            [&] {
                // With a capital letter the source is unknown to getRequest(), so the lookup
                // succeeds but the read yields null and 4447 is logged.
                lookup({ 9000000001ULL, "Batch", 1 });
            },
            false, "untouched", 4447, Log::Warning, "Failed to parse scan result from database" },
    };
    for (const Row &row : table) {
        SCOPED_TRACE(row.name);
        fake().reset();
        recorder->clear();
        row.script();
        ScanRequest sentinel; // the out-parameter is set to null first
        ScanRequest *request = &sentinel;
        QString error = "untouched";
        EXPECT_EQ(db->getRequestByDataId("d-batch", &request, &error), row.ok);
        // Must hold before the next line: the sentinel lives on the stack, and a unique_ptr owning
        // it would delete it.
        ASSERT_NE(request, &sentinel);
        const std::unique_ptr<ScanRequest> owned(request);
        EXPECT_EQ(request != nullptr, row.ok);
        EXPECT_EQ(error, row.error);
        const auto lookups = fake().calls("scan.getRequestIdByDataId");
        ASSERT_EQ(lookups.size(), 1);
        EXPECT_EQ(lookups.first().arguments, QVariantList { "d-batch" });

        const auto records = facadeRecords();
        if (row.ok) {
            EXPECT_EQ(request->data_id, "d-batch");
            const auto reads = fake().calls("scan.getBatch");
            ASSERT_EQ(reads.size(), 1);
            // The instance is narrowed to 16 bits on its way from the lookup to the read: 70000 -
            // 65536 = 4464.
            EXPECT_EQ(reads.first().arguments,
                (QVariantList { QVariant::fromValue<qulonglong>(9000000001ULL), QVariant::fromValue<short>(4464) }));
            EXPECT_TRUE(records.isEmpty());
            continue;
        }
        ASSERT_EQ(records.size(), 1);
        const auto record = records.first();
        EXPECT_EQ(record->msgid, row.loggedId);
        EXPECT_EQ(record->level, row.level);
        EXPECT_EQ(record->category, "core.db");
        EXPECT_EQ(record->message, row.message);
        const Log::LogParams params
            = row.loggedId == 4237 ? Log::LogParams { { "error", "server closed" } } : Log::LogParams {};
        EXPECT_EQ(record->params, params);
    }
}

// Finding nothing in the cache is a success, not an error: the call returns true, and the null
// request or the unchanged list tells the caller that there was no row.
TEST_F(ScanDbRequestsTest, CachedReadsWithoutRows)
{
    fake().setRows("cached_scan.getCachedRequest", {});
    ScanRequest sentinel;
    ScanRequest *request = &sentinel;
    EXPECT_TRUE(db->getCachedRequest("d-none", &request, nullptr));
    EXPECT_EQ(request, nullptr);

    // Results are appended, never replaced.
    QList<ScanResult> results { ScanResult() };
    results.first().eng_id = "kept";
    fake().setRows("cached_scan.getResults", {});
    EXPECT_TRUE(db->getCachedResults("d-none", &results, 1, nullptr));
    ASSERT_EQ(results.size(), 1);
    const QVariantList second = rows::row(rows::resultLayout());
    // A copy that differs only in column 0, the result id: 77 in the canned row, 78 here. The ids
    // then prove that row order is kept behind the existing entry.
    QVariantList third = second;
    third[0] = QVariant::fromValue<qulonglong>(78);
    fake().setRows("cached_scan.getResults", rows::answer({ second, third }));
    EXPECT_TRUE(db->getCachedResults("d-none", &results, 1, nullptr));
    ASSERT_EQ(results.size(), 3);
    EXPECT_EQ(results.at(0).eng_id, "kept");
    EXPECT_EQ(results.at(1).result_id, 77u);
    EXPECT_EQ(results.at(2).result_id, 78u);
}

TEST_F(ScanDbRequestsTest, EstimatedSizeRows)
{
    struct Row
    {
        const char *name;
        QVariantList answer;
        quint64 estimated;
        quint64 current;
    };
    // A row with at least one cell writes both sizes, and a missing second cell is written as 0
    // rather than left at 98. Without a row, or with a row without cells, neither is touched. The
    // first estimate needs more than 32 bits.
    const Row table[] = {
        { "both sizes", rows::answer({ { QVariant::fromValue<qulonglong>(5000000000ULL), 7 } }), 5000000000ULL, 7 },
        { "estimate only", rows::answer({ { 11 } }), 11, 0 },
        { "row without columns", rows::answer({ {} }), 99, 98 },
        { "no row", {}, 99, 98 },
    };
    for (const Row &row : table) {
        SCOPED_TRACE(row.name);
        fake().setRows("cached_scan.getSizeEst", row.answer);
        // Two different start values, so an untouched output can be told from a written one and
        // the two cannot be mixed up unnoticed.
        quint64 estimated = 99;
        quint64 current = 98;
        EXPECT_TRUE(db->getEstimatedSize(12, 3, &estimated, &current));
        EXPECT_EQ(estimated, row.estimated);
        EXPECT_EQ(current, row.current);
    }
}

} // namespace
