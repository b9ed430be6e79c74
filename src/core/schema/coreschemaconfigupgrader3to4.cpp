/*
 * Renames four whitelist keys of the rules from the "scan.filescan." prefix to "whitelist.",
 * keeping their values.
 */
#include "core/schema/coreschemaconfigupgrader3to4.h"

#include "core/schema/coreschemaconfigupgraderdocument.h"

namespace vek::core {

using namespace upgraderdocument;

namespace {

// A value already under the target key stays when the source key is missing.
void renameKey(QVariantMap &map, const QString &from, const QString &to)
{
    const auto source = map.constFind(from);
    if (source == map.constEnd())
        return;
    // Overwrites a value already under the new key, and must precede the remove, which invalidates
    // source.
    map.insert(to, source.value());
    map.remove(from);
}

} // namespace

QVariantMap CoreSchemaConfigUpgrader3to4::upgrade(QVariantMap &&document)
{
    // Endings common to old and new keys: "scan.filescan.whitelist_filename" turns into
    // "whitelist.whitelist_filename". Dotted sub-keys need their own entry, as renameKey compares
    // whole keys.
    static const char *const moved[] = { "whitelist_filetype", "whitelist_filetype.filter_scan_files",
        "whitelist_filename", "whitelist_filename.filter_scan_files" };
    rewriteItems(document, RuleSection, [](QVariantMap &rule) {
        for (const char *key : moved) {
            renameKey(rule, QStringLiteral("scan.filescan.") + QLatin1String(key),
                QStringLiteral("whitelist.") + QLatin1String(key));
        }
    });
    return std::move(document);
}

} // namespace vek::core
