/*
 * Each setter replaces a whole record under its write lock and each getter copies it out under the
 * read lock; no method takes two of these locks, so there is no lock order to keep.
 */
#include "common/base/globalasset.h"

#include "common/base/sanitizerannotations.h"

namespace vek {

GlobalAsset::GlobalAsset(QObject *parent)
    : QObject(parent)
{
}

GlobalAsset::~GlobalAsset() = default;

GlobalAsset::MigrationStatus GlobalAsset::migrationStatus() const
{
    QReadLocker locker(&m_migrationStatusLock);
    // Declared after the locker and so destroyed before it: the scope ends while the lock is still
    // held.
    const SanitizerLockScope scope(&m_migrationStatusLock);
    return m_migrationStatus;
}

void GlobalAsset::setMigrationStatus(const MigrationStatus &status)
{
    QWriteLocker locker(&m_migrationStatusLock);
    const SanitizerLockScope scope(&m_migrationStatusLock);
    // A caller that gets, changes one field and sets again can overwrite another thread's update
    // made in between.
    m_migrationStatus = status;
}

GlobalAsset::MigrationRun GlobalAsset::migrationRun() const
{
    QReadLocker locker(&m_migrationRunLock);
    const SanitizerLockScope scope(&m_migrationRunLock);
    return m_migrationRun;
}

void GlobalAsset::setMigrationRun(const MigrationRun &run)
{
    QWriteLocker locker(&m_migrationRunLock);
    const SanitizerLockScope scope(&m_migrationRunLock);
    m_migrationRun = run;
}

GlobalAsset::ReadinessInfo GlobalAsset::readinessInfo() const
{
    QReadLocker locker(&m_readinessLock);
    const SanitizerLockScope scope(&m_readinessLock);
    // The copy is made before the locker is destroyed; the engine list only shares its data until
    // one side changes it.
    return m_readiness;
}

void GlobalAsset::setReadinessInfo(const ReadinessInfo &info)
{
    QWriteLocker locker(&m_readinessLock);
    const SanitizerLockScope scope(&m_readinessLock);
    m_readiness = info;
}

} // namespace vek
