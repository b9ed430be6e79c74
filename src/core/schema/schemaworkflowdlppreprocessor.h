#pragma once

#include "common/schemaconfig/schemaconfig.h"

namespace vek::core {

class CoreStatusManager;

// Read side: hangs the installed data-loss-prevention engine's option fields into the "dlp" page and
// completes its default option values.
class SchemaWorkflowDLPPreProcessor : public schemaconfig::SchemaConfig::PreProcessor
{
public:
    explicit SchemaWorkflowDLPPreProcessor(CoreStatusManager *statusManager); // not owned
    QVariantMap process(const QVariantMap &item) override;

private:
    CoreStatusManager *const m_statusManager;
};

} // namespace vek::core
