/*
 * Appends a rule from an embedded JSON resource to the rules unless one with its fixed name is
 * already listed. One pass over the rules looks for the name and finds the largest id, from which
 * the new rule's id follows. The resource is read after that check and before the document is
 * changed, so an exception leaves the document as it was.
 */
#include "core/schema/coreschemaconfigupgrader6_1to7.h"

#include "common/base/exception.h"
#include "core/schema/coreschemaconfigupgraderdocument.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <algorithm>

namespace vek::core {

using namespace upgraderdocument;

namespace {

const QString SecureStorageRuleName = QStringLiteral("Sentavia for Secure Storage");
const QString SecureStorageRuleResource = QStringLiteral(":/schema/core/rule_svss.json");

QVariantMap readSecureStorageRule()
{
    QFile file(SecureStorageRuleResource);
    if (!file.open(QIODevice::ReadOnly))
        throw Exception(QStringLiteral("Error loading rule svss"));
    QJsonParseError error;
    const QJsonDocument json = QJsonDocument::fromJson(file.readAll(), &error);
    // Valid JSON can still be an array, which is why the object test below is separate from this
    // parse test.
    if (error.error != QJsonParseError::NoError)
        throw Exception(QStringLiteral("Error to parse rule svss"));
    if (!json.isObject())
        throw Exception(QStringLiteral("Error to get rule svss object"));
    return json.object().toVariantMap();
}

} // namespace

QVariantMap CoreSchemaConfigUpgrader6_1to7::upgrade(QVariantMap &&document)
{
    QVariantMap config = mapOf(document.value(KeyConfig));
    QVariantMap rules = mapOf(config.value(RuleSection));
    QVariantList items = listOf(rules.value(KeyItems));
    QVariantList order = listOf(rules.value(KeyOrder));

    bool present = false;
    quint32 largestId = 0;
    for (const QVariant &element : std::as_const(items)) {
        const QVariantMap rule = mapOf(element);
        if (!present && rule.value(QStringLiteral("name")).toString() == SecureStorageRuleName)
            present = true;
        // An absent or non-numeric id reads as 0, leaving the maximum alone.
        largestId = std::max(largestId, rule.value(QStringLiteral("id")).toUInt());
    }
    // Matching is by exact name, so a renamed copy of the rule doesn't count and the rule is added
    // again.
    if (present)
        return std::move(document);

    QVariantMap rule = readSecureStorageRule();
    // One above the largest: ids 2 and 5 give 6, and no rules give 1. It overrides an id from the
    // resource and is also what the order list records.
    const quint32 id = largestId + 1;
    rule.insert(QStringLiteral("id"), id);
    items.append(rule);
    order.append(id);
    // The nested maps are copies, so each must be put back into its parent, ending with the
    // document.
    rules.insert(KeyOrder, order);
    rules.insert(KeyItems, items);
    config.insert(RuleSection, rules);
    document.insert(KeyConfig, config);
    return std::move(document);
}

} // namespace vek::core
