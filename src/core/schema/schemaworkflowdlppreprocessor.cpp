/*
 * Feeds the status manager's data-loss-prevention preferences to applyEnginePage. An engine
 * default "timeout" becomes "dlp.filescan.timeout" and is added only if that key is absent, so a
 * value filled in earlier wins.
 */
#include "core/schema/schemaworkflowdlppreprocessor.h"

#include "core/engine/corestatusmanager.h"
#include "core/schema/workflowenginepage.h"

namespace vek::core {

SchemaWorkflowDLPPreProcessor::SchemaWorkflowDLPPreProcessor(CoreStatusManager *statusManager)
    : m_statusManager(statusManager)
{
}

QVariantMap SchemaWorkflowDLPPreProcessor::process(const QVariantMap &item)
{
    return workflowform::applyEnginePage(item, m_statusManager->dlpPreferences(), QStringLiteral("dlp"),
        workflowform::EngineFieldMerge::AfterExistingWithoutPlaceholder, QStringLiteral("dlp.filescan.%1"));
}

} // namespace vek::core
