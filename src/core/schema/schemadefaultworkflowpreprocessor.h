#pragma once

#include "common/schemaconfig/schemaconfig.h"

namespace vek::core {

// Read side, first step: puts the built-in workflow into every workflow item and the fixed option values
// into the three built-in templates.
class SchemaDefaultWorkflowPreProcessor : public schemaconfig::SchemaConfig::PreProcessor
{
public:
    SchemaDefaultWorkflowPreProcessor();
    QVariantMap process(const QVariantMap &item) override;

private:
    QVariantMap m_template; // read once; empty when the resource is missing or not a JSON object
};

} // namespace vek::core
