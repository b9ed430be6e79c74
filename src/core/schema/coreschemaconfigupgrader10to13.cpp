/*
 * Holds three consecutive steps for a stored policy document: 10 to 11, 11 to 12 and 12 to 13. The
 * first descends to the regex entries of the rules and writes changed copies back level by level.
 * The other two pass a function to rewriteOptionValues, first for the workflow section and then
 * for the rule section; that function takes an option map and returns one with the affected keys
 * renamed.
 */
#include "core/schema/coreschemaconfigupgrader10to13.h"

#include "core/schema/coreschemaconfigupgraderdocument.h"

namespace vek::core {

using namespace upgraderdocument;

namespace {

const QString RegexList = QStringLiteral("dlp.filescan.scan.regex.regexlist");
const QString DsPrefix = QStringLiteral("ds.filescan.");
const QString RetainPassword = QStringLiteral("ds.filescan.retain_password");
const QString CompressionRetainPassword = QStringLiteral("compression.compression_retain_password");
const QString GroupCompress = QStringLiteral("group.compress");

// True when the entry's regular expression was repaired.
bool repairRegexEntry(QVariant &entry)
{
    QVariantMap map = mapOf(entry);
    if (map.isEmpty())
        return false;
    // The hyphen moves to the end of the class, where it can only mean itself. The text around the
    // class stays, so "a[\w-.,]b" becomes "a[\w.,-]b".
    static const QString broken = QStringLiteral("[\\w-.,]");
    static const QString repaired = QStringLiteral("[\\w.,-]");
    QString text = map.value(QStringLiteral("value")).toString();
    bool changed = false;
    // Searching again from the start still ends, as a replacement never brings the broken text
    // back.
    for (qsizetype at = text.indexOf(broken); at >= 0; at = text.indexOf(broken)) {
        text.replace(at, broken.size(), repaired);
        changed = true;
    }
    if (!changed)
        return false;
    map.insert(QStringLiteral("value"), text);
    entry = map;
    return true;
}

// True when a regular expression of the rule was repaired.
bool repairRule(QVariant &element)
{
    QVariantMap rule = mapOf(element);
    if (rule.isEmpty())
        return false;
    QVariantMap options = mapOf(rule.value(KeyOptionValues));
    if (options.isEmpty())
        return false;
    QVariantList entries = listOf(options.value(RegexList));
    bool changed = false;
    // repairRegexEntry must be the left operand: on the right it would no longer run once changed
    // is true.
    for (QVariant &entry : entries)
        changed = repairRegexEntry(entry) || changed;
    if (!changed)
        return false;
    options.insert(RegexList, entries);
    rule.insert(KeyOptionValues, options);
    element = rule;
    return true;
}

// The renames run in sequence on the same key, each testing what the earlier ones left.
// "ds.filescan.group.compress.tombstone" becomes "compression.group.compress.tombstone" and, its
// prefix gone, is not touched by the quindle_cdr rename.
QVariantMap moveCompressionOptions(const QVariantMap &options)
{
    QVariantMap result;
    // QMap iterates in ascending key order, so an existing "compression.timeout" comes before
    // "ds.filescan.timeout_archive_sanitization" and the renamed entry's value replaces it.
    for (auto entry = options.cbegin(); entry != options.cend(); ++entry) {
        const QString &key = entry.key();
        const QVariant &value = entry.value();
        // Through toString() a boolean true and the text "True" both count. An option with another
        // value does not add the switch.
        if (key.contains(GroupCompress) && value.toString().compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
            result.insert(QStringLiteral("compression.quindle_cdr"), true);
        QString moved = key;
        if (moved.contains(DsPrefix) && moved.contains(GroupCompress))
            moved.replace(DsPrefix, QStringLiteral("compression."));
        if (moved.contains(DsPrefix)
            && (moved.contains(QLatin1String("allowed_original")) || moved.contains(QLatin1String("tombstone"))))
            moved.replace(DsPrefix, QStringLiteral("compression.quindle_cdr."));
        // "ds.filescan.retain_password.support_zip" becomes
        // "compression.compression_retain_password.support_zip"; the bare key fails this test and
        // is copied below.
        if (moved.contains(RetainPassword)
            && (moved.contains(QLatin1String("support_7z")) || moved.contains(QLatin1String("support_rar"))
                || moved.contains(QLatin1String("support_zip"))))
            moved.replace(RetainPassword, CompressionRetainPassword);
        // The old key stays as well.
        if (moved == RetainPassword)
            result.insert(CompressionRetainPassword, value);
        if (moved == QLatin1String("ds.filescan.timeout_archive_sanitization"))
            moved = QStringLiteral("compression.timeout");
        // Among entries landing on one key the one visited last wins.
        result.insert(moved, value);
    }
    return result;
}

QVariantMap moveExternalScannerTimeout(const QVariantMap &options)
{
    QVariantMap result = options;
    const QString oldKey = QStringLiteral("scan.filescan.external_scanner_timeout");
    // Without the check, take() on a missing key would give an invalid value and the new key would
    // be added regardless. If both keys exist, the old one's value overwrites the new one's.
    if (result.contains(oldKey))
        result.insert(QStringLiteral("external_scanner.timeout"), result.take(oldKey));
    return result;
}

} // namespace

QVariantMap CoreSchemaConfigUpgrader10to11::upgrade(QVariantMap &&document)
{
    // Only a document with something to repair is rewritten; no missing part is created.
    QVariantMap config = mapOf(document.value(KeyConfig));
    if (config.isEmpty())
        return std::move(document);
    QVariantMap rules = mapOf(config.value(RuleSection));
    if (rules.isEmpty())
        return std::move(document);
    QVariantList items = listOf(rules.value(KeyItems));
    bool changed = false;
    for (QVariant &element : items)
        changed = repairRule(element) || changed;
    if (!changed)
        return std::move(document);
    rules.insert(KeyItems, items);
    config.insert(RuleSection, rules);
    document.insert(KeyConfig, config);
    return std::move(document);
}

QVariantMap CoreSchemaConfigUpgrader11to12::upgrade(QVariantMap &&document)
{
    rewriteOptionValues(document, WorkflowSection, moveCompressionOptions);
    rewriteOptionValues(document, RuleSection, moveCompressionOptions);
    return std::move(document);
}

QVariantMap CoreSchemaConfigUpgrader12to13::upgrade(QVariantMap &&document)
{
    rewriteOptionValues(document, WorkflowSection, moveExternalScannerTimeout);
    rewriteOptionValues(document, RuleSection, moveExternalScannerTimeout);
    return std::move(document);
}

} // namespace vek::core
