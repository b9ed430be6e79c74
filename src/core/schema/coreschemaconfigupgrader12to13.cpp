/*
 * Carries the external-scanner time-out of workflows and rules from its file-scan key to
 * "external_scanner.timeout", value unchanged.
 */
#include "core/schema/coreschemaconfigupgrader12to13.h"

#include "core/schema/coreschemaconfigupgraderdocument.h"

namespace vek::core {

using namespace upgraderdocument;

namespace {

QVariantMap moveExternalScannerTimeout(const QVariantMap &options)
{
    QVariantMap result = options;
    const QString oldKey = QStringLiteral("scan.filescan.external_scanner_timeout");
    // A value under the old key replaces one already under the new key; without the old key the
    // options stay as they were and no default is added.
    if (result.contains(oldKey))
        result.insert(QStringLiteral("external_scanner.timeout"), result.take(oldKey));
    return result;
}

} // namespace

QVariantMap CoreSchemaConfigUpgrader12to13::upgrade(QVariantMap &&document)
{
    rewriteOptionValues(document, WorkflowSection, moveExternalScannerTimeout);
    rewriteOptionValues(document, RuleSection, moveExternalScannerTimeout);
    return std::move(document);
}

} // namespace vek::core
