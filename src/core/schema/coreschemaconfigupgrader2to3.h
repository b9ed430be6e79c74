#pragma once

#include "common/schemaconfig/schemaconfigupgrader.h"

namespace vek::core {

// A rule's certificate setting becomes the "allow_cert" group.
class CoreSchemaConfigUpgrader2to3 : public schemaconfig::SchemaConfigUpgrader::Upgrader
{
public:
    double fromVersion() const override { return 2.0; }
    double toVersion() const override { return 3.0; }
    QVariantMap upgrade(QVariantMap &&document) override;
};

} // namespace vek::core
