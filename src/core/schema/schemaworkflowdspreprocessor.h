#pragma once

#include "common/schemaconfig/schemaconfig.h"

namespace vek::core {

class CoreStatusManager;

// Read side: puts the installed content-disarm engine's option fields in front of the "ds" page's own and
// completes its default option values.
class SchemaWorkflowDSPreProcessor : public schemaconfig::SchemaConfig::PreProcessor
{
public:
    explicit SchemaWorkflowDSPreProcessor(CoreStatusManager *statusManager); // not owned
    QVariantMap process(const QVariantMap &item) override;

private:
    CoreStatusManager *const m_statusManager;
};

} // namespace vek::core
