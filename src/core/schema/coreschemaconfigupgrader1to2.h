#pragma once

#include "common/schemaconfig/schemaconfigupgrader.h"

namespace vek::core {

// Every rule gets the certificate setting "None".
class CoreSchemaConfigUpgrader1to2 : public schemaconfig::SchemaConfigUpgrader::Upgrader
{
public:
    double fromVersion() const override { return 1.0; }
    double toVersion() const override { return 2.0; }
    QVariantMap upgrade(QVariantMap &&document) override;
};

} // namespace vek::core
