#include "common/workflow/workflowexecutor.h"

#include "common/log/log.h"
#include "common/workflow/baseworkflow.h"
#include "common/workflow/workflowcontext.h"
#include "common/workflow/workflowlog.h"

#include <memory>

namespace vek::workflow {

namespace {

const QString Category = QStringLiteral("common.workflow");

// A thread is started per run. With the default 8 MiB stack the C library keeps only a handful of freed
// stacks for reuse and maps and unmaps the others, each unmap flushing every core's TLB. Sanitizer
// builds use larger frames.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint ExecutorStackSize = 4 * 1024 * 1024;
#else
constexpr uint ExecutorStackSize = 1024 * 1024;
#endif

} // namespace

WorkflowExecutor::WorkflowExecutor(WorkflowContext *context, BaseWorkflow *workflow, bool keepContext)
    : m_context(context)
    , m_workflow(workflow)
    , m_keepContext(keepContext)
{
    setStackSize(ExecutorStackSize);
}

WorkflowExecutor::~WorkflowExecutor()
{
    // A workflow chosen but never run, or left by an exception of its run, is still ours. It refers to
    // the context, so it goes first.
    delete m_workflow;
    delete m_context;
}

void WorkflowExecutor::stop()
{
    requestInterruption();
}

void WorkflowExecutor::execute()
{
    // A prepare() that picked nothing counts as not ready rather than running a null workflow.
    if (!prepare() || !m_workflow)
        throw Exception(QStringLiteral("Workflow not ready to run."));
    // The ids are formatted only when the lines are logged.
    VEK_LOG_DEBUG(34, Category, "Workflow started", { "id", debugText(static_cast<const void *>(m_workflow)) });
    m_workflow->run();
    afterRun();
    VEK_LOG_DEBUG(35, Category, "Workflow finished", { "id", debugText(static_cast<const void *>(m_workflow)) });
    delete m_workflow;
    m_workflow = nullptr;
}

void WorkflowExecutor::finalize()
{
    if (m_keepContext)
        return;
    // The workflow holds the context: whatever path left it behind, it goes with the context.
    delete m_workflow;
    m_workflow = nullptr;
    delete m_context;
    m_context = nullptr;
}

bool WorkflowExecutor::prepare()
{
    return true;
}

bool WorkflowExecutor::afterRun()
{
    return true;
}

} // namespace vek::workflow
