#pragma once

#include "common/schemaconfig/schemaconfig.h"

namespace vek::rest {
class AsymmetricKeyManager;
}

namespace vek::core {

// The choices of the policy's asymmetric-key selectors, as the key cache holds them.
class CoreSchemaAsymKeyGenerator : public schemaconfig::SchemaConfig::SchemaConfigGenerator
{
public:
    explicit CoreSchemaAsymKeyGenerator(rest::AsymmetricKeyManager *keyManager);
    ~CoreSchemaAsymKeyGenerator() override;

    QVariantMap generate() override;

private:
    rest::AsymmetricKeyManager *m_keyManager;
};

} // namespace vek::core
