/*
 * Stores the module configuration at construction and the host later, so extensionManager returns
 * null until setExtensionManager has been called.
 */
#include "core/agent/moduleclient.h"

namespace vek::core {

ModuleClient::ModuleClient(const QVariantMap &configuration)
    : m_configuration(configuration)
{
}

ModuleClient::~ModuleClient() = default;

QVariantMap ModuleClient::configuration() const
{
    return m_configuration;
}

void ModuleClient::setExtensionManager(Extension::ExtensionManager *host)
{
    m_extensionManager = host;
}

} // namespace vek::core
