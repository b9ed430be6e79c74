#include "common/workflow/workflowexecutor.h"

#include "common/base/sanitizerannotations.h"
#include "common/log/log.h"
#include "common/workflow/baseworkflow.h"
#include "common/workflow/workflowcontext.h"
#include "common/workflow/workflowlog.h"

#include <QCoreApplication>
#include <QMetaMethod>

#include <memory>

namespace vek::workflow {

namespace {

const QString Category = QStringLiteral("common.workflow");

#ifdef VEK_TSAN_ANNOTATIONS
extern "C" void AnnotateIgnoreReadsBegin(const char *file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char *file, int line);
extern "C" void AnnotateIgnoreWritesBegin(const char *file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char *file, int line);
#endif

// Posting to another thread appends to that thread's event list under Qt's own lock, which
// ThreadSanitizer cannot see; a thread created for the post was ordered by its creation, a reused one is
// not. The post's accesses are therefore left unchecked.
template<typename Post>
void postUnchecked(Post post)
{
#ifdef VEK_TSAN_ANNOTATIONS
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
#endif
    post();
#ifdef VEK_TSAN_ANNOTATIONS
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
#endif
}

} // namespace

WorkflowExecutor::WorkflowExecutor(WorkflowContext *context, BaseWorkflow *workflow, bool keepContext)
    : m_context(context)
    , m_workflow(workflow)
    , m_keepContext(keepContext)
{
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

void WorkflowExecutor::requestInterruption()
{
    m_stopRequested.store(true, std::memory_order_release);
    QThread::requestInterruption();
}

bool WorkflowExecutor::isInterruptionRequested() const
{
    if (m_stopRequested.load(std::memory_order_acquire) || QThread::isInterruptionRequested())
        return true;
    // A request to the thread the run borrows counts as well.
    return currentWorkThread() == this && isCurrentWorkInterrupted();
}

bool WorkflowExecutor::isEndObserved() const
{
    return isSignalConnected(QMetaMethod::fromSignal(&QThread::finished));
}

void WorkflowExecutor::runOnCurrentThread(EndSignal end)
{
    QThread *const thread = QThread::currentThread();
    const QString threadName = thread->objectName();
    // Code of the run that asks its thread for its name gets the executor's, as on a thread of its own.
    thread->setObjectName(objectName());
    const QMetaObject::Connection naming
        = connect(this, &QObject::objectNameChanged, [thread](const QString &name) { thread->setObjectName(name); });
    {
        const BorrowedThreadScope scope(this, &m_stopRequested);
        run();
    }
    disconnect(naming);
    thread->setObjectName(threadName);
    // As at the end of a thread of its own, objects the run left for deletion go now.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (end == EndSignal::None)
        return;
    // Whoever handles the end (exception(), deletion) sees all of the above.
    sanitizerRelease(this);
    // Emitted in the executor's own thread: its receivers there may delete it, so nothing here may touch
    // it once the call is posted.
    postUnchecked([this] {
        QMetaObject::invokeMethod(
            this, [this] { QMetaObject::invokeMethod(this, "finished", Qt::DirectConnection); }, Qt::QueuedConnection);
    });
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
