#pragma once

#include "common/base/clock.h"
#include "common/update/updatepool.h"

#include <QDir>
#include <QSet>
#include <QString>

namespace vek::core {

class CoreStatusManager;

// The core's package pool: the library's pool and, on the same thread, what the core adds to it.
class UpdatePool : public update::UpdatePool
{
    Q_OBJECT

public:
    // The package databases, the audit log, the status table and the clock outlive the pool.
    UpdatePool(const QDir &enginePackagesDir, const QDir &databasePackagesDir,
        const update::RemoteFile &metadescriptorFile, update::PackageDb *enginePackages,
        update::PackageDb *databasePackages, audit::AuditLog *auditLog, CoreStatusManager *statusManager = nullptr,
        const QSet<QString> &engineIdFilter = { QStringLiteral("*") }, int cycleIntervalMs = 60000,
        const Clock *clock = Clock::system());
    ~UpdatePool() override;

    update::Packages listEnginePackages() override;

private:
    CoreStatusManager *const m_statusManager;
    const int m_cycleIntervalMs;
    const Clock *const m_clock;
};

} // namespace vek::core
