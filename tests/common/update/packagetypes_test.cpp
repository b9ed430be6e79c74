/*
 * Checks the lookup tables that turn names from package data into states, engine types, platforms
 * and other enum values, and back into texts. A row test looks up single keys, present and absent,
 * and compares the stored value as a QVariant. A second test pins the table sizes and checks that
 * both engine type tables agree, which catches added or dropped entries the rows don't cover.
 */
#include "common/update/packagetypes.h"

#include <QVariant>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <type_traits>

namespace {

using namespace vek::update;

// Uses constFind instead of value(), because value() would return a default for an absent key and
// hide the difference between "not found" and a stored zero or empty text.
template <typename Key, typename Value> std::optional<QVariant> lookUp(const QMap<Key, Value> &table, const Key &key)
{
    const auto it = table.constFind(key);
    if (it == table.constEnd())
        return std::nullopt;
    // Enums become plain integers so that a row can expect QVariant(9) whatever the enum type is.
    // The branch must be chosen at compile time, since a QString value has no conversion to
    // qint32.
    if constexpr (std::is_enum_v<Value>)
        return QVariant(qint32(*it));
    else
        return QVariant(*it);
}

struct LookupRow
{
    const char *name;
    // The tables differ in key and value type, so each row wraps its lookup in a closure with one
    // common result type. It runs in the loop, under the row's trace.
    std::function<std::optional<QVariant>()> lookup;
    std::optional<QVariant> expected; // none: not found
};

TEST(PackageTypesTest, LookUpExactKeys)
{
    // Keys match exactly: "disabled" gives 9, while "Disabled" and " any" with its leading blank
    // find nothing. The engine types dlp and cloud have a name by number but can't be reached by
    // key.
    const LookupRow rows[] = {
        { "state disabled", [] { return lookUp(packageStateByName(), QStringLiteral("disabled")); }, QVariant(9) },
        { "state ready", [] { return lookUp(packageStateByName(), QStringLiteral("ready")); }, QVariant(11) },
        { "state download_failed is 8, not 7",
            [] { return lookUp(packageStateByName(), QStringLiteral("download_failed")); }, QVariant(8) },
        { "state content_invalid", [] { return lookUp(packageStateByName(), QStringLiteral("content_invalid")); },
            QVariant(7) },
        { "state temporarily_failed", [] { return lookUp(packageStateByName(), QStringLiteral("temporarily_failed")); },
            QVariant(5) },
        { "state key in capitals", [] { return lookUp(packageStateByName(), QStringLiteral("Disabled")); },
            std::nullopt },
        { "engine type dlp has no key entry", [] { return lookUp(engineTypeByName(), QStringLiteral("dlp")); },
            std::nullopt },
        { "engine type cloud has no key entry", [] { return lookUp(engineTypeByName(), QStringLiteral("cloud")); },
            std::nullopt },
        { "engine type compression by key", [] { return lookUp(engineTypeByName(), QStringLiteral("compression")); },
            QVariant(11) },
        { "engine type whitelist by key", [] { return lookUp(engineTypeByName(), QStringLiteral("whitelist")); },
            QVariant(6) },
        { "engine type 7 named dlp", [] { return lookUp(engineTypeNames(), EngineType::Dlp); },
            QVariant(QStringLiteral("dlp")) },
        { "engine type 10 named cloud", [] { return lookUp(engineTypeNames(), EngineType::Cloud); },
            QVariant(QStringLiteral("cloud")) },
        { "engine type 11 named compression", [] { return lookUp(engineTypeNames(), EngineType(11)); },
            QVariant(QStringLiteral("compression")) },
        { "platform wine", [] { return lookUp(platformByName(), QStringLiteral("wine")); }, QVariant(3) },
        { "platform Wine", [] { return lookUp(platformByName(), QStringLiteral("Wine")); }, std::nullopt },
        { "platform with a blank", [] { return lookUp(platformByName(), QStringLiteral(" any")); }, std::nullopt },
        { "update method file", [] { return lookUp(updateMethodByName(), QStringLiteral("file")); }, QVariant(1) },
        { "content type database", [] { return lookUp(contentTypeByName(), QStringLiteral("database")); },
            QVariant(1) },
        { "content type Engine", [] { return lookUp(contentTypeByName(), QStringLiteral("Engine")); }, std::nullopt },
        { "download status 1", [] { return lookUp(downloadStatusTexts(), vek::DownloadStatus::Success); },
            QVariant(QStringLiteral("Download Success")) },
        { "download status 4", [] { return lookUp(downloadStatusTexts(), vek::DownloadStatus(4)); },
            QVariant(QStringLiteral("Download Cancelled")) },
    };
    for (const LookupRow &row : rows) {
        SCOPED_TRACE(row.name);
        // An empty optional equals only another empty optional, so a row expecting no entry fails
        // even if the key is present with value 0.
        EXPECT_EQ(row.lookup(), row.expected);
    }
}

TEST(PackageTypesTest, TableSizes)
{
    EXPECT_EQ(packageStateByName().size(), 12);
    EXPECT_EQ(engineTypeNames().size(), 12);
    // Four fewer than the number table: dlp and cloud are two of the types without a key.
    EXPECT_EQ(engineTypeByName().size(), 8);
    EXPECT_EQ(downloadStatusTexts().size(), 5);
    EXPECT_EQ(defaultEngineIdFilter(), QSet<QString> { QStringLiteral("*") });
    // The state a folder without a package row reads as is none of the twelve.
    for (const PackageState state : packageStateByName())
        EXPECT_NE(qint32(state), -1);
    // Each key of the key table names the same type in the number table.
    for (auto it = engineTypeByName().constBegin(); it != engineTypeByName().constEnd(); ++it)
        EXPECT_EQ(engineTypeNames().value(it.value()), it.key());
}

} // namespace
