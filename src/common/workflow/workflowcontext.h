#pragma once

#include "common/workflow/blockregistry.h"

#include <QSharedPointer>
#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace vek {
class ServiceRegistry;
namespace communication {
class RestChannel;
}
} // namespace vek

namespace vek::workflow {

class WorkflowConfigurationLoader;

// What the blocks of one run share: services, block types, the loader, the REST channel and the run's
// variables. The factory holds the base context (level 1); an executor's copy (level 2) owns the channel
// and closes it when it goes; deeper copies never do.
class WorkflowContext
{
public:
    WorkflowContext();
    // Shares the loader and the variables (which then change independently); one level deeper.
    WorkflowContext(const WorkflowContext &other);
    WorkflowContext &operator=(const WorkflowContext &) = delete;
    virtual ~WorkflowContext();

    ServiceRegistry *serviceRegistry() const { return m_serviceRegistry; }
    void setServiceRegistry(ServiceRegistry *registry) { m_serviceRegistry = registry; }
    const BlockRegistry *blockRegistry() const { return m_blockRegistry; }
    void setBlockRegistry(const BlockRegistry *registry) { m_blockRegistry = registry; }
    const QSharedPointer<WorkflowConfigurationLoader> &loader() const { return m_loader; }
    void setLoader(const QSharedPointer<WorkflowConfigurationLoader> &loader) { m_loader = loader; }
    communication::RestChannel *channel() const { return m_channel; }
    // A level-2 context takes ownership.
    void setChannel(communication::RestChannel *channel) { m_channel = channel; }
    QVariantMap &variables() { return m_variables; }
    const QVariantMap &variables() const { return m_variables; }
    int level() const { return m_level; }

    void setVariable(const QString &name, const QVariant &value);
    void addVariables(const QVariantMap &values);

private:
    ServiceRegistry *m_serviceRegistry = nullptr;
    const BlockRegistry *m_blockRegistry = nullptr;
    QSharedPointer<WorkflowConfigurationLoader> m_loader;
    communication::RestChannel *m_channel = nullptr;
    QVariantMap m_variables;
    int m_level = 1;
};

} // namespace vek::workflow
