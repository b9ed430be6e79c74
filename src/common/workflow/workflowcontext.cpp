/*
 * Carries shared pointers and a run's variables from context to context, with the copy depth
 * deciding which one closes the REST channel.
 */
#include "common/workflow/workflowcontext.h"

#include "common/communication/restchannel.h"
#include "common/workflow/workflowconfigurationloader.h"

namespace vek::workflow {

namespace {

// The executor's own copy of the factory's base context.
constexpr int ChannelOwnerLevel = 2;

} // namespace

WorkflowContext::WorkflowContext() = default;

// Copies the channel pointer, not the channel. Base level 1 gives 2, and a copy of that gives 3,
// which must not use the channel once its level-2 source is gone.
WorkflowContext::WorkflowContext(const WorkflowContext &other)
    : m_serviceRegistry(other.m_serviceRegistry)
    , m_blockRegistry(other.m_blockRegistry)
    , m_loader(other.m_loader)
    , m_channel(other.m_channel)
    , m_variables(other.m_variables)
    , m_level(other.m_level + 1)
{
}

WorkflowContext::~WorkflowContext()
{
    if (m_level == ChannelOwnerLevel && m_channel) {
        m_channel->close();
        delete m_channel;
        m_channel = nullptr;
    }
}

void WorkflowContext::setVariable(const QString &name, const QVariant &value)
{
    m_variables.insert(name, value);
}

// A name already present takes the new value.
void WorkflowContext::addVariables(const QVariantMap &values)
{
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        m_variables.insert(it.key(), it.value());
}

} // namespace vek::workflow
