/*
 * Looks up definition paths in tables fixed at construction and builds a BaseWorkflow on the
 * caller's context for a hit. A miss gives null before anything is built, except for REST
 * requests, where the candidates are built and asked in turn. Only the listing of all workflows
 * uses the factory's own base context.
 */
#include "common/workflow/workflowfactory.h"

#include "common/base/vekevent.h"
#include "common/workflow/baseworkflow.h"

#include <memory>

namespace vek::workflow {

namespace {

const QString EmbeddedPrefix = QStringLiteral(":/workflows/");
const QString InternalWorkflowSuffix = QStringLiteral("/internal.workflow");

} // namespace

WorkflowFactory::WorkflowFactory(ServiceRegistry *serviceRegistry, const BlockRegistry *blockRegistry,
    const QSharedPointer<WorkflowConfigurationLoader> &loader, const QStringList &workflowPaths,
    const QMap<QString, QString> &internalTriggers, const QMap<int, QStringList> &restTriggers)
    : m_workflowPaths(workflowPaths)
    , m_internalTriggers(internalTriggers)
    , m_restTriggers(restTriggers)
{
    m_baseContext.setServiceRegistry(serviceRegistry);
    m_baseContext.setBlockRegistry(blockRegistry);
    m_baseContext.setLoader(loader);
}

WorkflowFactory::~WorkflowFactory() = default;

WorkflowContext WorkflowFactory::context() const
{
    // One copy takes level 1 to level 2, the level that closes the channel; a further copy would
    // be level 3 and would not close it.
    return WorkflowContext(m_baseContext);
}

BaseWorkflow *WorkflowFactory::createByName(WorkflowContext *context, const QString &name) const
{
    const QString path = EmbeddedPrefix + name;
    if (!m_workflowPaths.contains(path, Qt::CaseSensitive))
        return nullptr;
    return new BaseWorkflow(path, context);
}

BaseWorkflow *WorkflowFactory::createForRestTrigger(WorkflowContext *context, int method, const std::string &url) const
{
    const auto entry = m_restTriggers.constFind(method);
    if (entry == m_restTriggers.cend())
        return nullptr;
    // The first match wins, so list order is priority; the unique_ptr frees each candidate that
    // does not match.
    for (const QString &path : entry.value()) {
        auto workflow = std::make_unique<BaseWorkflow>(path, context);
        if (workflow->matchesRestTrigger(method, url))
            return workflow.release();
    }
    return nullptr;
}

BaseWorkflow *WorkflowFactory::createForInternalTrigger(WorkflowContext *context, const VEKEvent &event) const
{
    const auto entry = m_internalTriggers.constFind(event.name);
    if (entry == m_internalTriggers.cend())
        return nullptr;
    // Reached only on a hit, so a miss leaves the context untouched. Variables of the same name
    // are overwritten.
    context->addVariables(event.data);
    return new BaseWorkflow(entry.value(), context);
}

QList<BaseWorkflow *> WorkflowFactory::allWorkflows() const
{
    QList<BaseWorkflow *> workflows;
    try {
        for (const QString &path : m_workflowPaths) {
            // The slash in the suffix keeps a name such as my-internal.workflow in the list.
            if (!path.endsWith(InternalWorkflowSuffix, Qt::CaseSensitive))
                workflows.append(new BaseWorkflow(path, &m_baseContext));
        }
    } catch (...) {
        // On a throw the caller gets no list, so the workflows already in it are freed here.
        qDeleteAll(workflows);
        throw;
    }
    return workflows;
}

} // namespace vek::workflow
