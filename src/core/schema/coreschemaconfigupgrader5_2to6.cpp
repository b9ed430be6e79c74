#include "core/schema/coreschemaconfigupgrader5_2to6.h"

#include "core/schema/coreschemaconfigupgraderdocument.h"

namespace vek::core {

using namespace upgraderdocument;

namespace {

const QString BlacklistPrefix = QStringLiteral("blacklist.filegroup.");
const QString WhitelistPrefix = QStringLiteral("whitelist.filegroup.");

// The three 5.2 keys of one list of one group.
struct OldGroupKeys
{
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
    const QString key = prefix + group + QStringLiteral(".group");
    out.insert(key, selected);
    const QVariantMap type { { QStringLiteral("type"), QStringLiteral("ALL") },
        { QStringLiteral("size_check"), sizeCheck }, { QStringLiteral("size_check.size"), QVariant::fromValue(size) } };
    out.insert(key + QStringLiteral(".types"), QVariantList { type });
}

} // namespace

QVariantMap CoreSchemaConfigUpgrader5_2to6::convertFileGroups(const QVariantMap &options)
{
    QVariantMap out = options;
    const int prefixLength = int(BlacklistPrefix.size());
    for (auto entry = options.cbegin(); entry != options.cend(); ++entry) {
        const QString &key = entry.key();
        if (!key.startsWith(BlacklistPrefix) && !key.startsWith(WhitelistPrefix))
            continue;
        if (key.size() <= prefixLength)
            continue;
        const QChar group = key.at(prefixLength);
        const OldGroupKeys black(BlacklistPrefix, group);
        const OldGroupKeys white(WhitelistPrefix, group);
        // Converted at its first key; its later keys find nothing left.
        if (!out.contains(black.selected) && !out.contains(black.sizeCheck) && !out.contains(black.size)
            && !out.contains(white.selected) && !out.contains(white.sizeCheck) && !out.contains(white.size))
            continue;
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

} // namespace vek::core
