#pragma once

#include "common/schemaconfig/schemaconfigupgrader.h"

namespace vek::core {

// The external-scanner time-out moves to the "external_scanner" module.
class CoreSchemaConfigUpgrader12to13 : public schemaconfig::SchemaConfigUpgrader::Upgrader
{
public:
    double fromVersion() const override { return 12.0; }
    double toVersion() const override { return 13.0; }
    QVariantMap upgrade(QVariantMap &&document) override;
};

} // namespace vek::core
