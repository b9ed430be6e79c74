#pragma once

namespace vek {
class ServiceRegistry;
}

namespace vek::core {

class CachingWorker;
class ScanDbPrivate;

// The cache worker of the deployment mode ("global/dbmode"): 4 the shared scan database, 2 the shared-cache
// module, any other mode the base, which caches nothing. Checks the "cached_scan" schema first, so a
// mismatch throws vek::Exception. The caller owns the worker.
CachingWorker *createCachingWorker(ServiceRegistry *registry, ScanDbPrivate *scanDbPrivate);

} // namespace vek::core
