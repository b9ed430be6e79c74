#include "common/base/exception.h"
#include "common/log/log.h"
#include "common/rest/updateurlvalidator.h"
#include "common/rest/updatevalidator.h"
#include "fakes/recordingoutput.h"
#include "tempdir.h"
#include "validatortable.h"

#include <QDir>
#include <QFile>

namespace {

using vek::rest::UpdateUrlValidator;
using vek::rest::UpdateValidator;
using vek::test::RecordingOutput;
using vek::test::TempDir;
using vek::test::ValidatorRow;

class UpdateValidatorTest : public ::testing::Test
{
protected:
    void SetUp() override { recorder = RecordingOutput::install(Log::Dump); }
    void TearDown() override { Log::Logger::instance()->removeAllOutputs(); }

    // "id path" of every record, in order.
    QStringList logs()
    {
        EXPECT_TRUE(recorder->settle());
        QStringList lines;
        for (const auto &record : recorder->records()) {
            EXPECT_EQ(record->category, "common.update");
            EXPECT_EQ(record->level, Log::Debug);
            lines.append(QString::number(record->msgid) + " " + RecordingOutput::field(*record, "path"));
        }
        recorder->clear();
        return lines;
    }

    TempDir tmp;
    RecordingOutput *recorder = nullptr;
};

QVariantMap update(std::initializer_list<std::pair<QString, QVariant>> changes, const QStringList &removed = {})
{
    QVariantMap value { { "autoupdateperiod", 6 }, { "source", "internet" }, { "pickupfolder", "" },
        { "deleteafterimport", false }, { "disabledupdate", QVariantList() } };
    for (const auto &change : changes)
        value.insert(change.first, change.second);
    for (const QString &key : removed)
        value.remove(key);
    return value;
}

QVariantMap period(const QVariant &from, const QVariant &to)
{
    QVariantMap map;
    if (from.isValid())
        map.insert("from", from);
    if (to.isValid())
        map.insert("to", to);
    return map;
}

TEST_F(UpdateValidatorTest, Answers)
{
    UpdateValidator validator;
    vek::test::checkRows(validator,
        {
            { "valid", update({}), "" },
            { "negative period", update({ { "autoupdateperiod", -5 } }), "" },
            { "no period", update({}, { "autoupdateperiod" }), "Missing key: autoupdateperiod" },
            { "period text", update({ { "autoupdateperiod", "six" } }), "Invalid value: autoupdateperiod" },
            { "source folder", update({ { "source", "folder" } }), "" },
            { "source capitalised", update({ { "source", "Internet" } }), "Invalid value: source" },
            { "no source", update({}, { "source" }), "Missing key: source" },
            { "no pick-up folder", update({}, { "pickupfolder" }), "Missing key: pickupfolder" },
            { "relative pick-up folder", update({ { "pickupfolder", "updates" } }), "Invalid value: pickupfolder" },
            { "no delete flag", update({}, { "deleteafterimport" }), "Missing key: deleteafterimport" },
            { "delete flag a number", update({ { "deleteafterimport", 1 } }), "Invalid value: deleteafterimport" },
            { "delete flag a text", update({ { "deleteafterimport", "true" } }), "Invalid value: deleteafterimport" },
            { "no periods", update({}, { "disabledupdate" }), "Missing key: disabledupdate" },
            { "periods a map", update({ { "disabledupdate", QVariantMap() } }), "Invalid value: disabledupdate" },
            { "period of one hour", update({ { "disabledupdate", QVariantList { period(5, 5) } } }), "" },
            { "period backwards", update({ { "disabledupdate", QVariantList { period(6, 5) } } }),
                "Invalid value: disabledupdate" },
            { "period a number", update({ { "disabledupdate", QVariantList { 5 } } }),
                "Invalid value: disabledupdate" },
            { "empty period", update({ { "disabledupdate", QVariantList { QVariantMap() } } }), "" },
            { "only to", update({ { "disabledupdate", QVariantList { period({}, 3) } } }), "" },
            { "only from", update({ { "disabledupdate", QVariantList { period(3, {}) } } }),
                "Invalid value: disabledupdate" },
            { "from a word", update({ { "disabledupdate", QVariantList { period("x", 3) } } }),
                "Invalid value: disabledupdate" },
            { "skip dependency flag", update({ { "skipenginedependency", true } }), "" },
            { "skip dependency text", update({ { "skipenginedependency", "true" } }),
                "Invalid value: skipenginedependency" },
        });
}

TEST_F(UpdateValidatorTest, PickupFolder)
{
    const QString missing = tmp.filePath("a/b/pickup");
    const QString file = tmp.writeFile("plain", "x");
    const QString folder = tmp.mkdir("folder");
    const QString readOnly = QStringLiteral("/proc/self"); // not writable, even for root
    const QString uncreatable = QStringLiteral("/proc/self/pickup");

    struct Row
    {
        const char *name;
        QString path;
        bool result;
        QStringList logs;
    };
    const Row rows[] = {
        { "empty", "", true, { "1071 " } },
        { "relative", "pickup", false, { "1072 pickup" } },
        { "missing, created", missing, true, { "1073 " + missing } },
        { "then present and writable", missing, true, { "1076 " + missing, "1078 " + missing } },
        { "a file", file, false, { "1075 " + file } },
        { "writable", folder, true, { "1076 " + folder, "1078 " + folder } },
        { "not writable", readOnly, false, { "1076 " + readOnly, "1077 " + readOnly } },
        { "cannot be created", uncreatable, false, { "1073 " + uncreatable, "1074 " + uncreatable } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(UpdateValidator::checkPickupFolder(row.path), row.result);
        EXPECT_EQ(logs(), row.logs);
    }
    EXPECT_TRUE(QFileInfo(missing).isDir());
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

TEST_F(UpdateValidatorTest, PickupProbeLeavesExistingFilesAlone)
{
    const QString folder = tmp.mkdir("pickup");
    tmp.writeFile("pickup/testfile", "an update someone dropped here");
    EXPECT_TRUE(UpdateValidator::checkPickupFolder(folder));
    EXPECT_EQ(tmp.readFile("pickup/testfile"), "an update someone dropped here");
    EXPECT_EQ(
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList { "testfile" });
}

TEST_F(UpdateValidatorTest, UpdateAddress)
{
    const QString badSource = "Missing / invalid format update source info";
    struct Row
    {
        const char *name;
        QVariantMap value;
        QString message; // empty: valid
        quint64 logId;
    };
    const Row rows[] = {
        { "valid", { { "updateurl", "https://updates.example" }, { "updatemode", "online" } }, "", 0 },
        { "no mode", { { "updateurl", "ftp://host/path" } }, "", 0 },
        { "offline", { { "updateurl", "ftp://host/path" }, { "updatemode", "offline" } }, "", 0 },
        { "no address", { { "updatemode", "online" } }, badSource, 3584 },
        { "empty address", { { "updateurl", "" } }, badSource, 3585 },
        { "two-letter scheme", { { "updateurl", "ab://host" } }, badSource, 3585 },
        { "blank inside", { { "updateurl", "https://host /x" } }, badSource, 3585 },
        { "mode capitalised", { { "updateurl", "https://host" }, { "updatemode", "Online" } },
            "Invalid update mode info", 3586 },
    };
    UpdateUrlValidator validator;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        try {
            EXPECT_EQ(validator.validate(row.value), QString());
            EXPECT_TRUE(row.message.isEmpty());
        } catch (const vek::RestException &e) {
            EXPECT_EQ(e.statusCode(), 400);
            EXPECT_EQ(e.replyMessage(), row.message);
        }
        EXPECT_EQ(logs(), row.logId ? QStringList { QString::number(row.logId) + " " } : QStringList());
    }
}

} // namespace
