#pragma once

#include "common/base/exception.h"

namespace vek::workflow {

// A failure of the workflow engine itself (a reply that could not be sent, a definition the run cannot follow).
class WorkflowException : public Exception
{
public:
    explicit WorkflowException(const QString &message);
};

} // namespace vek::workflow
