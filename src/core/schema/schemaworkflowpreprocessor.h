#pragma once

#include "common/schemaconfig/schemaconfig.h"

namespace vek::rest {
class RuleFeature;
}

namespace vek::core {

// Read side: puts the option form of the item's workflow, built by the rule feature, into
// "workflow_ui".
class SchemaWorkflowPreProcessor : public schemaconfig::SchemaConfig::PreProcessor
{
public:
    // Not owned.
    explicit SchemaWorkflowPreProcessor(rest::RuleFeature *ruleFeature);
    QVariantMap process(const QVariantMap &item) override;

private:
    rest::RuleFeature *m_ruleFeature;
};

} // namespace vek::core
