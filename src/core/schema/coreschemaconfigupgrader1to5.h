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

// A rule's certificate setting becomes the "allow_cert" group.
class CoreSchemaConfigUpgrader2to3 : public schemaconfig::SchemaConfigUpgrader::Upgrader
{
public:
    double fromVersion() const override { return 2.0; }
    double toVersion() const override { return 3.0; }
    QVariantMap upgrade(QVariantMap &&document) override;
};

// The rules' whitelist settings leave the file-scan group for the "whitelist" group.
class CoreSchemaConfigUpgrader3to4 : public schemaconfig::SchemaConfigUpgrader::Upgrader
{
public:
    double fromVersion() const override { return 3.0; }
    double toVersion() const override { return 4.0; }
    QVariantMap upgrade(QVariantMap &&document) override;
};

// A zone admitting every IPv4 network becomes the wildcard zone.
class CoreSchemaConfigUpgrader4to5 : public schemaconfig::SchemaConfigUpgrader::Upgrader
{
public:
    double fromVersion() const override { return 4.0; }
    double toVersion() const override { return 5.0; }
    QVariantMap upgrade(QVariantMap &&document) override;
};

} // namespace vek::core
