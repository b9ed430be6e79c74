/*
 * Pins down how numeric levels map to printed labels and syslog priorities, and how configuration
 * keywords map to levels. A number out of range falls back to the label and priority of an error,
 * while an unknown keyword raises a LoggerException.
 */
#include "common/log/loggerexception.h"
#include "common/log/loglevel.h"

#include <gtest/gtest.h>

namespace {

struct LevelRow
{
    const char *name;
    qint32 level;
    const char *label;
    int priority;
};

// A syslog priority is facility * 8 + severity, so a warning's 28 is 3 * 8 + 4. Dump and debug
// share 31, as syslog has no severity below debug.
const LevelRow levelRows[] = {
    { "dump", Log::Dump, "DUMP   ", 31 },
    { "debug", Log::Debug, "DEBUG  ", 31 },
    { "info", Log::Info, "INFO   ", 30 },
    { "warning", Log::Warning, "WARNING", 28 },
    { "error", Log::Error, "ERROR  ", 27 },
    { "above_range", 5, "ERROR  ", 27 },
    { "negative", -1, "ERROR  ", 27 },
};

TEST(LogLevelTest, LabelsAndSyslogPriorities)
{
    for (const LevelRow &row : levelRows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Log::levelName(row.level), QString::fromLatin1(row.label));
        EXPECT_EQ(Log::levelName(row.level).size(), 7);
        EXPECT_EQ(Log::syslogPriority(row.level), row.priority);
    }
}

TEST(LogLevelTest, KeywordsMapToLevels)
{
    const struct
    {
        const char *keyword;
        qint32 level;
    } rows[] = { { "dump_internal", Log::Dump }, { "debug", Log::Debug }, { "info", Log::Info },
        { "warning", Log::Warning }, { "error", Log::Error } };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.keyword);
        EXPECT_EQ(Log::levelFromName(QString::fromLatin1(row.keyword)), row.level);
    }
}

TEST(LogLevelTest, UnknownKeywordsAreRefusedByExactMatch)
{
    // Case, surrounding blanks and numbers all count as mismatches. Log::Dump is labelled DUMP,
    // yet "dump" is refused because its keyword is dump_internal.
    for (const char *keyword : { "", "INFO", "Debug", " info", "info ", "dump", "err", "4" }) {
        SCOPED_TRACE(keyword);
        try {
            Log::levelFromName(QString::fromLatin1(keyword));
            ADD_FAILURE() << "accepted";
        } catch (const Log::LoggerException &e) {
            EXPECT_EQ(e.message(), QStringLiteral("Trying to use invalid log level '%1'").arg(keyword));
        }
    }
}

} // namespace
