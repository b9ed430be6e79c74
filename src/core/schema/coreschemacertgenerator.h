#pragma once

#include "common/schemaconfig/schemaconfig.h"

namespace vek::rest {
class CertManager;
}

namespace vek::core {

// The choices of the policy's certificate selectors: "None", then each certificate by name.
class CoreSchemaCertGenerator : public schemaconfig::SchemaConfig::SchemaConfigGenerator
{
public:
    // The manager may be null; only "None" is offered then.
    explicit CoreSchemaCertGenerator(rest::CertManager *certManager);
    ~CoreSchemaCertGenerator() override;

    QVariantMap generate() override;

private:
    rest::CertManager *m_certManager;
};

} // namespace vek::core
