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
    // Their ends are queued to this thread and would reach a manager that is gone; deleting an executor
    // drops what was queued for it.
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
    connect(executor, &QThread::finished, executor, [this, executor] { onExecutorFinished(executor); });
    VEK_LOG_DEBUG(478, Category, "WorkflowExecutor started", { "id", debugText(executor) });
    m_pool->start(executor);
}

QList<BaseWorkflow *> WorkflowManager::allWorkflows() const
{
    return m_factory->allWorkflows();
}

qsizetype WorkflowManager::runningCount() const
{
    QMutexLocker locker(&m_mutex);
    return qsizetype(m_running.size());
}

void WorkflowManager::onExecutorFinished(WorkflowExecutor *executor)
{
    // The run's end reaches us through Qt's own signalling, which ThreadSanitizer cannot see into.
    sanitizerAcquire(executor);
    {
        QMutexLocker locker(&m_mutex);
        m_running.erase(executor);
    }
    executor->deleteLater();
    VEK_LOG_DEBUG(480, Category, "WorkflowExecutor finished", { "id", debugText(executor) });
}

} // namespace vek::workflow
