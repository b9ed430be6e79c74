/*
 * Reduces an item to what has to be stored. The computed form is dropped from all items, a
 * non-mutable item also loses its workflow and option values, and an item over the default
 * workflow loses only the workflow.
 */
#include "core/schema/schemaworkflowstorepreprocessor.h"

#include "common/log/log.h"
#include "core/schema/workflowform.h"

namespace vek::core {

using namespace workflowform;

QVariantMap SchemaWorkflowStorePreProcessor::process(const QVariantMap &item)
{
    QVariantMap result = item;
    result.remove(KeyWorkflowUi);
    // The read side fills a built-in template's workflow and option values in again.
    if (!isMutable(item)) {
        // Empty maps are inserted instead of removing the keys, so both keys stay present in the
        // stored item.
        result.insert(KeyWorkflow, QVariantMap());
        result.insert(KeyOptionValues, QVariantMap());
        return result;
    }
    if (usesDefaultWorkflow(item)) {
        VEK_LOG_DEBUG(2802, QStringLiteral("core.config"),
            QStringLiteral("Workflow uses default workflow json, not storing json"),
            { "name", item.value(KeyName).toString() });
        result.insert(KeyWorkflow, QVariantMap());
    }
    return result;
}

} // namespace vek::core
