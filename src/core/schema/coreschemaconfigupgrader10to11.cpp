/*
 * Rewrites one regular-expression character class wherever the regex list of a rule holds it.
 * upgrade() descends through config, rules, items and option values to the list entries, working
 * on local copies. A repaired level is written back into its parent on the way up, while an
 * untouched one returns false and causes no rewriting above it.
 */
#include "core/schema/coreschemaconfigupgrader10to11.h"

#include "core/schema/coreschemaconfigupgraderdocument.h"

namespace vek::core {

using namespace upgraderdocument;

namespace {

const QString RegexList = QStringLiteral("dlp.filescan.scan.regex.regexlist");

// True when the entry's regular expression was repaired.
bool repairRegexEntry(QVariant &entry)
{
    QVariantMap map = mapOf(entry);
    if (map.isEmpty())
        return false;
    // In the repaired class the hyphen stands last, where it is a plain character and cannot be
    // read as a range: "^[\w-.,]+$" becomes "^[\w.,-]+$".
    static const QString broken = QStringLiteral("[\\w-.,]");
    static const QString repaired = QStringLiteral("[\\w.,-]");
    QString text = map.value(QStringLiteral("value")).toString();
    bool changed = false;
    // Ends because the repaired text does not contain the broken one, so each pass leaves one
    // occurrence fewer.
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
    // The call stands before the "or", since the other order would skip the entries after the
    // first repaired one.
    for (QVariant &entry : entries)
        changed = repairRegexEntry(entry) || changed;
    if (!changed)
        return false;
    options.insert(RegexList, entries);
    rule.insert(KeyOptionValues, options);
    element = rule;
    return true;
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

} // namespace vek::core
