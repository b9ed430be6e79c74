/*
 * Chooses the cache implementation once, at creation; a later change of mode does not replace a
 * worker already handed out.
 */
#include "core/scan/cachingworkerfactory.h"

#include "common/base/extensionmanager.h"
#include "common/base/serviceregistry.h"
#include "common/config/coreconfigloader.h"
#include "common/config/deploymentmode.h"
#include "core/scan/morvelcachingworker.h"
#include "core/scan/scandbprivate.h"
#include "core/scan/sharedcachingworker.h"

namespace vek::core {

CachingWorker *createCachingWorker(ServiceRegistry *registry, ScanDbPrivate *scanDbPrivate)
{
    // Runs before the mode is read, so `scanDbPrivate` must not be null even when the base worker
    // is chosen.
    scanDbPrivate->checkCachedScanSchema();
    const auto *configuration = registry->get<CoreConfigLoader>();
    // Without a registered loader the default mode decides.
    const int mode = configuration ? configuration->dbMode() : DefaultDeploymentMode;
    if (mode == SharedMode)
        return new SharedCachingWorker(scanDbPrivate);
    if (mode == InstanceMode)
        return new MorvelCachingWorker(registry->get<Extension::ExtensionManager>(), scanDbPrivate->instanceId());
    return new CachingWorker();
}

} // namespace vek::core
