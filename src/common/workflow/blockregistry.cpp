/*
 * Looks up a block type by name and has its registered creator build the block for the context.
 */
#include "common/workflow/blockregistry.h"

namespace vek::workflow {

BaseWorkflowBlock *createBlock(const BlockRegistry &registry, const QString &type, WorkflowContext *context)
{
    const auto it = registry.constFind(type);
    if (it == registry.constEnd())
        return nullptr;
    return it.value()(context);
}

} // namespace vek::workflow
