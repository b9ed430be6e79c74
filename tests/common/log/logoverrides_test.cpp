/*
 * Feeds a table of override lists to Log::parseOverrides and checks either the parsed levels or
 * the exact text of the exception. A row holds its entries and one of two outcomes, a map from id
 * to level or an error text. The single test walks the table and lets the error text decide which
 * check applies, so a new case needs only a new row. Two small helpers build the expected texts
 * from the part of the entry that the parser quotes.
 */
#include "common/log/loggerexception.h"
#include "common/log/loglevel.h"
#include "common/log/logoverrides.h"

#include <gtest/gtest.h>

#include <map>

namespace {

struct ParseRow
{
    const char *name;
    QStringList entries;
    std::map<quint64, qint32> expected; // empty with an error text: the parse must fail
    QString error;
};

// Expected when the id is unusable or the entry has too many parts; the text quotes the whole
// entry, such as "abc:info".
QString invalidEntry(const QString &entry)
{
    return QStringLiteral("Invalid log override config present: %1").arg(entry);
}

// Expected when the id is good but the keyword is not; only the keyword is quoted, so "1234:"
// gives ''.
QString invalidLevel(const QString &keyword)
{
    return QStringLiteral("Trying to use invalid log level '%1'").arg(keyword);
}

// The ids cover both ends of quint64: 0 and 18446744073709551615 parse, while one more must be
// rejected rather than wrap to 0.
const ParseRow parseRows[] = {
    { "no_entries", {}, {}, {} },
    { "bare_id_is_error", { "1234" }, { { 1234, Log::Error } }, {} },
    { "id_with_keyword", { "1234:debug" }, { { 1234, Log::Debug } }, {} },
    { "every_keyword", { "1:dump_internal", "2:debug", "3:info", "4:warning", "5:error" },
        { { 1, Log::Dump }, { 2, Log::Debug }, { 3, Log::Info }, { 4, Log::Warning }, { 5, Log::Error } }, {} },
    { "empty_entry_skipped", { "", "7:info", "" }, { { 7, Log::Info } }, {} },
    { "later_entry_wins", { "12:info", "12:error" }, { { 12, Log::Error } }, {} },
    { "largest_id", { "18446744073709551615:warning" }, { { 18446744073709551615ull, Log::Warning } }, {} },
    { "id_zero", { "0" }, { { 0, Log::Error } }, {} },
    { "colon_without_keyword", { "1234:" }, {}, invalidLevel("") },
    { "keyword_in_capitals", { "1234:INFO" }, {}, invalidLevel("INFO") },
    { "two_colons", { "1234:info:x" }, {}, invalidEntry("1234:info:x") },
    { "empty_middle_part", { "1234::info" }, {}, invalidEntry("1234::info") },
    { "neither_number_nor_colon", { "abc" }, {}, invalidEntry("abc") },
    { "id_not_a_number", { "abc:info" }, {}, invalidEntry("abc:info") },
    { "empty_id", { ":info" }, {}, invalidEntry(":info") },
    { "negative_id", { "-5:info" }, {}, invalidEntry("-5:info") },
    { "id_overflows", { "18446744073709551616" }, {}, invalidEntry("18446744073709551616") },
    { "hex_id", { "0x10:info" }, {}, invalidEntry("0x10:info") },
    { "bad_entry_after_good_ones", { "1:info", "2:loud" }, {}, invalidLevel("loud") },
};

TEST(LogOverridesTest, ParseTable)
{
    for (const ParseRow &row : parseRows) {
        SCOPED_TRACE(row.name);
        if (!row.error.isEmpty()) {
            try {
                Log::parseOverrides(row.entries);
                ADD_FAILURE() << "parsed";
            } catch (const Log::LoggerException &e) {
                EXPECT_EQ(e.message(), row.error);
            }
            continue;
        }
        const Log::LogOverrides overrides = Log::parseOverrides(row.entries);
        // The loop below looks up expected ids only, so an unexpected extra id shows up just in
        // these sizes. For "12:info", "12:error" both must be 1.
        EXPECT_EQ(overrides.ids.size(), qsizetype(row.expected.size()));
        EXPECT_EQ(overrides.levels.size(), qsizetype(row.expected.size()));
        for (const auto &[id, level] : row.expected) {
            EXPECT_TRUE(overrides.ids.contains(id)) << id;
            EXPECT_EQ(overrides.levels.value(id, -1), level) << id;
        }
    }
}

} // namespace
