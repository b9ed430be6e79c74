#pragma once

#include "common/schemaconfig/schemaconfigupgrader.h"

namespace vek::core {

// Archive options of data sanitization move to the "compression" module, with the switch
// "compression.quindle_cdr".
class CoreSchemaConfigUpgrader11to12 : public schemaconfig::SchemaConfigUpgrader::Upgrader
{
public:
    double fromVersion() const override { return 11.0; }
    double toVersion() const override { return 12.0; }
    QVariantMap upgrade(QVariantMap &&document) override;
};

} // namespace vek::core
