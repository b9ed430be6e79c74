#pragma once

#include "common/schemaconfig/schemaconfig.h"

namespace vek::core {

// Read side: completes the option values of an item over the built-in workflow with the defaults of the
// options it does not set.
class SchemaWorkflowDefaultOptionsPreProcessor : public schemaconfig::SchemaConfig::PreProcessor
{
public:
    SchemaWorkflowDefaultOptionsPreProcessor() = default;
    QVariantMap process(const QVariantMap &item) override;
};

} // namespace vek::core
