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

// Starts executors on reused threads, keeps the running ones and deletes each once its run has ended: on
// the run's thread, or, when someone listens to its QThread::finished, in the thread that created it
// after them (that thread must then run an event loop).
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
    // Registers and starts any executor; the manager disposes of it. QThread::finished is emitted only
    // when something was connected to it before this call.
    void startExecutor(WorkflowExecutor *executor);
    // New workflows the caller owns, for the nginx configuration.
    QList<BaseWorkflow *> allWorkflows() const;

    const WorkflowFactory *workflowFactory() const { return m_factory; }
    const QVariantMap &extraVariables() const { return m_extraVariables; }
    // The executors started and not yet cleaned up.
    qsizetype runningCount() const;

private:
    enum class Deletion {
        Now, // on the calling thread, which is the run's
        Later, // deleteLater, from the executor's own thread
    };
    // Takes an ended executor out of the running set and deletes it.
    void cleanUp(WorkflowExecutor *executor, Deletion deletion);

    const WorkflowFactory *m_factory;
    mutable QMutex m_mutex; // guards m_running and m_deleting
    std::set<WorkflowExecutor *> m_running;
    qsizetype m_deleting = 0; // ended, left m_running, being deleted
    const QVariantMap m_extraVariables;
    std::unique_ptr<ExecutorPool> m_pool;
};

} // namespace vek::workflow
