#pragma once

#include "common/schemaconfig/schemaconfigupgrader.h"

namespace vek::core {

// The rules' whitelist settings leave the file-scan group for the "whitelist" group.
class CoreSchemaConfigUpgrader3to4 : public schemaconfig::SchemaConfigUpgrader::Upgrader
{
public:
    double fromVersion() const override { return 3.0; }
    double toVersion() const override { return 4.0; }
    QVariantMap upgrade(QVariantMap &&document) override;
};

} // namespace vek::core
