#include "core/engine/updatepool.h"

#include "common/update/packagedb.h"

namespace vek::core {

UpdatePool::UpdatePool(const QDir &enginePackagesDir, const QDir &databasePackagesDir,
    const update::RemoteFile &metadescriptorFile, update::PackageDb *enginePackages,
    update::PackageDb *databasePackages, audit::AuditLog *auditLog, CoreStatusManager *statusManager,
    const QSet<QString> &engineIdFilter, int cycleIntervalMs, const Clock *clock)
    : update::UpdatePool(enginePackagesDir, databasePackagesDir, metadescriptorFile, enginePackages, databasePackages,
        auditLog, engineIdFilter)
    , m_statusManager(statusManager)
    , m_cycleIntervalMs(cycleIntervalMs)
    , m_clock(clock)
{
}

UpdatePool::~UpdatePool() = default;

update::Packages UpdatePool::listEnginePackages()
{
    return enginePackages()->fetchPackages();
}

} // namespace vek::core
