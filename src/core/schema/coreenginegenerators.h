#pragma once

#include "common/schemaconfig/schemaconfig.h"

namespace vek::core {

class UpdatePool;

// The choices of the policy's engine selector: each engine the package database knows, by id, labelled
// with its name.
class CoreSchemaEngineGenerator : public schemaconfig::SchemaConfig::SchemaConfigGenerator
{
public:
    explicit CoreSchemaEngineGenerator(UpdatePool *pool);
    ~CoreSchemaEngineGenerator() override;

    QVariantMap generate() override;

private:
    UpdatePool *m_pool;
};

// The choices of the policy's mandatory-engine selector: each engine package the pool lists, by engine id,
// labelled with its name.
class CoreSchemaMandatoryEngineGenerator : public schemaconfig::SchemaConfig::SchemaConfigGenerator
{
public:
    explicit CoreSchemaMandatoryEngineGenerator(UpdatePool *pool);
    ~CoreSchemaMandatoryEngineGenerator() override;

    QVariantMap generate() override;

private:
    UpdatePool *m_pool;
};

} // namespace vek::core
