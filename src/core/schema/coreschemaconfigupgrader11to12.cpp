/*
 * Renames option keys for the step from version 11 to 12. upgrade() has rewriteOptionValues apply
 * moveCompressionOptions to the workflow section and then to the rule section. That function
 * builds a new map from the old one, so keys that no rename matches are carried over unchanged.
 */
#include "core/schema/coreschemaconfigupgrader11to12.h"

#include "core/schema/coreschemaconfigupgraderdocument.h"

namespace vek::core {

using namespace upgraderdocument;

namespace {

const QString DsPrefix = QStringLiteral("ds.filescan.");
const QString RetainPassword = QStringLiteral("ds.filescan.retain_password");
const QString CompressionRetainPassword = QStringLiteral("compression.compression_retain_password");
const QString GroupCompress = QStringLiteral("group.compress");

QVariantMap moveCompressionOptions(const QVariantMap &options)
{
    QVariantMap result;
    for (auto entry = options.cbegin(); entry != options.cend(); ++entry) {
        const QString &key = entry.key();
        const QVariant &value = entry.value();
        // Tests the original key, before any rename, and accepts a boolean true as well as the
        // text in any case. Another value leaves the switch alone.
        if (key.contains(GroupCompress) && value.toString().compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
            result.insert(QStringLiteral("compression.quindle_cdr"), true);
        QString moved = key;
        if (moved.contains(DsPrefix) && moved.contains(GroupCompress))
            moved.replace(DsPrefix, QStringLiteral("compression."));
        // "ds.filescan.tombstone" becomes "compression.quindle_cdr.tombstone". A key that the
        // group rename has moved no longer holds the prefix and passes by.
        if (moved.contains(DsPrefix)
            && (moved.contains(QLatin1String("allowed_original")) || moved.contains(QLatin1String("tombstone"))))
            moved.replace(DsPrefix, QStringLiteral("compression.quindle_cdr."));
        if (moved.contains(RetainPassword)
            && (moved.contains(QLatin1String("support_7z")) || moved.contains(QLatin1String("support_rar"))
                || moved.contains(QLatin1String("support_zip"))))
            moved.replace(RetainPassword, CompressionRetainPassword);
        // The old key stays as well.
        if (moved == RetainPassword)
            result.insert(CompressionRetainPassword, value);
        // Compares the whole key, so a longer key that merely contains this text is not renamed
        // here.
        if (moved == QLatin1String("ds.filescan.timeout_archive_sanitization"))
            moved = QStringLiteral("compression.timeout");
        // Among entries landing on one key the one visited last wins.
        result.insert(moved, value);
    }
    return result;
}

} // namespace

QVariantMap CoreSchemaConfigUpgrader11to12::upgrade(QVariantMap &&document)
{
    rewriteOptionValues(document, WorkflowSection, moveCompressionOptions);
    rewriteOptionValues(document, RuleSection, moveCompressionOptions);
    return std::move(document);
}

} // namespace vek::core
