#pragma once

#include "common/base/basethread.h"

namespace vek::workflow {

class BaseWorkflow;
class WorkflowContext;

// The thread of one workflow run: prepares the workflow, runs it and disposes of it and, unless told to
// keep it, of the run's context (which closes a REST connection gracefully).
class WorkflowExecutor : public BaseThread
{
    Q_OBJECT

public:
    // Takes ownership of the context and of the workflow (which may be null until prepare() picks one).
    WorkflowExecutor(WorkflowContext *context, BaseWorkflow *workflow, bool keepContext);
    ~WorkflowExecutor() override;

    // Asks the thread to stop; waits and runs notice it at their next poll or block boundary.
    virtual void stop();

protected:
    void execute() override;
    void finalize() override;
    // On the executor's thread before the run; false means nothing is run.
    virtual bool prepare();
    virtual bool afterRun();

    WorkflowContext *m_context = nullptr;
    BaseWorkflow *m_workflow = nullptr;
    bool m_keepContext = false;
};

} // namespace vek::workflow
