#pragma once

#include "common/schemaconfig/schemaconfigupgrader.h"

namespace vek::core {

// Content-disarm options move under "ds.filescan."; workflows, and rules whose switches differ from
// their workflow's, get the switch "ds.filescan".
class CoreSchemaConfigUpgrader9to10 : public schemaconfig::SchemaConfigUpgrader::Upgrader
{
public:
    double fromVersion() const override { return 9.0; }
    double toVersion() const override { return 10.0; }
    QVariantMap upgrade(QVariantMap &&document) override;
};

} // namespace vek::core
