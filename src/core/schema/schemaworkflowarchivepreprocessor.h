#pragma once

#include "common/schemaconfig/schemaconfig.h"

namespace vek::core {

class CoreStatusManager;

// Read side: offers the password-retention choices that the active engines' encryption support allows,
// on the "ds" page (archive extraction) and on the "compression" page.
class SchemaWorkflowArchivePreProcessor : public schemaconfig::SchemaConfig::PreProcessor
{
public:
    explicit SchemaWorkflowArchivePreProcessor(CoreStatusManager *statusManager); // not owned
    QVariantMap process(const QVariantMap &item) override;

private:
    CoreStatusManager *const m_statusManager;
};

} // namespace vek::core
