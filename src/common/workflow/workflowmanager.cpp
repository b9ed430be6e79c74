#include "common/workflow/workflowmanager.h"

#include "common/base/sanitizerannotations.h"
#include "common/log/log.h"
#include "common/workflow/executorpool.h"
#include "common/workflow/restworkflowexecutor.h"
#include "common/workflow/workflowexecutor.h"
#include "common/workflow/workflowfactory.h"
#include "common/workflow/workflowlog.h"

#include <utility>

namespace vek::workflow {

namespace {

const QString Category = QStringLiteral("common.workflow");

} // namespace

WorkflowManager::WorkflowManager(const WorkflowFactory *factory, const QVariantMap &extraVariables)
    : m_factory(factory)
    , m_extraVariables(extraVariables)
    , m_pool(std::make_unique<ExecutorPool>())
{
}

WorkflowManager::~WorkflowManager()
{
    {
        QMutexLocker locker(&m_mutex);
        for (WorkflowExecutor *executor : m_running)
            executor->stop();
    }
    m_pool.reset();
    // Queued ends would reach a manager that is gone; deleting an executor drops what was queued for it.
    QMutexLocker locker(&m_mutex);
    for (WorkflowExecutor *executor : std::exchange(m_running, {}))
        delete executor;
}

void WorkflowManager::runRestRequest(socket_descriptor socketDescriptor)
{
    startExecutor(new RestWorkflowExecutor(socketDescriptor, m_factory, m_extraVariables));
}

void WorkflowManager::startExecutor(WorkflowExecutor *executor)
{
    {
        QMutexLocker locker(&m_mutex);
        m_running.insert(executor);
    }
    VEK_LOG_DEBUG(478, Category, "WorkflowExecutor started", { "id", debugText(executor) });
    if (executor->isEndObserved()) {
        // Its observers hear of the end in the executor's own thread, and the clean-up follows them there.
        connect(executor, &QThread::finished, executor, [this, executor] {
            // The end reaches us through Qt's own signalling, which ThreadSanitizer cannot see into.
            sanitizerAcquire(executor);
            cleanUp(executor, Deletion::Later);
        });
        m_pool->start(executor);
        return;
    }
    // Nobody listens for the end, so the clean-up runs on the pool thread as the run ends. A queued end
    // would wake this thread twice per request (the end, then the deferred delete), which cost more than
    // the rest of its share of a REST request.
    m_pool->start(executor, [this](WorkflowExecutor *ended) { cleanUp(ended, Deletion::Now); });
}

QList<BaseWorkflow *> WorkflowManager::allWorkflows() const
{
    return m_factory->allWorkflows();
}

qsizetype WorkflowManager::runningCount() const
{
    QMutexLocker locker(&m_mutex);
    return qsizetype(m_running.size()) + m_deleting;
}

void WorkflowManager::cleanUp(WorkflowExecutor *executor, Deletion deletion)
{
    // Out of the running set, the destructor neither stops nor deletes it; until it is deleted here, it
    // still counts as running.
    {
        QMutexLocker locker(&m_mutex);
        m_running.erase(executor);
        if (deletion == Deletion::Now)
            ++m_deleting;
    }
    VEK_LOG_DEBUG(480, Category, "WorkflowExecutor finished", { "id", debugText(executor) });
    if (deletion == Deletion::Later) {
        executor->deleteLater();
        return;
    }
    // Nothing was posted to it, so it can go on this thread.
    delete executor;
    QMutexLocker locker(&m_mutex);
    --m_deleting;
}

} // namespace vek::workflow
