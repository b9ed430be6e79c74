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

// Adds the built-in secure-storage rule when the document lacks it.
class CoreSchemaConfigUpgrader6_1to7 : public schemaconfig::SchemaConfigUpgrader::Upgrader
{
public:
    double fromVersion() const override { return 6.1; }
    double toVersion() const override { return 7.0; }
    // Throws vek::Exception when the rule is needed and its resource is missing or malformed.
    QVariantMap upgrade(QVariantMap &&document) override;
};

// Rules with data-loss prevention get a certainty threshold; others lose it.
class CoreSchemaConfigUpgrader7to8 : public schemaconfig::SchemaConfigUpgrader::Upgrader
{
public:
    double fromVersion() const override { return 7.0; }
    double toVersion() const override { return 8.0; }
    QVariantMap upgrade(QVariantMap &&document) override;
};

// Rules get the webhook-signature settings, switched off.
class CoreSchemaConfigUpgrader8to9 : public schemaconfig::SchemaConfigUpgrader::Upgrader
{
public:
    double fromVersion() const override { return 8.0; }
    double toVersion() const override { return 9.0; }
    QVariantMap upgrade(QVariantMap &&document) override;
};

} // namespace vek::core
