#pragma once

#include "common/schemaconfig/schemaconfig.h"

namespace vek::core {

// Store side: drops what the read side computes, so that only the item's own choices are stored.
class SchemaWorkflowStorePreProcessor : public schemaconfig::SchemaConfig::PreProcessor
{
public:
    SchemaWorkflowStorePreProcessor() = default;
    QVariantMap process(const QVariantMap &item) override;
};

} // namespace vek::core
