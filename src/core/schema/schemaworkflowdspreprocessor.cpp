/*
 * Feeds the status manager's content-disarm preferences to applyEnginePage. An engine default
 * "retry" becomes "ds.filescan.retry", and a value the item already has under that key is kept.
 */
#include "core/schema/schemaworkflowdspreprocessor.h"

#include "core/engine/corestatusmanager.h"
#include "core/schema/workflowenginepage.h"

namespace vek::core {

SchemaWorkflowDSPreProcessor::SchemaWorkflowDSPreProcessor(CoreStatusManager *statusManager)
    : m_statusManager(statusManager)
{
}

QVariantMap SchemaWorkflowDSPreProcessor::process(const QVariantMap &item)
{
    return workflowform::applyEnginePage(item, m_statusManager->dsPreferences(), QStringLiteral("ds"),
        workflowform::EngineFieldMerge::BeforeExisting, QStringLiteral("ds.filescan.%1"));
}

} // namespace vek::core
