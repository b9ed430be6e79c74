#pragma once

#include "common/base/basethread.h"

#include <atomic>

namespace vek::workflow {

class BaseWorkflow;
class WorkflowContext;

// The thread of one workflow run: prepares the workflow, runs it and disposes of it and, unless told to
// keep it, of the run's context (which closes a REST connection gracefully). The manager runs it on a
// reused thread (runOnCurrentThread), where it stands in for a thread of its own.
class WorkflowExecutor : public BaseThread
{
    Q_OBJECT

public:
    // Takes ownership of the context and of the workflow (which may be null until prepare() picks one).
    WorkflowExecutor(WorkflowContext *context, BaseWorkflow *workflow, bool keepContext);
    ~WorkflowExecutor() override;

    // Asks the thread to stop; waits and runs notice it at their next poll or block boundary.
    virtual void stop();

    // These hide QThread's own, which only reach an executor started as a thread of its own.
    void requestInterruption();
    bool isInterruptionRequested() const;

    enum class EndSignal {
        Finished, // QThread::finished, emitted in the executor's thread, which must run an event loop
        None, // the caller learns of the end when the call returns
    };

    // Whether anything is connected to QThread::finished.
    bool isEndObserved() const;

    // Runs the work on the calling thread as on a thread of its own (its object name, its stop request),
    // then signals the end as asked. After a Finished signal the executor is not touched by the calling
    // thread.
    void runOnCurrentThread(EndSignal end = EndSignal::Finished);

protected:
    void execute() override;
    void finalize() override;
    // On the executor's thread before the run; false means nothing is run.
    virtual bool prepare();
    virtual bool afterRun();

    WorkflowContext *m_context = nullptr;
    BaseWorkflow *m_workflow = nullptr;
    bool m_keepContext = false;

private:
    std::atomic<bool> m_stopRequested { false };
};

} // namespace vek::workflow
