#pragma once

#include "common/schemaconfig/schemaconfigupgrader.h"

namespace vek::core {

// Repairs the character class "[\w-.,]" in the rules' data-loss-prevention regular expressions.
class CoreSchemaConfigUpgrader10to11 : public schemaconfig::SchemaConfigUpgrader::Upgrader
{
public:
    double fromVersion() const override { return 10.0; }
    double toVersion() const override { return 11.0; }
    QVariantMap upgrade(QVariantMap &&document) override;
};

} // namespace vek::core
