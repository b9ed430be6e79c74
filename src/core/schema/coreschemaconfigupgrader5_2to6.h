#pragma once

#include "common/schemaconfig/schemaconfigupgrader.h"

namespace vek::core {

// File-group options of rules and workflows take their 6.0 shape.
class CoreSchemaConfigUpgrader5_2to6 : public schemaconfig::SchemaConfigUpgrader::Upgrader
{
public:
    double fromVersion() const override { return 5.2; }
    double toVersion() const override { return 6.0; }
    QVariantMap upgrade(QVariantMap &&document) override;

    // One "option_values" map with its 5.2 file groups in the 6.0 form.
    static QVariantMap convertFileGroups(const QVariantMap &options);
};

} // namespace vek::core
