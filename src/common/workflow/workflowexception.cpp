/*
 * Passes the message to Exception with 0 as second argument.
 */
#include "common/workflow/workflowexception.h"

namespace vek::workflow {

WorkflowException::WorkflowException(const QString &message)
    : Exception(message, 0)
{
}

} // namespace vek::workflow
