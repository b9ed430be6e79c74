/*
 * Rewrites a configuration document in four separate steps. The first reshapes file-group options
 * of rules and workflows, the second appends a rule read from an embedded JSON resource, the third
 * adds or drops a threshold option, and the last adds two webhook settings to the rules. Option
 * maps and items are copied out of the document, changed and put back, because nested QVariant
 * maps are held by value. The second step is the one here that throws, and it does so before it
 * has changed the document.
 */
#include "core/schema/coreschemaconfigupgrader5to9.h"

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

const QString BlacklistPrefix = QStringLiteral("blacklist.filegroup.");
const QString WhitelistPrefix = QStringLiteral("whitelist.filegroup.");
const QString SecureStorageRuleName = QStringLiteral("Sentavia for Secure Storage");
const QString SecureStorageRuleResource = QStringLiteral(":/schema/core/rule_svss.json");
const QString DlpSwitch = QStringLiteral("dlp.filescan");
const QString DlpPrefix = QStringLiteral("dlp.filescan.");
const QString DlpThreshold = QStringLiteral("dlp.filescan.certainty_threshold");

// The three 5.2 keys of one list of one group.
struct OldGroupKeys
{
    // Each key extends the one before it, so the members must stay declared in this order. Group
    // 'A' of the blacklist gives "blacklist.filegroup.A.grouprow.group", then the same with
    // ".size_check", then with ".size_check.size".
    OldGroupKeys(const QString &prefix, QChar group)
        : selected(prefix + group + QStringLiteral(".grouprow.group"))
        , sizeCheck(selected + QStringLiteral(".size_check"))
        , size(sizeCheck + QStringLiteral(".size"))
    {
    }

    QString selected;
    QString sizeCheck;
    QString size;
};

// Moves one list of one group from the values read in options to its 6.0 keys in out.
void convertGroupList(const QVariantMap &options, const QString &prefix, QChar group, QVariantMap &out)
{
    const OldGroupKeys old(prefix, group);
    // Values are read from options, which stays unchanged, while removals and inserts go to out.
    // An absent key reads as false.
    const bool selected = options.value(old.selected).toBool();
    const bool sizeCheck = options.value(old.sizeCheck).toBool();
    // 0 when absent or not a number.
    const quint64 size = options.value(old.size).toULongLong();
    out.remove(old.selected);
    out.remove(old.sizeCheck);
    out.remove(old.size);
    // A list that was all off is dropped rather than stored as an empty group.
    if (!selected && !sizeCheck && size == 0)
        return;
    // A blacklist group 'A' that is selected, with size check on and size 10, becomes
    // "blacklist.filegroup.A.group" = true, plus a ".types" list holding one map of type "ALL"
    // with those two size values. A size of 10 with both switches off is still kept, with the
    // group stored as false.
    const QString key = prefix + group + QStringLiteral(".group");
    out.insert(key, selected);
    const QVariantMap type { { QStringLiteral("type"), QStringLiteral("ALL") },
        { QStringLiteral("size_check"), sizeCheck }, { QStringLiteral("size_check.size"), QVariant::fromValue(size) } };
    out.insert(key + QStringLiteral(".types"), QVariantList { type });
}

QVariantMap readSecureStorageRule()
{
    QFile file(SecureStorageRuleResource);
    if (!file.open(QIODevice::ReadOnly))
        throw Exception(QStringLiteral("Error loading rule svss"));
    // Three failures are told apart: the resource can't be opened, its text isn't valid JSON, or
    // it is valid JSON but not an object, such as an array.
    QJsonParseError error;
    const QJsonDocument json = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError)
        throw Exception(QStringLiteral("Error to parse rule svss"));
    if (!json.isObject())
        throw Exception(QStringLiteral("Error to get rule svss object"));
    return json.object().toVariantMap();
}

} // namespace

QVariantMap CoreSchemaConfigUpgrader5_2to6::convertFileGroups(const QVariantMap &options)
{
    // The loop walks options and edits this copy, so removing keys can't disturb the iterator.
    QVariantMap out = options;
    // Both prefixes are 20 characters long, so one length serves both; changing one prefix alone
    // would make the group character be read from the wrong place.
    const int prefixLength = int(BlacklistPrefix.size());
    for (auto entry = options.cbegin(); entry != options.cend(); ++entry) {
        const QString &key = entry.key();
        if (!key.startsWith(BlacklistPrefix) && !key.startsWith(WhitelistPrefix))
            continue;
        // A key that is just the prefix has no character at index 20 to read below.
        if (key.size() <= prefixLength)
            continue;
        const QChar group = key.at(prefixLength);
        const OldGroupKeys black(BlacklistPrefix, group);
        const OldGroupKeys white(WhitelistPrefix, group);
        // Converted at its first key; its later keys find nothing left.
        if (!out.contains(black.selected) && !out.contains(black.sizeCheck) && !out.contains(black.size)
            && !out.contains(white.selected) && !out.contains(white.sizeCheck) && !out.contains(white.size))
            continue;
        // The first key met for a group converts both its lists, whichever list that key belongs
        // to.
        convertGroupList(options, BlacklistPrefix, group, out);
        convertGroupList(options, WhitelistPrefix, group, out);
    }
    return out;
}

QVariantMap CoreSchemaConfigUpgrader5_2to6::upgrade(QVariantMap &&document)
{
    rewriteOptionValues(document, RuleSection, convertFileGroups);
    rewriteOptionValues(document, WorkflowSection, convertFileGroups);
    return std::move(document);
}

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
        // A missing or non-numeric id counts as 0 and so can't raise the maximum.
        largestId = std::max(largestId, rule.value(QStringLiteral("id")).toUInt());
    }
    // The maps and lists above are copies, so the document goes back unchanged and the resource
    // isn't read.
    if (present)
        return std::move(document);

    QVariantMap rule = readSecureStorageRule();
    // Ids 3 and 7 give 8; an empty rule list gives 1. This replaces an id that came with the
    // resource, and the same number goes into the order list so that both agree.
    const quint32 id = largestId + 1;
    rule.insert(QStringLiteral("id"), id);
    items.append(rule);
    order.append(id);
    // Written back from the innermost map outwards, since changing a copy doesn't reach the map it
    // was taken from.
    rules.insert(KeyOrder, order);
    rules.insert(KeyItems, items);
    config.insert(RuleSection, rules);
    document.insert(KeyConfig, config);
    return std::move(document);
}

QVariantMap CoreSchemaConfigUpgrader7to8::upgrade(QVariantMap &&document)
{
    updateItems(document, RuleSection, [](QVariantMap &rule) {
        QVariantMap options = mapOf(rule.value(KeyOptionValues));
        // The prefix ends in a dot, so the switch "dlp.filescan" itself isn't counted, while the
        // threshold key is.
        qsizetype dlpKeys = 0;
        for (auto entry = options.cbegin(); entry != options.cend(); ++entry) {
            if (entry.key().startsWith(DlpPrefix))
                ++dlpKeys;
        }
        // The switch alone is not enough: at least one setting below it must exist too.
        const bool usesDlp = options.contains(DlpSwitch) && options.value(DlpSwitch).toBool() && dlpKeys >= 1;
        const bool hasThreshold = options.contains(DlpThreshold);
        // Equal means nothing to do: in use with a threshold, whose value is kept, or not in use
        // without one. In the other two cases the threshold is set to "Low" or removed.
        if (usesDlp == hasThreshold)
            return false;
        if (usesDlp)
            options.insert(DlpThreshold, QStringLiteral("Low"));
        else
            options.remove(DlpThreshold);
        rule.insert(KeyOptionValues, options);
        return true;
    });
    return std::move(document);
}

QVariantMap CoreSchemaConfigUpgrader8to9::upgrade(QVariantMap &&document)
{
    rewriteItems(document, RuleSection, [](QVariantMap &rule) {
        // Both inserts overwrite, so a rule that already has these keys is reset to false and 0.
        rule.insert(QStringLiteral("include_webhook_signature"), false);
        rule.insert(QStringLiteral("include_webhook_signature.webhook_certificate_id"), 0);
    });
    return std::move(document);
}

} // namespace vek::core
