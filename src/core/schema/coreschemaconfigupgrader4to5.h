#pragma once

#include "common/schemaconfig/schemaconfigupgrader.h"

namespace vek::core {

// A zone admitting every IPv4 network becomes the wildcard zone.
class CoreSchemaConfigUpgrader4to5 : public schemaconfig::SchemaConfigUpgrader::Upgrader
{
public:
    double fromVersion() const override { return 4.0; }
    double toVersion() const override { return 5.0; }
    QVariantMap upgrade(QVariantMap &&document) override;
};

} // namespace vek::core
