/*
 * Sets "include_webhook_signature" to false and its certificate id to 0 in the rules, overwriting
 * values already under these keys.
 */
#include "core/schema/coreschemaconfigupgrader8to9.h"

#include "core/schema/coreschemaconfigupgraderdocument.h"

namespace vek::core {

using namespace upgraderdocument;

QVariantMap CoreSchemaConfigUpgrader8to9::upgrade(QVariantMap &&document)
{
    rewriteItems(document, RuleSection, [](QVariantMap &rule) {
        rule.insert(QStringLiteral("include_webhook_signature"), false);
        rule.insert(QStringLiteral("include_webhook_signature.webhook_certificate_id"), 0);
    });
    return std::move(document);
}

} // namespace vek::core
