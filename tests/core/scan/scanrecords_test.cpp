/*
 * Checks the scan records as values: what a new request and result hold, how sets of result codes
 * go to and from JSON, which names and ranks the codes have, and which type names Qt resolves to
 * the record types. The last test sends records through queued signals, from an emitter on the
 * test's thread to a receiver that lives on another, and compares them field by field once three
 * slots have run. registerScanMetaTypes() runs before the name lookups and before the string-based
 * connections, as both find types by name.
 */
#include "common/base/sanitizerannotations.h"
#include "core/scan/scanmetatypes.h"
#include "core/scan/scanrequest.h"
#include "core/scan/scanresult.h"
#include "core/scan/scanresultcodes.h"
#include "scanrows.h"
#include "waituntil.h"

#include <QThread>

#include <gtest/gtest.h>

#include <atomic>

namespace vek::core {

// Declares the records in the short forms that the scan services' signals and slots use.
class ScanRecordEmitter : public QObject
{
    Q_OBJECT

Q_SIGNALS:
    // moc keeps parameter types as they are spelled here, and SIGNAL() strings are matched against
    // that text. With vek::core::ScanRequest written here, the connect calls below would not find
    // the signal.
    void request_signal(ScanRequest request);
    void results_signal(QList<ScanResult> results);
    void finishScanRequest_signal(ScanVerdict verdict, bool vulnerable, bool sanitized);
};

class ScanRecordReceiver : public QObject
{
    Q_OBJECT

public:
    // Goes up once per finished slot. The plain members are written before it rises, so a thread
    // that has seen 3 can read them.
    std::atomic<int> received { 0 };
    QThread *thread = nullptr;
    ScanRequest request;
    QList<ScanResult> results;
    ScanVerdict verdict {};

public Q_SLOTS:
    void request_slot(ScanRequest in_request)
    {
        // Uses the same address as the SanitizerCallerHop in the sending test, and comes before
        // the slot copies the record.
        sanitizerAcquire(this);
        request = in_request;
        note();
    }
    void results_slot(QList<ScanResult> in_results)
    {
        sanitizerAcquire(this);
        results = in_results;
        note();
    }
    void finishScanRequest_slot(ScanVerdict in_verdict, bool, bool)
    {
        sanitizerAcquire(this);
        verdict = in_verdict;
        note();
    }

private:
    void note()
    {
        // Must stay ahead of the increment: the waiting test may read this member as soon as the
        // count reaches 3.
        thread = QThread::currentThread();
        ++received;
    }
};

} // namespace vek::core

namespace {

using namespace vek::core;
namespace rows = vek::test::scanrows;

TEST(ScanRecords, DefaultsThatAreNotZero)
{
    const rows::Fields request = rows::requestFields(ScanRequest());
    // The "{}" entries are listed although "{}" also counts as zero below: here the text must be
    // exactly "{}", so an empty string in one of these fields fails.
    const rows::Fields nonZero {
        { "verdict", "255" },
        { "current_av_verdict", "255" },
        { "blocked", "true" },
        { "open", "true" },
        { "not_supported_sanitization", "true" },
        { "hash_time", "-1" },
        { "duration", "-1" },
        { "scan_duration", "-1" },
        { "filetype_details", "{}" },
        { "extraction_details", "{}" },
        { "vulnerability_details", "{}" },
        { "sanitized_details", "{}" },
        { "dlp_details", "{}" },
        { "yara_details", "{}" },
        { "metadata", "{}" },
        { "cloud_details", "{}" },
    };
    // Pins the number of entries in requestFields(), so adding a field there needs a new count
    // here, and an entry above if its default is not a zero.
    EXPECT_EQ(request.size(), 75);
    const QStringList zero { "", "0", "false", "[]", "{}" };
    for (auto it = request.cbegin(); it != request.cend(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        if (nonZero.contains(it.key()))
            EXPECT_EQ(it.value(), nonZero.value(it.key()));
        else
            EXPECT_TRUE(zero.contains(it.value())) << it.value().toStdString();
    }

    const rows::Fields result = rows::resultFields(ScanResult());
    EXPECT_EQ(result.value("scan_result_i"), "255");
    EXPECT_EQ(result.value("location"), "local");
}

TEST(ScanRecords, ResultCodeSetsAndTheirJson)
{
    struct Row
    {
        const char *name;
        QString json;
        QSet<quint16> codes;
    };
    // Text that is not a JSON array gives an empty set, not an error. A code beyond 16 bits wraps:
    // 70000 - 65536 = 4464.
    const Row fromJson[] = {
        { "array", "[1,19,1014]", { 1, 19, 1014 } },
        { "empty text", "", {} },
        { "empty array", "[]", {} },
        { "an object", R"({"a":1})", {} },
        { "not JSON", "1,19", {} },
        { "cut to 16 bits", "[70000]", { 4464 } },
    };
    for (const Row &row : fromJson) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(resultCodeSetFromJson(row.json), row.codes);
    }

    EXPECT_EQ(resultCodeSetToJson({ 7 }), "[7]");
    EXPECT_EQ(resultCodeSetToJson({}), "[]");
    const QSet<quint16> codes { 0, 255, 1001, 1014 };
    // Compared as sets after a round trip, because a QSet has no fixed order and the JSON text of
    // several codes could vary.
    EXPECT_EQ(resultCodeSetFromJson(resultCodeSetToJson(codes)), codes);
}

TEST(ScanRecords, NamesAndRanksOfCodes)
{
    struct Row
    {
        const char *name;
        quint16 code;
        QString resultName; // empty: none
        int rank; // 0: none
    };
    const Row table[] = {
        { "in progress", 255, "In Progress", 255 },
        { "overall failed", 1001, "", 11 },
        { "overall not scanned", 1006, "", 12 },
        { "cancelled ranks first", 19, "Cancelled", 1 },
        { "no name and no rank", 4, "", 0 },
        { "has vulnerability shares 255", 1002, "Has Vulnerability", 255 },
    };
    for (const Row &row : table) {
        SCOPED_TRACE(row.name);
        // The map goes from name to code, so key() searches it backwards and gives an empty string
        // for a code without a name. Code 1001 has a rank but no name.
        EXPECT_EQ(scanResultCodes().key(row.code), row.resultName);
        EXPECT_EQ(scanResultRank().value(row.code, 0), row.rank);
    }
    // The sizes catch entries added or removed outside the rows above.
    EXPECT_EQ(scanResultCodes().size(), 35);
    EXPECT_EQ(scanResultRank().size(), 30);
    EXPECT_EQ(resultCodeSubset(), (QSet<quint16> { 0, 7, 18, 21, 23, 1014 }));
}

TEST(ScanRecords, MetaTypesAnswerToTheirNames)
{
    // QMetaType::fromName() finds the aliases only once they are registered; an unknown name gives
    // an invalid type, which equals none of those expected.
    registerScanMetaTypes();
    const struct
    {
        const char *name;
        QMetaType type;
    } names[] = {
        { "vek::core::ScanRequest", QMetaType::fromType<ScanRequest>() },
        { "ScanRequest", QMetaType::fromType<ScanRequest>() },
        { "QList<vek::core::ScanResult>", QMetaType::fromType<QList<ScanResult>>() },
        { "QVector<vek::core::ScanResult>", QMetaType::fromType<QList<ScanResult>>() },
        { "QVector<ScanResult>", QMetaType::fromType<QList<ScanResult>>() },
        { "vek::Verdict", QMetaType::fromType<vek::Verdict>() },
        { "vek::core::ScanVerdict", QMetaType::fromType<vek::Verdict>() },
        { "ScanVerdict", QMetaType::fromType<vek::Verdict>() },
    };
    for (const auto &entry : names) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(QMetaType::fromName(entry.name), entry.type);
    }
}

// Connected by name, as code that names the short forms does; the records arrive whole on the other thread.
TEST(ScanRecords, RecordsCrossThreadsInQueuedSignals)
{
    registerScanMetaTypes();
    QThread thread;
    ScanRecordEmitter emitter;
    ScanRecordReceiver receiver;
    // A queued slot runs in the thread its receiver belongs to, so this move is what makes the
    // calls cross threads.
    receiver.moveToThread(&thread);
    thread.start();
    // String-based connections are resolved at run time and a mismatch only returns false, hence
    // the assertions.
    ASSERT_TRUE(QObject::connect(&emitter, SIGNAL(request_signal(ScanRequest)), &receiver,
        SLOT(request_slot(ScanRequest)), Qt::QueuedConnection));
    ASSERT_TRUE(QObject::connect(&emitter, SIGNAL(results_signal(QList<ScanResult>)), &receiver,
        SLOT(results_slot(QList<ScanResult>)), Qt::QueuedConnection));
    ASSERT_TRUE(QObject::connect(&emitter, SIGNAL(finishScanRequest_signal(ScanVerdict, bool, bool)), &receiver,
        SLOT(finishScanRequest_slot(ScanVerdict, bool, bool)), Qt::QueuedConnection));

    ScanRequest request;
    request.data_id = "d-1";
    request.verdict = 1001;
    request.allowed_results = { 0, 1014 };
    request.engine_stat = { { "av", 3 } };
    ScanResult result;
    result.eng_id = "eng";
    result.scan_result_i = 1006;
    {
        // Qt hands the copies of the records over under a lock of its own, out of ThreadSanitizer's sight.
        const vek::SanitizerCallerHop hop(&receiver);
        emit emitter.request_signal(request);
        emit emitter.results_signal({ result, ScanResult() });
        emit emitter.finishScanRequest_signal(static_cast<ScanVerdict>(1001), true, false);
    }

    const bool arrived = vek::test::waitUntil([&] { return receiver.received == 3; });
    // The thread is stopped before the assertion, which returns from the test on failure:
    // destroying a QThread that still runs aborts the program.
    thread.quit();
    thread.wait();
    ASSERT_TRUE(arrived);
    EXPECT_EQ(receiver.thread, &thread);
    EXPECT_EQ(rows::differences(rows::requestFields(receiver.request), rows::requestFields(request)), "");
    ASSERT_EQ(receiver.results.size(), 2);
    EXPECT_EQ(rows::differences(rows::resultFields(receiver.results.at(0)), rows::resultFields(result)), "");
    EXPECT_EQ(receiver.verdict, 1001);
}

} // namespace

#include "scanrecords_test.moc"
