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

// Archive options of data sanitization move to the "compression" module, with the switch
// "compression.quindle_cdr".
class CoreSchemaConfigUpgrader11to12 : public schemaconfig::SchemaConfigUpgrader::Upgrader
{
public:
    double fromVersion() const override { return 11.0; }
    double toVersion() const override { return 12.0; }
    QVariantMap upgrade(QVariantMap &&document) override;
};

// The external-scanner time-out moves to the "external_scanner" module.
class CoreSchemaConfigUpgrader12to13 : public schemaconfig::SchemaConfigUpgrader::Upgrader
{
public:
    double fromVersion() const override { return 12.0; }
    double toVersion() const override { return 13.0; }
    QVariantMap upgrade(QVariantMap &&document) override;
};

} // namespace vek::core
