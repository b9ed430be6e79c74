/*
 * Moves engine and database packages between their states: from downloaded to staging, and from
 * there to production, to a failed state or back to downloaded. The plain methods hand a result
 * flag to their slots through callOnOwner; the slots check for a stop request, look up the package
 * in the state the step starts from and change its state in the package database. A completed step
 * out of staging also removes the id from m_testedEngineIds or m_testedDatabaseIds, which the test
 * cycle fills. Activation replaces the former production package through promote, and failures and
 * activations go to the audit log.
 */
#include "core/engine/updatepool.h"

#include "common/audit/auditlog.h"
#include "common/base/ownercall.h"
#include "common/log/log.h"
#include "common/update/descriptorcache.h"
#include "common/update/engineid.h"
#include "common/update/packagedb.h"

#include <QFileInfo>

namespace vek::core {

namespace {

const char *const Category = "core.update";

using update::Package;
using update::PackageDb;
using update::PackageState;

bool found(const Package &package)
{
    return !package.engineId.isEmpty();
}

// The name of the directory that holds the package's descriptor: the package databases know a row by it.
QString folderName(const Package &package)
{
    // For a path like "a/b/c.xml" this gives "b", the last directory before the file.
    return QFileInfo(package.descPath).dir().dirName();
}

void logNotFound(quint64 msgid, const char *message, const QString &engineId)
{
    VEK_LOG_INFO(msgid, Category, message, { "id", engineId });
}

} // namespace

// Plain methods: a slot that returns early leaves false.

bool UpdatePool::setEngineStaging(const QString &engineId, const QString &version)
{
    bool ok = false;
    callOnOwner(this, callDirectly(), &UpdatePool::setEngineStaging_slot, &UpdatePool::setEngineStaging_signal,
        engineId, version, &ok);
    return ok;
}

bool UpdatePool::setDatabaseStaging(const QString &engineId)
{
    bool ok = false;
    callOnOwner(this, callDirectly(), &UpdatePool::setDatabaseStaging_slot, &UpdatePool::setDatabaseStaging_signal,
        engineId, &ok);
    return ok;
}

bool UpdatePool::activateEngine(const QString &engineId)
{
    bool ok = false;
    callOnOwner(
        this, callDirectly(), &UpdatePool::activateEngine_slot, &UpdatePool::activateEngine_signal, engineId, &ok);
    return ok;
}

bool UpdatePool::activateDatabase(const QString &engineId)
{
    bool ok = false;
    callOnOwner(
        this, callDirectly(), &UpdatePool::activateDatabase_slot, &UpdatePool::activateDatabase_signal, engineId, &ok);
    return ok;
}

bool UpdatePool::rollbackEngineState(const QString &engineId)
{
    bool ok = false;
    callOnOwner(this, callDirectly(), &UpdatePool::rollbackEngineState_slot, &UpdatePool::rollbackEngineState_signal,
        engineId, &ok);
    return ok;
}

bool UpdatePool::rollbackDatabaseState(const QString &engineId)
{
    bool ok = false;
    callOnOwner(this, callDirectly(), &UpdatePool::rollbackDatabaseState_slot,
        &UpdatePool::rollbackDatabaseState_signal, engineId, &ok);
    return ok;
}

bool UpdatePool::failEngine(const QString &engineId, const QString &version, bool permanently)
{
    bool ok = false;
    callOnOwner(this, callDirectly(), &UpdatePool::failEngine_slot, &UpdatePool::failEngine_signal, engineId, version,
        permanently, &ok);
    return ok;
}

bool UpdatePool::failDatabase(const QString &engineId, bool permanently)
{
    bool ok = false;
    callOnOwner(this, callDirectly(), &UpdatePool::failDatabase_slot, &UpdatePool::failDatabase_signal, engineId,
        permanently, &ok);
    return ok;
}

// Slots.

void UpdatePool::setEngineStaging_slot(const QString &engineId, const QString &version, bool *ok)
{
    *ok = false;
    if (stopRequested())
        return;
    // The caller names the version, as several versions of an engine can be downloaded at once;
    // the database counterpart asks with an empty one.
    const Package package = enginePackages()->fetchPackageOfEngine(engineId, PackageState::Downloaded, version);
    if (!found(package))
        return logNotFound(288, "No engine with given id in downloaded state to staging", engineId);
    enginePackages()->updateState(package.folder, PackageState::Staging);
    *ok = true;
}

void UpdatePool::setDatabaseStaging_slot(const QString &engineId, bool *ok)
{
    *ok = false;
    if (stopRequested())
        return;
    const Package package = databasePackages()->fetchPackageOfEngine(engineId, PackageState::Downloaded, QString());
    if (!found(package))
        return logNotFound(414, "No database with given id in downloaded state to staging", engineId);
    databasePackages()->updateState(package.folder, PackageState::Staging);
    *ok = true;
}

void UpdatePool::rollbackEngineState_slot(const QString &engineId, bool *ok)
{
    if (stopRequested()) {
        *ok = false;
        return;
    }
    // A disabled engine keeps its state. *ok is left as the caller set it, which for
    // rollbackEngineState is false.
    if (enginePackages()->isPackageDisabled(engineId))
        return;
    const Package package = enginePackages()->fetchPackageOfEngine(engineId, PackageState::Staging, QString());
    if (!found(package)) {
        *ok = false;
        return logNotFound(470, "No engine with given id in staging stage to set to downloaded", engineId);
    }
    enginePackages()->updateState(folderName(package), PackageState::Downloaded);
    // Downloaded again and with its claim gone, the package can be picked by a later test cycle;
    // with the claim left in place testPackages would skip the id.
    m_testedEngineIds.remove(update::genericEngineId(engineId));
    *ok = true;
}

// Has no check for a disabled engine: failDatabase_slot, activateDatabase_slot and
// cleanupAfterEngineDisable_slot rely on it to take a database out of staging in just that case.
void UpdatePool::rollbackDatabaseState_slot(const QString &engineId, bool *ok)
{
    *ok = false;
    if (stopRequested())
        return;
    const Package package = databasePackages()->fetchPackageOfEngine(engineId, PackageState::Staging, QString());
    if (!found(package))
        return logNotFound(471, "No database with given id in staging stage to set to downloaded", engineId);
    databasePackages()->updateState(folderName(package), PackageState::Downloaded);
    m_testedDatabaseIds.remove(update::genericEngineId(engineId));
    *ok = true;
}

void UpdatePool::failEngine_slot(const QString &engineId, const QString &version, bool permanently, bool *ok)
{
    if (stopRequested()) {
        *ok = false;
        return;
    }
    if (enginePackages()->isPackageDisabled(engineId))
        return;
    const Package package = enginePackages()->fetchPackageOfEngine(engineId, PackageState::Staging, version);
    if (!found(package)) {
        *ok = false;
        return logNotFound(287, "No engine with given id in staging stage to set to failed", engineId);
    }
    // The choice decides how the engine gets another try: a temporarily failed one is put back to
    // downloaded by a later test cycle, a permanently failed one when a new database turns up for
    // its id.
    enginePackages()->updateState(
        folderName(package), permanently ? PackageState::PermanentlyFailed : PackageState::TemporarilyFailed);
    // Keeps one version per id, the one that failed last; activation removes the entry.
    if (permanently)
        m_permanentlyFailedEngineVersions.insert(engineId, package.version);
    auditPackage(
        package, QStringLiteral("engine"), 2, QStringLiteral("Activation failed, version %1").arg(package.version));
    m_testedEngineIds.remove(update::genericEngineId(engineId));
    *ok = true;
}

void UpdatePool::failDatabase_slot(const QString &engineId, bool permanently, bool *ok)
{
    if (stopRequested()) {
        *ok = false;
        return;
    }
    // With the engine disabled, the database is neither marked as failed nor audited but goes back
    // to downloaded; *ok then tells whether that rollback worked.
    if (enginePackages()->isPackageDisabled(engineId))
        return rollbackDatabaseState_slot(engineId, ok);
    const Package package = databasePackages()->fetchPackageOfEngine(engineId, PackageState::Staging, QString());
    if (!found(package)) {
        *ok = false;
        return logNotFound(413, "No database with given id in staging stage to set to failed", engineId);
    }
    databasePackages()->updateState(
        folderName(package), permanently ? PackageState::PermanentlyFailed : PackageState::TemporarilyFailed);
    if (permanently)
        m_permanentlyFailedDatabaseVersions.insert(engineId, package.version);
    auditPackage(
        package, QStringLiteral("database"), 1, QStringLiteral("Activation failed, version %1").arg(package.version));
    m_testedDatabaseIds.remove(update::genericEngineId(engineId));
    *ok = true;
}

void UpdatePool::activateEngine_slot(const QString &engineId, bool *ok)
{
    if (stopRequested()) {
        *ok = false;
        return;
    }
    if (enginePackages()->isPackageDisabled(engineId))
        return;
    const Package staged = enginePackages()->fetchPackageOfEngine(engineId, PackageState::Staging, QString());
    if (!found(staged)) {
        *ok = false;
        return logNotFound(286, "No engine with given id in staging stage to activate", engineId);
    }
    // What follows depends on this step: if the staged package does not reach production, the
    // older folders, the failure counts and the claim stay as they are.
    if (!promote(enginePackages(), enginePackagesDir(), staged)) {
        *ok = false;
        return;
    }
    // Each folder is marked as removed before it is deleted, so an interruption between the two
    // leaves a leftover folder rather than a usable entry without its files.
    for (const QString &folder : enginePackages()->getOldFolderFromDownloadTime(engineId, staged.dTime)) {
        enginePackages()->updateState(folder, PackageState::Removed);
        enginePackages()->removeDownloadFolder(folder);
    }
    // Drops the counts of all versions of this id, so counting starts afresh with the version now
    // in production.
    m_engineFailureStats.remove(engineId);
    m_permanentlyFailedEngineVersions.remove(engineId);
    auditPackage(staged, QStringLiteral("engine"), 0, QStringLiteral("Activated version %1").arg(staged.version));
    m_testedEngineIds.remove(update::genericEngineId(engineId));
    *ok = true;
}

void UpdatePool::activateDatabase_slot(const QString &engineId, bool *ok)
{
    if (stopRequested()) {
        *ok = false;
        return;
    }
    if (enginePackages()->isPackageDisabled(engineId))
        return rollbackDatabaseState_slot(engineId, ok);
    const Package staged = databasePackages()->fetchPackageOfEngine(engineId, PackageState::Staging, QString());
    const Package failedEngine
        = enginePackages()->fetchPackageOfEngine(engineId, PackageState::PermanentlyFailed, QString());
    // The new database may be what the engine lacked, so a permanently failed engine goes back to
    // downloaded and can be tested again. A lookup without a match has an empty id and so does not
    // equal the one asked for.
    if (failedEngine.engineId == engineId) {
        VEK_LOG_DEBUG(987, Category,
            "New database is activated for permanently failed engine, reset state to downloaded", { "id", engineId });
        enginePackages()->updateState(folderName(failedEngine), PackageState::Downloaded);
    }
    if (!found(staged)) {
        *ok = false;
        return logNotFound(412, "No database with given id in staging stage to activate", engineId);
    }
    if (!promote(databasePackages(), databasePackagesDir(), staged)) {
        *ok = false;
        return;
    }
    m_databaseFailureStats.remove(engineId);
    m_permanentlyFailedDatabaseVersions.remove(engineId);
    auditPackage(staged, QStringLiteral("database"), 0, QStringLiteral("Activated version %1").arg(staged.version));
    m_testedDatabaseIds.remove(update::genericEngineId(engineId));
    *ok = true;
}

bool UpdatePool::promote(PackageDb *packages, const QDir &root, const Package &staged)
{
    // Read before the staged package is promoted: afterwards two packages of this engine are in
    // production, and the lookup could return the new one, which would then be removed.
    const Package production = packages->fetchPackageOfEngine(staged.engineId, PackageState::Production, QString());
    // If the change of state fails, the method ends here with the former production package
    // untouched, so the engine is not left without one.
    if (!packages->updateState(folderName(staged), PackageState::Production))
        return false;
    if (!found(production))
        return true;
    const bool engine = packages == enginePackages();
    const QString folder = folderName(production);
    packages->updateState(folder, PackageState::Removed);
    // compatible asks the cache by absolute path, so the entry has to be dropped under the same
    // path; otherwise the descriptor of a deleted folder could stay cached.
    update::removeCachedDescriptor(root.absoluteFilePath(production.descPath));
    // A folder that cannot be deleted causes just a warning: the states are already changed, so
    // the activation still counts as done.
    if (!removeFolderSafely(root, folder)) {
        const QString path = QDir(root.filePath(folder)).absolutePath();
        if (engine)
            VEK_LOG_WARNING(1792, Category, "Removing package folder failed", { "folder", path });
        else
            VEK_LOG_WARNING(1793, Category, "Removing database folder failed", { "folder", path });
    }
    return true;
}

bool UpdatePool::setProductionTemporarilyFailed(PackageDb *packages, const QString &engineId)
{
    const Package package = packages->fetchPackageOfEngine(engineId, PackageState::Production, QString());
    if (!found(package)) {
        logNotFound(4738, "No engine with given id in production stage to set to temporary failed", engineId);
        return false;
    }
    // The way back leads through the test cycle: resetFailedPackages puts temporarily failed
    // packages back to downloaded, from where they can be tested again.
    packages->updateState(folderName(package), PackageState::TemporarilyFailed);
    return true;
}

void UpdatePool::cleanupAfterEngineDisable_slot()
{
    if (stopRequested())
        return;
    const QStringList staging = databasePackages()->getEngineIdsByState(PackageState::Staging);
    for (const QString &engineId : enginePackages()->getEngineIdsByState(PackageState::Disabled)) {
        if (!staging.contains(engineId, Qt::CaseSensitive))
            continue;
        VEK_LOG_DEBUG(840, Category, "UpdatePool: Disabled engine's database stayed in staging state, rollback it",
            { "id", engineId });
        bool ok = false;
        // Called directly, as this is already a slot of the same object. The result is not needed
        // here, since a lookup without a match logs itself.
        rollbackDatabaseState_slot(engineId, &ok);
    }
}

void UpdatePool::auditPackage(const Package &package, const QString &action, int value, const QString &details)
{
    // Takes the part after the last underscore: a package named "X" with the id "a_b_32" is logged
    // as "X (32)". Without an underscore the whole id stands in the brackets.
    const QString type
        = package.name + QStringLiteral(" (") + package.engineId.section(QLatin1Char('_'), -1) + QLatin1Char(')');
    auditLog()->insertLog(QStringLiteral("update"), type, action, value, details, QStringLiteral("localhost"));
}

} // namespace vek::core
