#pragma once

#include "common/schemaconfig/schemaconfig.h"

namespace vek::rest {
class RoleFeature;
}

namespace vek::core {

// The choices of the policy's role selectors: everybody, every signed-in user, then each role by id.
class CoreSchemaRoleGenerator : public schemaconfig::SchemaConfig::SchemaConfigGenerator
{
public:
    explicit CoreSchemaRoleGenerator(rest::RoleFeature *roleFeature);
    ~CoreSchemaRoleGenerator() override;

    QVariantMap generate() override;

private:
    rest::RoleFeature *m_roleFeature;
};

} // namespace vek::core
