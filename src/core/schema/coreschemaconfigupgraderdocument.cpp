/*
 * Changes one section's items inside a nested variant document, where "config" holds the sections
 * by dotted name and each section holds an "items" list. QVariantMap::value returns a copy, so
 * every level is copied out, changed and then inserted back from the innermost outward. The two
 * rewriting helpers reach the document only through updateItems.
 */
#include "core/schema/coreschemaconfigupgraderdocument.h"

namespace vek::core::upgraderdocument {

const QString KeyConfig = QStringLiteral("config");
const QString KeyItems = QStringLiteral("items");
const QString KeyOrder = QStringLiteral("order");
const QString KeyOptionValues = QStringLiteral("option_values");
const QString RuleSection = QStringLiteral("policy.rule.rule");
const QString ZoneSection = QStringLiteral("policy.zone.zone");
const QString WorkflowSection = QStringLiteral("policy.workflow.workflow");

QVariantMap mapOf(const QVariant &value)
{
    return value.typeId() == QMetaType::QVariantMap ? value.toMap() : QVariantMap();
}

QVariantList listOf(const QVariant &value)
{
    // A QStringList passes as well, since toList turns it into a list of string variants. A lone
    // string or a map gives an empty list.
    const int type = value.typeId();
    return type == QMetaType::QVariantList || type == QMetaType::QStringList ? value.toList() : QVariantList();
}

void updateItems(QVariantMap &document, const QString &section, const std::function<bool(QVariantMap &item)> &convert)
{
    QVariantMap config = mapOf(document.value(KeyConfig));
    QVariantMap entry = mapOf(config.value(section));
    QVariantList items = listOf(entry.value(KeyItems));
    for (QVariant &element : items) {
        QVariantMap item = mapOf(element);
        if (convert(item))
            element = item;
    }
    // Only the inserted key is replaced at each level, so the section's other keys and the other
    // sections survive.
    entry.insert(KeyItems, items);
    config.insert(section, entry);
    document.insert(KeyConfig, config);
}

void rewriteItems(QVariantMap &document, const QString &section, const std::function<void(QVariantMap &item)> &convert)
{
    updateItems(document, section, [&convert](QVariantMap &item) {
        convert(item);
        return true;
    });
}

void rewriteOptionValues(
    QVariantMap &document, const QString &section, const std::function<QVariantMap(const QVariantMap &)> &convert)
{
    rewriteItems(document, section,
        [&convert](QVariantMap &item) { item.insert(KeyOptionValues, convert(mapOf(item.value(KeyOptionValues)))); });
}

} // namespace vek::core::upgraderdocument
