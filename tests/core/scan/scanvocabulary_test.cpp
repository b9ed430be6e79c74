/*
 * Checks the scan code tables against fixed expectations: how DLP results rank, the wording of
 * vulnerability verdicts, the names of symlink extraction results and the column order of the
 * report.
 */
#include "core/scan/scanvocabulary.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace vek::core;

TEST(ScanVocabulary, DlpRanksPutSensitiveDataFirstAndNoneLast)
{
    const QMap<int, int> &ranks = dlpResultRanks();
    EXPECT_EQ(ranks.value(1), 1);
    EXPECT_EQ(ranks.value(0), *std::max_element(ranks.cbegin(), ranks.cend()));
    for (auto it = ranks.cbegin(); it != ranks.cend(); ++it) {
        // 0 and 100 are left out because they take the last and the second-last rank.
        if (it.key() != 0 && it.key() != 100) {
            EXPECT_LT(it.value(), ranks.value(100)) << it.key();
        }
    }
    EXPECT_LT(ranks.value(100), ranks.value(0));
}

TEST(ScanVocabulary, VulnerabilityTexts)
{
    EXPECT_FALSE(vulnerabilityVerdictTexts().contains("2"));
    EXPECT_EQ(vulnerabilityVerdictTexts().value("16"), "Timed out");
}

TEST(ScanVocabulary, SymlinkExtractionResults)
{
    const QMap<int, QString> &names = extractionResultNames();
    EXPECT_EQ(names.value(9), "EXTRACT_SYMLINK_FILE");
    EXPECT_EQ(names.value(10), "EXTRACT_FAST_SYMLINK");
    EXPECT_EQ(names.value(11), "EXTRACT_PERSISTENT_SYMLINK");
    EXPECT_EQ(names.value(12), "EXTRACT_EXCEED_MAX_DEPTH");
}

TEST(ScanVocabulary, ReportColumnOrderHasEachColumnOnce)
{
    const QList<int> &order = reportColumnOrder();
    ASSERT_EQ(order.size(), 21);
    QList<int> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    // QMap::keys() is ascending and free of duplicates, so this equality rules out a repeated
    // column, a missing one and one without a header.
    EXPECT_EQ(sorted, reportColumnHeaders().keys());
}

} // namespace
