// Every formatter against every kind of record, compared with the golden lines in
// tests/data/log/formatter_lines.json. Set VEK_UPDATE_GOLDEN=1 to rewrite that file after a deliberate
// change of a format, and review the difference.
#include "common/log/cefformatter.h"
#include "common/log/logformatter.h"
#include "common/log/loglevel.h"
#include "common/log/remotesyslogcefformatter.h"
#include "common/log/remotesyslogformatter.h"
#include "common/log/siemcefformatter.h"
#include "common/log/streamformatter.h"
#include "common/log/syslogcefformatter.h"
#include "common/log/syslogformatter.h"
#include "common/log/wineventformatter.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <memory>

namespace {

// Read for the comparison and written by the update run. VEK_LOG_TEST_DATA must expand to a string
// literal, because it is joined to the file name at compile time.
const QString GoldenPath = QStringLiteral(VEK_LOG_TEST_DATA "/formatter_lines.json");

// Fixed values keep host, process id and version out of the golden lines' variables. The pipe and
// the backslash are there for the CEF header, where `vek|normalizer` must come out as
// `vek\|normalizer` and `6.4\1` as `6.4\\1`; the plain syslog form leaves the name as it is.
Log::LogIdentity identity()
{
    Log::LogIdentity id;
    id.hostName = QStringLiteral("loghost");
    id.applicationName = QStringLiteral("vek|normalizer");
    id.applicationVersion = QStringLiteral("6.4\\1");
    id.processId = 4242;
    return id;
}

// Reads the arguments as wall-clock time in the process's zone, so it gives the intended instant
// only after SetUpTestSuite() has set TZ: 09:03:04 on 1 May is then 07:03:04 UTC.
qint64 localMs(int year, int month, int day, int h, int m, int s, int ms)
{
    return QDateTime(QDate(year, month, day), QTime(h, m, s, ms), Qt::LocalTime).toMSecsSinceEpoch();
}

struct RecordCase
{
    const char *name;
    // A function rather than a finished record: the table is initialised before SetUpTestSuite()
    // runs, and a timestamp computed then would use the machine's own zone.
    std::function<Log::LogInfo()> make;
};

// The anchor tests pick rows 0, 1 and 2 by index, so new rows belong at the end. Each name becomes
// part of a golden key, and renaming one means rewriting the file. The first two rows share a
// timestamp while the later ones jump forwards and back, which a formatter that caches its time
// text has to notice.
const RecordCase recordCases[] = {
    { "no_fields",
        [] {
            return Log::LogInfo { Log::Info, 7, {}, "common.logger", "Started", localMs(2024, 5, 1, 9, 3, 4, 5) };
        } },
    { "fields",
        [] {
            return Log::LogInfo { Log::Error, 4003, { { "error", "timeout" } }, "common.db",
                "Querying configuration failed", localMs(2024, 5, 1, 9, 3, 4, 5) };
        } },
    { "line_feeds",
        [] {
            return Log::LogInfo { Log::Warning, 12, { { "detail", "a\nb" }, { "cr", "x\ry" } }, "common.db",
                "first\nsecond\r\nthird", localMs(2024, 5, 1, 23, 59, 59, 999) };
        } },
    { "escapes",
        [] {
            // The id is the largest quint64, so a signed conversion would show as -1. Midnight
            // local time on 1 May is 22:00 on 30 April in UTC, so the two time modes must also
            // print different dates.
            return Log::LogInfo { Log::Dump, 18446744073709551615ull,
                { { "a b=c", "a=b" }, { "back\\slash", "c:\\temp\\x" }, { "pipe", "x|y" }, { "empty", "" },
                    { "blank", "   " }, { "tab\tkey", " padded " } },
                "core|rest", "a|b=c\\d", localMs(2024, 5, 1, 0, 0, 0, 0) };
        } },
    { "winter",
        [] {
            // The only row outside daylight-saving time: its offset is +01:00, where the May rows
            // have +02:00.
            return Log::LogInfo { Log::Debug, 3842, { { "file", "x.log" } }, "common.logger", "Rotated",
                localMs(2024, 1, 15, 23, 59, 59, 999) };
        } },
};

struct FormatterCase
{
    const char *name;
    // False for formatters built without a time flag. They must report local time, and the golden
    // test runs them in that mode only.
    bool takesLocalTimeFlag;
    std::function<std::unique_ptr<Log::LogFormatter>(bool localTime)> make;
};

// The names go into the golden keys, and a name containing "cef" also puts the formatter under the
// single-line check in AnchorLines.
const FormatterCase formatterCases[] = {
    { "stream", false, [](bool) { return std::make_unique<Log::StreamFormatter>(); } },
    { "winevent", false, [](bool) { return std::make_unique<Log::WinEventFormatter>(); } },
    { "syslog", false, [](bool) { return std::make_unique<Log::SyslogFormatter>(); } },
    { "remotesyslog", true,
        [](bool localTime) { return std::make_unique<Log::RemoteSyslogFormatter>(localTime, identity()); } },
    { "cef", true, [](bool localTime) { return std::make_unique<Log::CEFFormatter>(localTime, identity()); } },
    { "siemcef", true, [](bool localTime) { return std::make_unique<Log::SiemCEFFormatter>(localTime, identity()); } },
    { "syslogcef", true,
        [](bool localTime) { return std::make_unique<Log::SyslogCEFFormatter>(localTime, identity()); } },
    { "remotesyslogcef", true,
        [](bool localTime) { return std::make_unique<Log::RemoteSyslogCEFFormatter>(localTime, identity()); } },
};

class LogFormatterTest : public ::testing::Test
{
protected:
    // Central European time, with its daylight-saving rule, whatever the machine's zone.
    static void SetUpTestSuite()
    {
        // POSIX counts offsets westwards, so CET-1 means UTC+1. Summer time runs from the last
        // Sunday in March to the last Sunday in October, when it ends at 03:00.
        qputenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
        // Makes the C library read TZ again; the change holds for the whole process and is not
        // undone.
        tzset();
    }

    static Log::log_info_ptr record(const RecordCase &row) { return std::make_shared<const Log::LogInfo>(row.make()); }
};

TEST_F(LogFormatterTest, EveryFormatterMatchesItsGoldenLines)
{
    // Keys are kept sorted, so comparing them with the file does not depend on the order of the
    // tables.
    QJsonObject actual;
    for (const FormatterCase &formatterCase : formatterCases) {
        for (bool localTime : { false, true }) {
            if (!formatterCase.takesLocalTimeFlag && !localTime)
                continue;
            // Created outside the pass loop, since a new formatter for the second pass would start
            // with an empty cache.
            const std::unique_ptr<Log::LogFormatter> formatter = formatterCase.make(localTime);
            EXPECT_EQ(formatter->localTime(), localTime) << formatterCase.name;
            // Twice through the records: the second pass must give the same lines from the formatter's time cache.
            for (int pass = 0; pass < 2; ++pass) {
                for (const RecordCase &recordCase : recordCases) {
                    const QString key = QStringLiteral("%1/%2/%3")
                                            .arg(QLatin1String(formatterCase.name), QLatin1String(recordCase.name),
                                                localTime ? QStringLiteral("local") : QStringLiteral("utc"));
                    const QString line = formatter->format(record(recordCase));
                    if (pass == 1) {
                        EXPECT_EQ(line, actual.value(key).toString()) << key.toStdString();
                    }
                    // The second pass overwrites the same keys. Three formatters with one time
                    // mode and five with two, times five records, leave 65 lines.
                    actual.insert(key, line);
                }
            }
        }
    }

    if (qEnvironmentVariableIntValue("VEK_UPDATE_GOLDEN") == 1) {
        QFile out(GoldenPath);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(QJsonDocument(actual).toJson(QJsonDocument::Indented));
        // Ends the test here as skipped, so an update run is not mistaken for a successful
        // comparison.
        GTEST_SKIP() << "golden lines rewritten";
    }

    QFile in(GoldenPath);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly)) << GoldenPath.toStdString();
    const QJsonObject expected = QJsonDocument::fromJson(in.readAll()).object();
    // Malformed JSON also gives an empty object, so this stops before every line is reported as
    // different.
    ASSERT_FALSE(expected.isEmpty());
    // The loop below visits only keys from the file; a new case without a golden line is noticed
    // here.
    EXPECT_EQ(expected.keys(), actual.keys());
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        EXPECT_EQ(actual.value(it.key()).toString().toStdString(), it.value().toString().toStdString());
    }
}

// The golden file is checked against what the formats are known to look like.
TEST_F(LogFormatterTest, AnchorLines)
{
    const RecordCase &fields = recordCases[1];
    EXPECT_EQ(Log::StreamFormatter().format(record(fields)),
        QStringLiteral("[ERROR  ] 2024.05.01 09:03:04.005: (common.db) Querying configuration failed, "
                       "error='timeout' [msgid: 4003]"));
    // Syslog priority is facility times 8 plus severity: 27 is 3 * 8 + 3, where severity 3 means
    // error.
    EXPECT_EQ(Log::RemoteSyslogFormatter(false, identity()).format(record(fields)),
        QStringLiteral("<27> 2024-05-01T07:03:04Z loghost vek|normalizer[4242] Querying configuration failed, "
                       "error='timeout' [msgid: 4003]"));
    // 31 characters cover the priority with its space (5), the timestamp with offset (25) and the
    // space after it.
    EXPECT_EQ(Log::RemoteSyslogFormatter(true, identity()).format(record(fields)).left(31),
        QStringLiteral("<27> 2024-05-01T09:03:04+02:00 "));
    EXPECT_EQ(Log::SiemCEFFormatter(false, identity()).format(record(fields)),
        QStringLiteral("May 01 07:03:04 UTC loghost CEF:0|Halvorn|vek\\|normalizer|6.4\\\\1|common.db|"
                       "Querying configuration failed|4|KVSerror=timeout KVSmsgid=4003"));

    // One record stays one line in every CEF form: line feeds in values are written as \n.
    const Log::log_info_ptr lineFeeds = record(recordCases[2]);
    // Line breaks in the message vanish from the header, while in field values they become a
    // backslash and a letter.
    EXPECT_TRUE(Log::CEFFormatter(false, identity())
                    .format(lineFeeds)
                    .endsWith(QStringLiteral("|firstsecondthird|3|KVSdetail=a\\nb KVScr=x\\ry KVSmsgid=12")));
    for (const FormatterCase &formatterCase : formatterCases) {
        if (QByteArray(formatterCase.name).contains("cef")) {
            const QString line = formatterCase.make(false)->format(lineFeeds);
            EXPECT_FALSE(line.contains(QLatin1Char('\n')) || line.contains(QLatin1Char('\r'))) << formatterCase.name;
        }
    }
    EXPECT_TRUE(Log::StreamFormatter().format(lineFeeds).contains(QStringLiteral("first\nsecond\r\nthird")));
    EXPECT_FALSE(Log::SyslogFormatter().format(lineFeeds).contains(QLatin1Char('\n')));
}

TEST_F(LogFormatterTest, ParamsAndPlainLine)
{
    EXPECT_EQ(Log::formatParams(record(recordCases[0])), QString());
    EXPECT_EQ(Log::formatParams(record(recordCases[2])), QStringLiteral(", detail='a\nb', cr='x\ry'"));
    const QDateTime time(QDate(2024, 5, 1), QTime(9, 3, 4, 5), Qt::LocalTime);
    EXPECT_EQ(Log::formatPlainLine(Log::Info, 3842, "common.logger", "Rotate log successfully", time),
        QStringLiteral("[INFO   ] 2024.05.01 09:03:04.005: (common.logger) Rotate log successfully [msgid: 3842]"));
    // The same instant given in UTC, as 07:03:04, must still be printed in local time.
    EXPECT_EQ(Log::formatPlainLine(Log::Warning, 3841, "common.logger", "Failed", time.toUTC()),
        QStringLiteral("[WARNING] 2024.05.01 09:03:04.005: (common.logger) Failed [msgid: 3841]"));
}

} // namespace
