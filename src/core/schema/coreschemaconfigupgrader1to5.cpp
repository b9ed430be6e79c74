/*
 * Rewrites a configuration document in four separate steps, three on the rules and the last on the
 * zones. The first two are linked: the "None" that the first stores under "cert" is what the
 * second reads as no certificate when it builds the "allow_cert" group. The third renames
 * whitelist keys, and the fourth shortens a catch-all network to "*". A step edits the document
 * passed in through a callback on the items and then moves it out to the caller.
 */
#include "core/schema/coreschemaconfigupgrader1to5.h"

#include "core/schema/coreschemaconfigupgraderdocument.h"

#include <QStringList>

namespace vek::core {

using namespace upgraderdocument;

namespace {

const QString KeyCert = QStringLiteral("cert");
const QString NoCertificate = QStringLiteral("None");

// A value already under the target key stays when the source key is missing.
void renameKey(QVariantMap &map, const QString &from, const QString &to)
{
    const auto source = map.constFind(from);
    if (source == map.constEnd())
        return;
    // The value has to be stored under the new key before the remove, which ends the life of the
    // entry that source points to. A value already under the new key is overwritten.
    map.insert(to, source.value());
    map.remove(from);
}

} // namespace

QVariantMap CoreSchemaConfigUpgrader1to2::upgrade(QVariantMap &&document)
{
    rewriteItems(document, RuleSection, [](QVariantMap &rule) { rule.insert(KeyCert, NoCertificate); });
    return std::move(document);
}

QVariantMap CoreSchemaConfigUpgrader2to3::upgrade(QVariantMap &&document)
{
    rewriteItems(document, RuleSection, [](QVariantMap &rule) {
        // A rule without "cert" is treated like one with "None": "allow_cert" becomes false.
        // Another text, say "abc", gives true and is kept under "allow_cert.cert".
        const QString certificate = rule.contains(KeyCert) ? rule.value(KeyCert).toString() : NoCertificate;
        rule.insert(QStringLiteral("allow_cert"), certificate != NoCertificate);
        rule.insert(QStringLiteral("allow_cert.cert"), certificate);
        rule.insert(QStringLiteral("allow_cert.cert_validity"), 24);
        rule.remove(KeyCert);
    });
    return std::move(document);
}

QVariantMap CoreSchemaConfigUpgrader3to4::upgrade(QVariantMap &&document)
{
    // Key endings shared by the old and new names: "scan.filescan.whitelist_filetype" becomes
    // "whitelist.whitelist_filetype". The ".filter_scan_files" keys are listed on their own
    // because renameKey matches whole keys, not prefixes.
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

QVariantMap CoreSchemaConfigUpgrader4to5::upgrade(QVariantMap &&document)
{
    const QString networksKey = QStringLiteral("networks");
    rewriteItems(document, ZoneSection, [&networksKey](QVariantMap &zone) {
        // A single text stands for a list of that one text.
        const QStringList networks = zone.value(networksKey).toStringList();
        if (networks.size() == 1 && networks.first() == QLatin1String("0.0.0.0/0"))
            zone.insert(networksKey, QVariantList { QStringLiteral("*") });
    });
    return std::move(document);
}

} // namespace vek::core
