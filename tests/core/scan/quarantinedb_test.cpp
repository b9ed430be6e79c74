/*
 * Checks the quarantine database facade against a fake database whose answers each test scripts.
 * One part drives the in-memory upload queue with merge, mark and finish calls and compares its
 * text form and the log records left behind. The other part looks files up and compares the
 * arguments sent, the record filled and what was logged. The fixture stores the schema version
 * before it initialises the facade, and tests that need another instance id start each row with
 * freshModule. Reading the logs also empties them, so the order of those reads matters.
 */
#include "core/scan/quarantinedbprivate.h"
#include "qstringprinter.h"
#include "scandbfixture.h"

#include <QRegularExpression>

#include <functional>
#include <thread>
#include <vector>

namespace {

using namespace vek::test;
using vek::core::QuarantineDbPrivate;
using vek::core::QuarantinedFile;

// One facade, one fake and one recorder serve a whole test, so a table test has to clear what the
// previous row left, either by emptying the queue or through freshModule.
class QuarantineDbTest : public ScanDbFixture
{
protected:
    void SetUp() override
    {
        // The base fixture goes first, because the fake and the manager used below belong to it.
        ScanDbFixture::SetUp();
        fake().setStoredSchemaVersion("quarantine", QuarantineDbPrivate::QuarantineSchemaVersion);
        db.init(&manager);
    }

    // Forgets the commands' scripts and calls and what was logged so far; the facade starts again as this
    // instance.
    void freshModule(quint32 instanceId = 1)
    {
        // The reset has to come first: the schema version and the setup reply that follow are held
        // by the fake too, and must still be there when setup and init run.
        fake().reset();
        fake().setStoredSchemaVersion("quarantine", QuarantineDbPrivate::QuarantineSchemaVersion);
        // The setup reply carries the instance id, so it is scripted before manager.setup is
        // called. The lookups later send that id as an argument, for example 40000 as -25536.
        fake().setSetupReply(0, { { "rc", 0 }, { "module", "dbpg" }, { "instance_id", instanceId } });
        manager.setup({ { "dbpg", QVariantMap() } });
        db.init(&manager);
        // Called for its side effect: it empties the recorder, so records from setup and init do
        // not turn up in the row's first comparison.
        quarantineLogs();
    }

    QStringList queue() const { return uploadQueueText(db); }

    // "id fields" of what the queue logged since the last call.
    QStringList quarantineLogs()
    {
        // The records are read after the recorder has settled. As an EXPECT, a failure here marks
        // the test as failed but still returns the texts, which helps to see what was logged.
        EXPECT_TRUE(recorder->settle());
        QStringList texts;
        for (const auto &record : recorder->records()) {
            // Records of other categories are left out of the result, yet the clear below drops
            // them as well.
            if (record->category == QLatin1String("core.quarantine"))
                texts.append(QString::number(record->msgid) + " " + RecordingOutput::fieldsText(*record));
        }
        // Without this, a second call would return the same records again, and the rows of a table
        // would see each other's logs.
        recorder->clear();
        return texts;
    }

    // Built with the fixture, before SetUp runs, so it has the clock from the start but gets its
    // manager only through init.
    QuarantineDbPrivate db { &clock };
};

// Replays a short script of queue calls per row, then compares the final queue and the logs of the
// whole script. An entry reads "id:failures:state", so "a:2:waiting" is file a with two failures,
// not being uploaded.
TEST_F(QuarantineDbTest, UploadQueueStates)
{
    struct Step
    {
        // The kind decides which of the fields below is read; the helpers leave the others empty.
        enum Kind { Merge, Mark, Finish, Clear } kind;
        QVariantMap failures; // Merge
        QString fileId; // Mark, Finish
        QString state; // Finish
    };
    const auto merge = [](const QVariantMap &failures) { return Step { Step::Merge, failures, {}, {} }; };
    const auto mark = [](const QString &id) { return Step { Step::Mark, {}, id, {} }; };
    const auto finish = [](const QString &id, const QString &state) { return Step { Step::Finish, {}, id, state }; };
    const Step clear { Step::Clear, {}, {}, {} };

    struct Row
    {
        const char *name;
        QList<Step> steps;
        QStringList queue;
        QStringList logs;
    };
    // The limit is three failures. A merge adds counts to an id already cached, so 1 and then 2
    // make 3 and remove it, while an id not yet cached is inserted even with 3. A finish in any
    // state but the exact text "FINISHED" adds one failure: starting at 0, the first two log 4323
    // and keep the file, the third logs 4322 and removes it. A finish needs no mark before it, as
    // the "TIMEOUT" row shows. Unknown ids change nothing and log 4320 for a finish or 4324 for a
    // mark.
    const Row rows[] = {
        { "merge inserts an uncached id, waiting", { merge({ { "b", 2 }, { "a", 0 } }) },
            { "a:0:waiting", "b:2:waiting" }, {} },
        { "merge inserts an uncached id even at the limit", { merge({ { "a", 3 } }) }, { "a:3:waiting" }, {} },
        { "merge adds to a cached id", { merge({ { "a", 1 } }), merge({ { "a", 1 } }) }, { "a:2:waiting" }, {} },
        { "merge reaching the limit removes a cached id", { merge({ { "a", 1 } }), merge({ { "a", 2 } }) }, {}, {} },
        { "empty merge", { merge({ { "a", 1 } }), merge({}) }, { "a:1:waiting" }, {} },
        { "mark uploading", { merge({ { "a", 0 }, { "b", 0 } }), mark("a") }, { "a:0:uploading", "b:0:waiting" }, {} },
        { "FINISHED removes at once", { merge({ { "a", 2 } }), mark("a"), finish("a", "FINISHED") }, {},
            { "4321 fileId=a" } },
        { "another state waits again", { merge({ { "a", 0 } }), mark("a"), finish("a", "FAILED") }, { "a:1:waiting" },
            { "4323 fileId=a" } },
        { "state is case-sensitive", { merge({ { "a", 0 } }), mark("a"), finish("a", "finished") }, { "a:1:waiting" },
            { "4323 fileId=a" } },
        { "third failure removes",
            { merge({ { "a", 0 } }), mark("a"), finish("a", "FAILED"), mark("a"), finish("a", "FAILED"), mark("a"),
                finish("a", "FAILED") },
            {}, { "4323 fileId=a", "4323 fileId=a", "4322 fileId=a" } },
        { "failure after a merged count reaching the limit", { merge({ { "a", 2 } }), finish("a", "TIMEOUT") }, {},
            { "4322 fileId=a" } },
        { "clear", { merge({ { "a", 0 }, { "b", 1 } }), mark("a"), clear }, {}, {} },
        { "finish of an uncached id", { merge({ { "a", 0 } }), finish("b", "FINISHED") }, { "a:0:waiting" },
            { "4320 fileId=b" } },
        { "mark of an uncached id", { merge({ { "a", 0 }, { "c", 1 } }), mark("b") }, { "a:0:waiting", "c:1:waiting" },
            { "4324 fileId=b|cache=QList(\"a\", \"c\")" } },
        { "mark with an empty cache", { mark("b") }, {}, { "4324 fileId=b|cache=QList()" } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one facade, so the queue is emptied first and any records up to this
        // point are thrown away.
        db.clearUploadCache();
        quarantineLogs();
        for (const Step &step : row.steps) {
            switch (step.kind) {
            case Step::Merge:
                db.mergeFailedUploads(step.failures);
                break;
            case Step::Mark:
                db.markUploading(step.fileId);
                break;
            case Step::Finish:
                db.finishUpload(step.fileId, step.state);
                break;
            case Step::Clear:
                db.clearUploadCache();
                break;
            }
        }
        // Only the state after the last step is compared; steps in between show through their log
        // records.
        EXPECT_EQ(queue(), row.queue);
        EXPECT_EQ(quarantineLogs(), row.logs);
    }
}

// The pending ids are appended, so "earlier" stays in front. File b is left out because it is
// uploading, while a remains although it already has two failures.
TEST_F(QuarantineDbTest, PendingIdsLeaveOutUploadingInFileIdOrder)
{
    db.mergeFailedUploads({ { "c", 0 }, { "a", 2 }, { "b", 1 }, { "d", 0 } });
    db.markUploading("b");
    QStringList ids { "earlier" };
    db.pendingUploadIds(ids);
    EXPECT_EQ(ids, (QStringList { "earlier", "a", "c", "d" }));
}

// The switch is off after init, and it must follow a change in both directions.
TEST_F(QuarantineDbTest, CloudUploadSwitch)
{
    EXPECT_FALSE(db.isCloudUploadEnabled());
    db.setCloudUploadEnabled(true);
    EXPECT_TRUE(db.isCloudUploadEnabled());
    db.setCloudUploadEnabled(false);
    EXPECT_FALSE(db.isCloudUploadEnabled());
}

// Eight threads report on the same files at once: each file takes exactly two failures that keep it and one
// that removes it, and every later report finds it gone.
TEST_F(QuarantineDbTest, ConcurrentReportsLeaveAConsistentQueue)
{
    // With 40 files and 8 threads there are 320 finish reports in all, 8 for each file; the three
    // counts at the end must add up to that number.
    constexpr int Files = 40;
    constexpr int Threads = 8;
    QVariantMap failures;
    for (int i = 0; i < Files; ++i)
        failures.insert(QString::number(i), 0);
    // The files start with zero failures and are all queued before the first thread runs, so it
    // takes three reports to remove each one.
    db.mergeFailedUploads(failures);

    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([this] {
            for (int i = 0; i < Files; ++i) {
                // This mark may come before or after another thread's report removes the file, so
                // the number of 4324 records varies between runs and is not compared.
                db.markUploading(QString::number(i));
                db.finishUpload(QString::number(i), "FAILED");
            }
        });
    }
    // All threads must be joined before the queue is read, and destroying a thread that is still
    // joinable would end the program.
    for (std::thread &thread : threads)
        thread.join();

    EXPECT_EQ(queue(), QStringList());
    EXPECT_TRUE(recorder->settle());
    // Two keeping failures per file give 80 records, one removal per file gives 40, and the other
    // five of the eight reports per file give 200.
    EXPECT_EQ(recorder->recordsWithId(4323).size(), 2 * Files);
    EXPECT_EQ(recorder->recordsWithId(4322).size(), Files);
    EXPECT_EQ(recorder->recordsWithId(4320).size(), (Threads - 3) * Files);
}

// The ten digits replace the first ten letters, leaving 54 times "a" and a length of 64. The
// letters matter to the upper-case row further down, since digits alone would not change.
const QString Sha256 = QString(64, QLatin1Char('a')).replace(0, 10, "0123456789");

// A row of the given column count: columns 0 to 13 as the quarantine database answers them.
QVariantList fileRow(int columns, const QString &requestIds = "r1,,r2", const QString &sha = Sha256)
{
    // The values differ from column to column, so a mix-up of two columns shows. Column 5 holds 2,
    // which must read as true, and column 7 needs more than 32 bits.
    const QVariantList all { "f1", "t1", "t2", "t3", "t4", 2, sha, Q_INT64_C(1234567890123), "t8", 7, 9, requestIds,
        "t12", 13 };
    // Cuts from the end: 12 columns stop after the request ids, 13 add "t12", and 14 add the
    // number 13.
    return all.mid(0, columns);
}

// Result rows; a braced list of one row would be taken for the row itself.
QVariantList rowsOf(std::initializer_list<QVariantList> rows)
{
    QVariantList list;
    for (const QVariantList &row : rows)
        list.append(QVariant(row));
    return list;
}

// Every field of the record as "name=value", in record order.
QStringList fields(const QuarantinedFile &file)
{
    return { "fileId=" + file.fileId, "1=" + file.column1, "2=" + file.column2, "3=" + file.column3,
        "4=" + file.column4, QString("flag=") + (file.flag ? "true" : "false"),
        "number=" + QString::number(file.number), "sha256=" + file.sha256, "8=" + file.column8,
        "10=" + QString::number(file.column10), "9=" + QString::number(file.column9), "list=" + file.list.join(','),
        "cloudRequestIds=" + file.cloudRequestIds.join(','), "12=" + file.column12,
        "13=" + QString::number(file.column13), QString("hasSha256Id=") + (file.hasSha256Id ? "true" : "false") };
}

// All fields start empty, false or zero except column10, which starts at 65535.
TEST_F(QuarantineDbTest, NewRecordDefaults)
{
    EXPECT_EQ(fields(QuarantinedFile()),
        (QStringList { "fileId=", "1=", "2=", "3=", "4=", "flag=false", "number=0", "sha256=", "8=", "10=65535", "9=0",
            "list=", "cloudRequestIds=", "12=", "13=0", "hasSha256Id=false" }));
}

// Rows may have 12, 13 or 14 columns, and a field whose column is absent keeps its default. The
// empty piece in "r1,,r2" is skipped. In the last case ",r1", "r3", "" and "r4" gather to
// r1,r3,r4, and the shorter fourth row does not undo the values of columns 12 and 13.
TEST_F(QuarantineDbTest, RowConversion)
{
    const QStringList common { "fileId=f1", "1=t1", "2=t2", "3=t3", "4=t4", "flag=true", "number=1234567890123",
        "sha256=" + Sha256, "8=t8", "10=9", "9=7", "list=" };
    struct Row
    {
        const char *name;
        QVariantList rows;
        QStringList tail; // the fields after `common`
    };
    const Row rows[] = {
        { "12 columns", rowsOf({ fileRow(12) }), { "cloudRequestIds=r1,r2", "12=", "13=0", "hasSha256Id=true" } },
        { "13 columns", rowsOf({ fileRow(13) }), { "cloudRequestIds=r1,r2", "12=t12", "13=0", "hasSha256Id=true" } },
        { "14 columns", rowsOf({ fileRow(14) }), { "cloudRequestIds=r1,r2", "12=t12", "13=13", "hasSha256Id=true" } },
        { "further rows add their request id",
            rowsOf({ fileRow(14, ",r1"), fileRow(14, "r3"), fileRow(14, ""), fileRow(12, "r4") }),
            { "cloudRequestIds=r1,r3,r4", "12=t12", "13=13", "hasSha256Id=true" } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fake().setRows("quarantine.getQuarantinedFileByFileId", row.rows);
        // A new record for each case, so that request ids or flags from the case before cannot
        // leak into the comparison.
        QuarantinedFile file;
        EXPECT_TRUE(db.getQuarantinedFileByFileId("f1", &file, false));
        EXPECT_EQ(fields(file), common + row.tail);
    }
}

// The flag is set for exactly 64 lower-case hexadecimal digits. The line break row matters because
// a pattern ending in "$" would also match just before a final line break.
TEST_F(QuarantineDbTest, Sha256Id)
{
    struct Row
    {
        const char *name;
        QString sha;
        bool expected;
    };
    const Row rows[] = {
        { "64 lower-case digits", Sha256, true },
        { "upper-case digits", Sha256.toUpper(), false },
        { "63 digits", Sha256.left(63), false },
        { "65 digits", Sha256 + "a", false },
        { "trailing line break", Sha256 + "\n", false },
        { "not hexadecimal", Sha256.left(63) + "g", false },
        { "empty", "", false },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fake().setRows("quarantine.getQuarantinedFileByFileId", rowsOf({ fileRow(12, "", row.sha) }));
        QuarantinedFile file;
        // An ASSERT, because the flag says nothing when the lookup fails; it ends the whole test
        // and not just this row.
        ASSERT_TRUE(db.getQuarantinedFileByFileId("f1", &file, false));
        EXPECT_EQ(file.hasSha256Id, row.expected);
    }
}

TEST_F(QuarantineDbTest, FileLookupArgumentsAndOutcomes)
{
    QuarantinedFile untouched;
    // A marker value: if a failed lookup wrote to the record or reset it, the comparison at the
    // end of the loop would notice.
    untouched.column1 = "kept";
    struct Row
    {
        const char *name;
        std::function<void()> script;
        bool withRecord;
        bool anyInstance;
        bool found;
        QVariantList arguments;
        QStringList logs;
        quint32 instance = 1;
    };
    // The first argument is the instance id, or 0 when any instance will do. It goes out as a
    // signed 16-bit number, so 40000 becomes 40000 - 65536 = -25536. A null record still answers
    // whether the file exists. A failed command logs 1144 and an empty answer logs 1145, and both
    // return false.
    const Row rows[] = {
        { "found, own instance",
            [] { fake().setRows("quarantine.getQuarantinedFileByFileId", rowsOf({ fileRow(12) })); }, true, false, true,
            { 1, "f1" }, {} },
        { "found, any instance",
            [] { fake().setRows("quarantine.getQuarantinedFileByFileId", rowsOf({ fileRow(12) })); }, true, true, true,
            { 0, "f1" }, {} },
        { "found, no record", [] { fake().setRows("quarantine.getQuarantinedFileByFileId", rowsOf({ fileRow(12) })); },
            false, false, true, { 1, "f1" }, {} },
        { "command fails", [] { fake().setFailure("quarantine.getQuarantinedFileByFileId", -1, "connection lost"); },
            true, false, false, { 1, "f1" }, { "1144 fileId=f1|error=connection lost" } },
        { "no row", [] { fake().setRows("quarantine.getQuarantinedFileByFileId", {}); }, true, false, false,
            { 1, "f1" }, { "1145 fileId=f1|result=false|quarantinedFile=" } },
        { "instance past 32767, sent as signed 16 bits",
            [] { fake().setRows("quarantine.getQuarantinedFileByFileId", rowsOf({ fileRow(12) })); }, true, false, true,
            { QVariant::fromValue<short>(-25536), "f1" }, {}, 40000 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        freshModule(row.instance);
        // Runs after freshModule, whose reset would otherwise wipe the scripted answer.
        row.script();
        QuarantinedFile file = untouched;
        EXPECT_EQ(db.getQuarantinedFileByFileId("f1", row.withRecord ? &file : nullptr, row.anyInstance), row.found);
        const auto calls = fake().calls("quarantine.getQuarantinedFileByFileId");
        // Guards the calls to first() below, which need a list that is not empty.
        ASSERT_EQ(calls.size(), 1);
        EXPECT_EQ(calls.first().arguments, row.arguments);
        // Comparing variants converts between number types, so an int 1 equals a short 1 above;
        // the type has to be checked separately.
        EXPECT_EQ(calls.first().arguments.first().typeId(), QMetaType::Short);
        // The record pointer's text differs per run: only its presence is compared.
        QStringList logs = quarantineLogs();
        for (QString &log : logs)
            log.replace(QRegularExpression("quarantinedFile=.*$"), "quarantinedFile=");
        EXPECT_EQ(logs, row.logs);
        if (row.withRecord && row.found)
            EXPECT_EQ(file.fileId, "f1");
        else
            EXPECT_EQ(fields(file), fields(untouched));
    }
}

// The ids are appended in the order of the answer, f2 before f1, behind what the list already
// held. A failure logs 4325 and leaves the list alone, and 4326 with the rows received follows in
// that case too, with an empty list.
TEST_F(QuarantineDbTest, NotAnalyzedFileIds)
{
    struct Row
    {
        const char *name;
        std::function<void()> script;
        QStringList ids;
        QStringList logs;
        quint32 instance = 1;
        short instanceSent = 1;
    };
    const Row rows[] = {
        { "answering",
            [] {
                fake().setRows("quarantine.getNotAnalyzedFileIds", rowsOf({ { "f2" }, { "f1" } }));
            },
            { "earlier", "f2", "f1" },
            { "4326 results=QList(QVariant(QVariantList, QList(QVariant(QString, \"f2\"))), "
              "QVariant(QVariantList, QList(QVariant(QString, \"f1\"))))" } },
        { "failing", [] { fake().setFailure("quarantine.getNotAnalyzedFileIds", -1, "connection lost"); },
            { "earlier" }, { "4325 reason=connection lost", "4326 results=QList()" } },
        { "instance past 32767, sent as signed 16 bits", [] { fake().setRows("quarantine.getNotAnalyzedFileIds", {}); },
            { "earlier" }, { "4326 results=QList()" }, 40000, -25536 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        freshModule(row.instance);
        row.script();
        QStringList ids { "earlier" };
        db.getNotAnalyzedFileIds(ids);
        EXPECT_EQ(ids, row.ids);
        const QStringList logs = quarantineLogs();
        EXPECT_EQ(logs, row.logs) << logs.join("\n").toStdString();
        const auto calls = fake().calls("quarantine.getNotAnalyzedFileIds");
        ASSERT_EQ(calls.size(), 1);
        // The id is expected as the signed 16-bit value, so the row with instance 40000 names
        // -25536 separately.
        EXPECT_EQ(calls.first().arguments, QVariantList { QVariant::fromValue(row.instanceSent) });
        EXPECT_EQ(calls.first().arguments.first().typeId(), QMetaType::Short);
    }
}

} // namespace
