/*
 * Starts a core database facade in a fixed order: the extension host, then the instance's name and
 * mode, and last one of two virtual start steps, so that an override finds both values already
 * set.
 */
#include "core/scan/coredbprivate.h"

#include "common/base/extensionmanager.h"
#include "common/base/serviceregistry.h"
#include "common/config/coreconfigloader.h"
#include "common/config/deploymentmode.h"

namespace vek::core {

CoreDbPrivate::CoreDbPrivate(const QString &schemaName, int expectedVersion, const Clock *clock)
    : DbPrivate(schemaName, expectedVersion, clock)
{
}

CoreDbPrivate::~CoreDbPrivate() = default;

void CoreDbPrivate::initWithRegistry(ServiceRegistry *registry)
{
    init(registry->get<Extension::ExtensionManager>());

    // Without a registered configuration the name stays empty and the mode stays 1.
    if (const auto *configuration = registry->get<CoreConfigLoader>()) {
        m_instanceName = configuration->instanceName();
        m_dbMode = configuration->dbMode();
    }

    if (m_dbMode == ImpersistentMode)
        startNonPersistent();
    else
        start();
}

bool CoreDbPrivate::start()
{
    return startCleanupTimer(CleanupIntervalMs);
}

void CoreDbPrivate::startNonPersistent() { }

} // namespace vek::core
