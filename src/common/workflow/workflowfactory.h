#pragma once

#include "common/workflow/workflowcontext.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <string>

namespace vek {
class VEKEvent;
}

namespace vek::workflow {

class BaseWorkflow;

// The server's table of workflow definitions: creates the workflow that answers a REST request, an
// internal event or a name. The tables are fixed at construction, so lookups from any thread take no lock.
class WorkflowFactory : public QObject
{
    Q_OBJECT

public:
    // The services, block types and loader go into the base context that every run's context copies.
    // Definitions found by name are listed as ":/workflows/<file name>"; restTriggers maps a front-end
    // method number to the paths to try, in order.
    WorkflowFactory(ServiceRegistry *serviceRegistry, const BlockRegistry *blockRegistry,
        const QSharedPointer<WorkflowConfigurationLoader> &loader, const QStringList &workflowPaths,
        const QMap<QString, QString> &internalTriggers, const QMap<int, QStringList> &restTriggers);
    ~WorkflowFactory() override;

    // A copy of the base context, one level deeper: what every run starts from.
    WorkflowContext context() const;

    // Each returns a new workflow the caller owns, or null; a definition that cannot be loaded throws.
    BaseWorkflow *createByName(WorkflowContext *context, const QString &name) const;
    BaseWorkflow *createForRestTrigger(WorkflowContext *context, int method, const std::string &url) const;
    // Copies the event's values into the context's variables when a workflow is found.
    BaseWorkflow *createForInternalTrigger(WorkflowContext *context, const VEKEvent &event) const;
    // Every listed workflow but the internal one, made with the base context; for the nginx configuration.
    QList<BaseWorkflow *> allWorkflows() const;

private:
    Q_DISABLE_COPY(WorkflowFactory)

    // Mutable only because workflows keep a non-const context; allWorkflows' workflows are never run.
    mutable WorkflowContext m_baseContext;
    const QStringList m_workflowPaths;
    const QMap<QString, QString> m_internalTriggers;
    const QMap<int, QStringList> m_restTriggers;
};

} // namespace vek::workflow
