#include "common/log/loglevel.h"
#include "common/log/logrecordpool.h"

#include <gtest/gtest.h>

namespace {

Log::log_info_ptr makeRecord(const QString &text, quint64 msgid)
{
    return Log::makeLogRecord(Log::Info, msgid, QString(text), QString(text),
        Log::LogParams { { QStringLiteral("key"), text }, { text, QStringLiteral("value") } }, 1000 + qint64(msgid));
}

// A record's slot is handed out again as soon as the record is released; what a reader copied out of
// the record must not change with it, and the record must carry exactly what the caller gave.
TEST(LogRecordPoolTest, TextsCopiedOutOfARecordSurviveTheReuseOfItsSlot)
{
    const struct
    {
        const char *name;
        QString text;
    } rows[] = {
        { "short", QStringLiteral("first text") },
        { "empty", QStringLiteral("") },
        { "null", QString() },
        { "longer than a slot keeps", QString(5000, QLatin1Char('x')) },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Log::log_info_ptr record = makeRecord(row.text, 1);
        EXPECT_EQ(record->level, Log::Info);
        EXPECT_EQ(record->msgid, 1u);
        EXPECT_EQ(record->msecsSinceEpoch, 1001);
        EXPECT_EQ(record->message, row.text);
        EXPECT_EQ(record->message.isNull(), row.text.isNull());
        EXPECT_EQ(record->params.value(0).second.isNull(), row.text.isNull());
        const QString category = record->category;
        const Log::LogParams params = record->params;
        const Log::LogInfo *const first = record.get();
        record.reset();

        const Log::log_info_ptr next = makeRecord(QStringLiteral("the next record's text"), 2);
        EXPECT_EQ(next.get(), first) << "the slot was not reused, so the test shows nothing";
        EXPECT_EQ(next->category, QStringLiteral("the next record's text"));
        EXPECT_EQ(next->params.size(), 2);
        EXPECT_EQ(category, row.text);
        EXPECT_EQ(category.isNull(), row.text.isNull());
        EXPECT_EQ(
            params, (Log::LogParams { { QStringLiteral("key"), row.text }, { row.text, QStringLiteral("value") } }));
    }
}

// A long text is shared with the caller rather than copied; a free slot can wait long for its next record
// and must not keep such a text alive meanwhile.
TEST(LogRecordPoolTest, AFreedRecordLetsGoOfTheLongTextsItShared)
{
    const QString shortText = QStringLiteral("short");
    const struct
    {
        const char *name;
        bool category, message, key, value; // which fields carry the long text
    } rows[] = {
        { "category", true, false, false, false },
        { "message", false, true, false, false },
        { "field key", false, false, true, false },
        { "field value", false, false, false, true },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QString longText(5000, QLatin1Char('y'));
        const auto pick = [&](bool isLong) { return isLong ? longText : shortText; };
        Log::log_info_ptr record = Log::makeLogRecord(Log::Warning, 7, pick(row.category), pick(row.message),
            Log::LogParams { { pick(row.key), pick(row.value) } }, 7);
        ASSERT_FALSE(longText.isDetached()) << "the record copied the long text, so the test shows nothing";
        record.reset();
        EXPECT_TRUE(longText.isDetached());
    }
}

} // namespace
