/*
 * Gives rules the "cert" setting "None"; since insert overwrites, a "cert" value already in a rule
 * is replaced as well.
 */
#include "core/schema/coreschemaconfigupgrader1to2.h"

#include "core/schema/coreschemaconfigupgraderdocument.h"

namespace vek::core {

using namespace upgraderdocument;

QVariantMap CoreSchemaConfigUpgrader1to2::upgrade(QVariantMap &&document)
{
    rewriteItems(
        document, RuleSection, [](QVariantMap &rule) { rule.insert(QStringLiteral("cert"), QStringLiteral("None")); });
    return std::move(document);
}

} // namespace vek::core
