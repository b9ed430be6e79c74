#pragma once

#include "common/schemaconfig/schemaconfigupgrader.h"

namespace vek::core {

// Adds the built-in secure-storage rule when the document lacks it.
class CoreSchemaConfigUpgrader6_1to7 : public schemaconfig::SchemaConfigUpgrader::Upgrader
{
public:
    double fromVersion() const override { return 6.1; }
    double toVersion() const override { return 7.0; }
    // Throws vek::Exception when the rule is needed and its resource is missing or malformed.
    QVariantMap upgrade(QVariantMap &&document) override;
};

} // namespace vek::core
