#pragma once

#include "common/schemaconfig/schemaconfigupgrader.h"

namespace vek::core {

// Rules with data-loss prevention get a certainty threshold; others lose it.
class CoreSchemaConfigUpgrader7to8 : public schemaconfig::SchemaConfigUpgrader::Upgrader
{
public:
    double fromVersion() const override { return 7.0; }
    double toVersion() const override { return 8.0; }
    QVariantMap upgrade(QVariantMap &&document) override;
};

} // namespace vek::core
