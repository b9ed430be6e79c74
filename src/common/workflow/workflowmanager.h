#pragma once

#include "common/workflow/socketdescriptor.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QVariantMap>

#include <memory>
#include <set>

namespace vek::workflow {

class BaseWorkflow;
class ExecutorPool;
class WorkflowExecutor;
class WorkflowFactory;

// Starts executors on reused threads, keeps the running ones and deletes each, in the thread that created
// it (which must run an event loop), once its run has finished.
class WorkflowManager : public QObject
{
    Q_OBJECT

public:
    // extraVariables go into the context of every executor the manager creates.
    WorkflowManager(const WorkflowFactory *factory, const QVariantMap &extraVariables);
    // Asks the running executors to stop, waits for their runs and deletes them.
    ~WorkflowManager() override;

    // Creates and starts the executor of one REST connection; returns at once.
    void runRestRequest(socket_descriptor socketDescriptor);
    // Registers and starts any executor; the manager disposes of it.
    void startExecutor(WorkflowExecutor *executor);
    // New workflows the caller owns, for the nginx configuration.
    QList<BaseWorkflow *> allWorkflows() const;

    const WorkflowFactory *workflowFactory() const { return m_factory; }
    const QVariantMap &extraVariables() const { return m_extraVariables; }
    // The executors started and not yet cleaned up.
    qsizetype runningCount() const;

private:
    void onExecutorFinished(WorkflowExecutor *executor);

    const WorkflowFactory *m_factory;
    mutable QMutex m_mutex; // guards m_running
    std::set<WorkflowExecutor *> m_running;
    const QVariantMap m_extraVariables;
    std::unique_ptr<ExecutorPool> m_pool;
};

} // namespace vek::workflow
