#pragma once

#include <QMap>
#include <QString>

#include <functional>

namespace vek::workflow {

class BaseWorkflowBlock;
class WorkflowContext;

// Makes a new block for a context; the caller owns it. A creator only constructs.
using BlockCreator = std::function<BaseWorkflowBlock *(WorkflowContext *)>;

// The host's block types by name (exact, case-sensitive).
using BlockRegistry = QMap<QString, BlockCreator>;

// Null when the name is not registered; a name registered with an empty creator throws
// std::bad_function_call.
BaseWorkflowBlock *createBlock(const BlockRegistry &registry, const QString &type, WorkflowContext *context);

} // namespace vek::workflow
