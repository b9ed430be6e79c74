/*
 * Fills gaps in the option values of items whose workflow carries the default flag. The flag is
 * read from KeyWorkflow, so the workflow must be in the item beforehand.
 */
#include "core/schema/schemaworkflowdefaultoptionspreprocessor.h"

#include "core/schema/defaultworkflowoptions.h"
#include "core/schema/workflowform.h"

namespace vek::core {

using namespace workflowform;

QVariantMap SchemaWorkflowDefaultOptionsPreProcessor::process(const QVariantMap &item)
{
    if (!usesDefaultWorkflow(item))
        return item;
    QVariantMap values = item.value(KeyOptionValues).toMap();
    const QVariantMap &defaults = DefaultWorkflowOptions();
    for (auto it = defaults.constBegin(); it != defaults.constEnd(); ++it) {
        // Presence decides, not content: a stored "scan.filescan" of false stays false although
        // its default is true.
        if (!values.contains(it.key()))
            values.insert(it.key(), it.value());
    }
    QVariantMap result = item;
    result.insert(KeyOptionValues, values);
    return result;
}

} // namespace vek::core
