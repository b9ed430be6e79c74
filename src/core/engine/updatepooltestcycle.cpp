/*
 * Runs one cycle of package testing and tells the rest of the program by events which engines to
 * test, update or remove. broadcastProductionEngines_slot drives it: it releases ids whose
 * announcement has been carried out, lets testPackages choose compatible downloaded packages, then
 * compares the packages in production with the status table. The collections of tested, updated
 * and removed ids carry over from cycle to cycle and keep an id from being handled again while it
 * is still in progress. They are keyed by generic engine id, so the interface versions of one
 * engine share an entry.
 */
#include "core/engine/updatepool.h"

#include "common/base/exception.h"
#include "common/base/vekevent.h"
#include "common/log/debugtext.h"
#include "common/log/log.h"
#include "common/update/descriptorcache.h"
#include "common/update/engineid.h"
#include "common/update/packagedb.h"
#include "common/update/packagedescriptor.h"
#include "core/engine/corestatusmanager.h"

#include <QMap>
#include <QTimer>

#include <tuple>
#include <utility>

namespace vek::core {

namespace {

const char *const Category = "core.update";
const QString EngineState = QStringLiteral("engine.state");
const QString EngineKey = QStringLiteral("engine");
const QString Downloaded = QStringLiteral("downloaded");
const QString Production = QStringLiteral("production");

using update::genericEngineId;
using update::Package;
using update::PackageState;

QString count(const QStringList &list)
{
    return QString::number(list.size());
}

} // namespace

// The lists of one cycle's census, each of admitted ids in the package database's order.
struct UpdatePool::Census
{
    QStringList downloadedEngines;
    QStringList downloadedDatabases;
    QStringList failedEngines;
    QStringList failedDatabases;
    QStringList disabledEngines;
    QStringList productionDatabases;
    QStringList retryEngines;
    QStringList retryDatabases;
};

// The package getters as one cycle asks them: the state changes of the cycle are done before its first
// lookup, so a record once read is the answer to the same question for the rest of the cycle.
class UpdatePool::CycleLookups
{
public:
    explicit CycleLookups(UpdatePool *pool)
        : m_pool(pool)
    {
    }

    Package engine(const QString &engineId, PackageState state, const QString &version)
    {
        // The version is part of the key: a question with an empty version and one that names a
        // version are kept as separate answers, even if both yield the same package.
        return read(m_engines, { engineId, qint32(state), version },
            [&](Package *package) { m_pool->getEnginePackage_slot(engineId, version, state, package); });
    }

    Package database(const QString &engineId, PackageState state)
    {
        return read(m_databases, { engineId, qint32(state) },
            [&](Package *package) { m_pool->getDatabasePackage_slot(engineId, state, package); });
    }

private:
    // Keyed by the question's parts, so no engine id can pass for another question.
    template <typename Key, typename Fetch>
    static Package read(QMap<Key, Package> &answers, const Key &key, const Fetch &fetch)
    {
        // A lookup that finds nothing is remembered too, as the package it left, so it is not
        // repeated either.
        const auto it = answers.constFind(key);
        if (it != answers.constEnd())
            return *it;
        Package package;
        fetch(&package);
        answers.insert(key, package);
        return package;
    }

    UpdatePool *const m_pool;
    QMap<std::tuple<QString, qint32, QString>, Package> m_engines;
    QMap<std::pair<QString, qint32>, Package> m_databases;
};

void UpdatePool::broadcastProductionEngines_slot()
{
    // Stopped for the run and started again at its end, so the interval counts from the end of one
    // cycle to the start of the next. After a stop request it stays stopped.
    if (m_cycleTimer)
        m_cycleTimer->stop();
    // A stopping pool reads no production engines and would announce every known engine as removed.
    if (stopRequested())
        return;
    releaseAnnouncedIds();
    // Inside a configured time window no package is tested and no removal is announced, but
    // packages already in production are still announced as updates. m_ignoreTimeWindows skips the
    // check.
    if (!m_ignoreTimeWindows && rest::isWithinTimeWindows(m_timeWindows, m_clock)) {
        VEK_LOG_DEBUG(1200, Category, "Package testing aborted because current time is disabled");
        announceUpdates();
    } else {
        testPackages();
        announceUpdates();
        announceRemovals();
    }
    if (m_cycleTimer && !stopRequested())
        m_cycleTimer->start();
}

QVariantMap UpdatePool::knownEngineVersions() const
{
    // Without a status manager no engine counts as known: engines in production can then be
    // announced as updates, and none is announced as removed.
    return m_statusManager ? m_statusManager->getEngineVersions() : QVariantMap();
}

// An entry in m_updatedEngineIds keeps its id out of tests and further update events; one in
// m_removedEngineIds keeps a removal from being announced again in the next cycle. Erasing the
// entry makes the id eligible again, so this has to run before the rest of the cycle.
void UpdatePool::releaseAnnouncedIds()
{
    const QVariantMap known = knownEngineVersions();
    // An announced update has arrived once the status table holds the announced engine id, not just another
    // interface version of it; a removal is done once the table no longer holds the id announced, and the
    // engine may come back and go again.
    for (auto it = m_updatedEngineIds.begin(); it != m_updatedEngineIds.end();)
        it = known.contains(it.value()) ? m_updatedEngineIds.erase(it) : std::next(it);
    for (auto it = m_removedEngineIds.begin(); it != m_removedEngineIds.end();)
        it = known.contains(it.value()) ? std::next(it) : m_removedEngineIds.erase(it);
}

void UpdatePool::testPackages()
{
    update::PackageDb *const engines = enginePackages();
    update::PackageDb *const databases = databasePackages();
    Census census;
    census.downloadedEngines = admitted(engines->getEngineIdsByState(PackageState::Downloaded));
    census.downloadedDatabases = admitted(databases->getEngineIdsByState(PackageState::Downloaded));
    census.failedEngines = admitted(engines->getEngineIdsByState(PackageState::PermanentlyFailed));
    census.failedDatabases = admitted(databases->getEngineIdsByState(PackageState::PermanentlyFailed));
    census.disabledEngines = admitted(engines->getEngineIdsByState(PackageState::Disabled));
    census.productionDatabases = admitted(databases->getEngineIdsByState(PackageState::Production));
    VEK_LOG_DEBUG(475, Category, "Downloaded packages", { "databaseCount", count(census.downloadedDatabases) },
        { "engineCount", count(census.downloadedEngines) }, { "databases", Log::debugText(census.downloadedDatabases) },
        { "engines", Log::debugText(census.downloadedEngines) },
        { "failedEngines", Log::debugText(census.failedEngines) },
        { "failedDatabases", Log::debugText(census.failedDatabases) });

    // Temporarily failed ids join the downloaded ones after the log line above, which thus shows
    // the downloaded state alone. With A and B downloaded and B and C to retry, the list becomes
    // A, B, C, so B is handled once.
    census.retryEngines = admitted(engines->getEngineIdsByState(PackageState::TemporarilyFailed));
    census.retryDatabases = admitted(databases->getEngineIdsByState(PackageState::TemporarilyFailed));
    census.downloadedEngines.append(census.retryEngines);
    census.downloadedEngines.removeDuplicates();
    census.downloadedDatabases.append(census.retryDatabases);
    census.downloadedDatabases.removeDuplicates();
    resetFailedPackages(census);

    // Read anew, because resetFailedPackages may have put failed databases back into the
    // downloaded state; the census list dates from before that.
    QStringList databaseIds = admitted(databases->getEngineIdsByState(PackageState::Downloaded));
    update::Packages candidates = listEnginePackages();
    CycleLookups lookups(this);

    // A database is tested with a downloaded engine of its id, or alone with the engine in production.
    for (auto d = databaseIds.begin(); d != databaseIds.end();) {
        bool found = false;
        // One compatible version is enough: with several downloaded versions of an engine, the
        // search stops at the first whose dbApi matches that of the database.
        for (const Package &candidate : qAsConst(candidates)) {
            if (candidate.engineId == *d
                && compatible(lookups.engine(*d, PackageState::Downloaded, candidate.version),
                    lookups.database(*d, PackageState::Downloaded))) {
                found = true;
                break;
            }
        }
        if (!found) {
            found = compatible(lookups.engine(*d, PackageState::Production, QString()),
                lookups.database(*d, PackageState::Downloaded));
        }
        if (found) {
            ++d;
            continue;
        }
        VEK_LOG_DEBUG(409, Category, "Not testing database as there is no compatible engine", { "id", *d });
        d = databaseIds.erase(d);
    }

    // An engine is tested with a downloaded database of its id, or with the database in production.
    for (auto p = candidates.begin(); p != candidates.end();) {
        const Package engine = lookups.engine(p->engineId, PackageState::Downloaded, p->version);
        // databaseIds has been filtered by now, so a downloaded database that fits no engine is no
        // longer in it. The contains checks come first and spare the lookup for ids without such a
        // database.
        const bool found = (databaseIds.contains(p->engineId)
                               && compatible(engine, lookups.database(p->engineId, PackageState::Downloaded)))
            || (census.productionDatabases.contains(p->engineId)
                && compatible(engine, lookups.database(p->engineId, PackageState::Production)));
        if (found) {
            ++p;
            continue;
        }
        VEK_LOG_DEBUG(410, Category, "Not testing engine as there is no compatible database", { "id", p->engineId },
            { "version", p->version });
        p = candidates.erase(p);
    }

    QStringList engineIds;
    for (auto p = candidates.begin(); p != candidates.end();) {
        const QString genericId = genericEngineId(p->engineId);
        // The first candidate of a generic id claims it, and later ones are dropped for this
        // cycle, be it another version or another interface version of the same engine. The
        // rollback, fail and activate slots remove the claim when the test is over.
        if (m_testedEngineIds.contains(genericId) || m_updatedEngineIds.contains(genericId)) {
            p = candidates.erase(p);
            continue;
        }
        m_testedEngineIds.insert(genericId);
        engineIds.append(p->engineId);
        ++p;
    }
    for (auto d = databaseIds.begin(); d != databaseIds.end();) {
        const QString genericId = genericEngineId(*d);
        // Engines have claimed their ids first, so a database whose engine is about to be tested
        // drops out here and gets no event of its own. What remains is tested with the engine in
        // production.
        if (m_testedEngineIds.contains(genericId) || m_updatedEngineIds.contains(genericId)
            || m_testedDatabaseIds.contains(genericId) || engineIds.contains(*d, Qt::CaseSensitive)) {
            d = databaseIds.erase(d);
            continue;
        }
        m_testedDatabaseIds.insert(genericId);
        ++d;
    }
    VEK_LOG_DEBUG(469, Category, "Testing packages", { "databaseCount", count(databaseIds) },
        { "engineCount", count(engineIds) }, { "databases", Log::debugText(databaseIds) },
        { "engines", Log::debugText(engineIds) });
    // Sent after both loops have finished, so the claims are complete before a receiver can react.
    // The engine event names the version, since several may be downloaded; the database event
    // carries just the id.
    for (const Package &candidate : qAsConst(candidates)) {
        broadcastEvent(event::TestEngine,
            { { EngineState, Downloaded }, { EngineKey, candidate.engineId },
                { QStringLiteral("engine.version"), candidate.version } });
    }
    for (const QString &databaseId : qAsConst(databaseIds))
        broadcastEvent(
            event::TestDatabase, { { EngineState, Downloaded }, { QStringLiteral("database"), databaseId } });
}

// Judges by the census, taken before the resets, so a change made in the first loop does not
// influence the second. A package's own retry takes precedence: for an id with a temporarily
// failed database and a permanently failed engine, the first loop resets the database and leaves
// the engine alone.
void UpdatePool::resetFailedPackages(const Census &census)
{
    update::PackageDb *const engines = enginePackages();
    update::PackageDb *const databases = databasePackages();
    for (const QString &d : census.downloadedDatabases) {
        if (census.retryDatabases.contains(d)) {
            VEK_LOG_DEBUG(4734, Category, "Trying to re-install failed database", { "id", d });
            databases->setStateByEngineId(d, PackageState::Downloaded, true);
        } else if (census.failedEngines.contains(d)) {
            VEK_LOG_DEBUG(985, Category,
                "New database is available for permanently failed engine, reset state to downloaded", { "id", d });
            engines->setStateByEngineId(d, PackageState::Downloaded, false);
        } else if (m_statusManager && !m_statusManager->isEngineActive(d, QString())
            && !census.disabledEngines.contains(d) && !m_testedEngineIds.contains(genericEngineId(d))
            && !m_testedDatabaseIds.contains(genericEngineId(d))) {
            // Asked with an empty version the status table holds every engine active: this never acts.
            VEK_LOG_DEBUG(1840, Category,
                "New database is available for inactive but enabled engine, reset state to downloaded", { "id", d });
            engines->setStateByEngineId(d, PackageState::Downloaded, true);
        }
    }
    for (const QString &e : census.downloadedEngines) {
        if (census.retryEngines.contains(e)) {
            VEK_LOG_DEBUG(4735, Category, "Trying to re-install failed engine", { "id", e });
            engines->setStateByEngineId(e, PackageState::Downloaded, true);
        } else if (census.failedDatabases.contains(e)) {
            VEK_LOG_DEBUG(986, Category,
                "New engine is available for permanently failed database, reset state to downloaded", { "id", e });
            databases->setStateByEngineId(e, PackageState::Downloaded, true);
        }
    }
}

void UpdatePool::announceUpdates()
{
    // Interruption: the production list would read empty; the cycle ends instead.
    if (stopRequested())
        return;
    const QVariantMap known = knownEngineVersions();
    QStringList noted;
    for (const QString &engineId : admitted(enginePackages()->getEngineIdsByState(PackageState::Production))) {
        // Compared by the full id, so an engine with a new interface version counts as unknown and
        // can be announced although an older one is still in the status table.
        if (known.contains(engineId))
            continue;
        const QString genericId = genericEngineId(engineId);
        if (m_updatedEngineIds.contains(genericId) || m_testedEngineIds.contains(genericId)
            || m_testedDatabaseIds.contains(genericId))
            continue;
        // Entered within the loop, so of two production ids with the same generic id the first is
        // announced and the second skipped; the second has its turn once releaseAnnouncedIds has
        // dropped the entry.
        m_updatedEngineIds.insert(genericId, engineId);
        noted.append(engineId);
    }
    for (const QString &engineId : qAsConst(noted))
        broadcastEvent(event::UpdateEngine, { { EngineState, Production }, { EngineKey, engineId } });
}

void UpdatePool::announceRemovals()
{
    if (stopRequested())
        return;
    const QVariantMap known = knownEngineVersions();
    const QStringList productionDatabases = admitted(databasePackages()->getEngineIdsByState(PackageState::Production));
    const QStringList productionEngines = admitted(enginePackages()->getEngineIdsByState(PackageState::Production));
    QList<QPair<QString, QString>> noted;
    for (auto it = known.constBegin(); it != known.constEnd(); ++it) {
        // An engine stays only as long as both halves are in production. If its engine package is
        // still there but its database has moved to a failed state, the engine is announced as
        // removed.
        if (productionEngines.contains(it.key()) && productionDatabases.contains(it.key()))
            continue;
        const QString genericId = genericEngineId(it.key());
        if (m_removedEngineIds.contains(genericId))
            continue;
        m_removedEngineIds.insert(genericId, it.key());
        noted.append({ it.key(), it.value().toMap().value(QStringLiteral("engine_version")).toString() });
    }
    for (const auto &engine : qAsConst(noted)) {
        broadcastEvent(event::RemoveEngine,
            { { EngineState, Production }, { EngineKey, engine.first }, { QStringLiteral("version"), engine.second } });
    }
}

bool UpdatePool::compatible(const Package &engine, const Package &database) const
{
    // A lookup without a result has an empty id, so a missing half ends here, before a descriptor
    // is read.
    if (engine.engineId.isEmpty() || engine.engineId != database.engineId)
        return false;
    try {
        const update::PackageDescriptor *engineDescriptor
            = update::cachedDescriptor(enginePackagesDir().absoluteFilePath(engine.descPath), false);
        const update::PackageDescriptor *databaseDescriptor
            = update::cachedDescriptor(databasePackagesDir().absoluteFilePath(database.descPath), database.generated);
        return engineDescriptor->dbApi() == databaseDescriptor->dbApi();
    } catch (const Exception &) {
        // A descriptor that cannot be loaded makes the pair incompatible, so a broken package is
        // passed over and the cycle goes on with the others.
        return false;
    }
}

} // namespace vek::core
