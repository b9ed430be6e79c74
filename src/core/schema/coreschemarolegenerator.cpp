/*
 * Builds two parallel lists in which a value and its label share an index, so both have to grow
 * together and in the same order.
 */
#include "core/schema/coreschemarolegenerator.h"

#include "common/rest/rolefeature.h"

namespace vek::core {

CoreSchemaRoleGenerator::CoreSchemaRoleGenerator(rest::RoleFeature *roleFeature)
    : m_roleFeature(roleFeature)
{
}

CoreSchemaRoleGenerator::~CoreSchemaRoleGenerator() = default;

QVariantMap CoreSchemaRoleGenerator::generate()
{
    QVariantList values { QStringLiteral("#"), QStringLiteral("*") };
    QVariantList labels { QStringLiteral("Everybody"), QStringLiteral("Every Authenticated") };
    for (const rest::Role &role : m_roleFeature->getAllRoles(false)) {
        // The id goes in as a quint64 variant, so the list mixes the two leading strings with
        // numbers.
        values.append(QVariant::fromValue<quint64>(role.id));
        labels.append(role.display_name);
    }
    return { { QStringLiteral("values"), values }, { QStringLiteral("labels"), labels } };
}

} // namespace vek::core
