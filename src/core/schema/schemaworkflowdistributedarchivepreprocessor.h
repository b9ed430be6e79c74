#pragma once

#include "common/schemaconfig/schemaconfig.h"

namespace vek::core {

// Read side: in the multi-instance database mode, offers sharing archive processing among the core
// instances on the "process_info" page.
class SchemaWorkflowDistributedArchivePreProcessor : public schemaconfig::SchemaConfig::PreProcessor
{
public:
    // The database mode is fixed for the process's lifetime.
    explicit SchemaWorkflowDistributedArchivePreProcessor(int dbMode);
    QVariantMap process(const QVariantMap &item) override;

private:
    const int m_dbMode;
};

} // namespace vek::core
