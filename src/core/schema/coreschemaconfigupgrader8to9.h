#pragma once

#include "common/schemaconfig/schemaconfigupgrader.h"

namespace vek::core {

// Rules get the webhook-signature settings, switched off.
class CoreSchemaConfigUpgrader8to9 : public schemaconfig::SchemaConfigUpgrader::Upgrader
{
public:
    double fromVersion() const override { return 8.0; }
    double toVersion() const override { return 9.0; }
    QVariantMap upgrade(QVariantMap &&document) override;
};

} // namespace vek::core
