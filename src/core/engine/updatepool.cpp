/*
 * Runs the life cycle of the core's package pool and answers lookups from other threads. A public
 * getter goes through callOnOwner, which is given both a slot and its blocking signal; the slot
 * reads the package database on the pool thread and writes into the caller's variable. The timers
 * exist only between prepare and finalize, and waitUntilReady lets other threads wait for the end
 * of prepare. Settings arrive on the writer's thread and are queued over, so the members they
 * change need no lock.
 */
#include "core/engine/updatepool.h"

#include "common/base/ownercall.h"
#include "common/base/vekevent.h"
#include "common/log/log.h"
#include "common/update/disabledupdatewindows.h"
#include "common/update/packagedb.h"

#include <QThread>
#include <QTimer>

namespace vek::core {

namespace {

const char *const Category = "core.update";
const QString UpdateKey = QStringLiteral("/admin/config/update");
const QString StatisticKey = QStringLiteral("/admin/config/statistic");
using update::Package;
using update::PackageState;

void registerTypes()
{
    // Q_DECLARE_METATYPE in the header makes the pointer type known to Qt; this adds the name as
    // the signal signatures spell it, for lookups by name.
    qRegisterMetaType<Package *>("vek::update::Package *");
}

} // namespace

// Stores its arguments and makes the connections only. The timers wait for prepare, because a
// QTimer belongs to the thread that creates it.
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
    registerTypes();
    // The public methods hop through these: without them a call from another thread would be lost.
    const auto blocking = Qt::BlockingQueuedConnection;
    // The emitter sleeps until the slot has returned, which keeps the out pointers to its local
    // variables valid. Emitting one of these on the pool thread itself would deadlock, so callers
    // there have to take the slot directly.
    connect(this, &UpdatePool::getEnginePackage_signal, this, &UpdatePool::getEnginePackage_slot, blocking);
    connect(this, &UpdatePool::getDatabasePackage_signal, this, &UpdatePool::getDatabasePackage_slot, blocking);
    connect(this, &UpdatePool::getAvailableEngines_signal, this, &UpdatePool::getAvailableEngines_slot, blocking);
    connect(this, &UpdatePool::getEngineConfiguration_signal, this, &UpdatePool::getEngineConfiguration_slot, blocking);
    connect(this, &UpdatePool::getEngineSchema_signal, this, &UpdatePool::getEngineSchema_slot, blocking);
    connect(this, &UpdatePool::setEngineConfiguration_signal, this, &UpdatePool::setEngineConfiguration_slot, blocking);
    connect(this, &UpdatePool::setEngineSchema_signal, this, &UpdatePool::setEngineSchema_slot, blocking);
    connect(this, &UpdatePool::activateEngine_signal, this, &UpdatePool::activateEngine_slot, blocking);
    connect(this, &UpdatePool::activateDatabase_signal, this, &UpdatePool::activateDatabase_slot, blocking);
    connect(this, &UpdatePool::setEngineStaging_signal, this, &UpdatePool::setEngineStaging_slot, blocking);
    connect(this, &UpdatePool::setDatabaseStaging_signal, this, &UpdatePool::setDatabaseStaging_slot, blocking);
    connect(this, &UpdatePool::rollbackEngineState_signal, this, &UpdatePool::rollbackEngineState_slot, blocking);
    connect(this, &UpdatePool::failEngine_signal, this, &UpdatePool::failEngine_slot, blocking);
    connect(this, &UpdatePool::rollbackDatabaseState_signal, this, &UpdatePool::rollbackDatabaseState_slot, blocking);
    connect(this, &UpdatePool::failDatabase_signal, this, &UpdatePool::failDatabase_slot, blocking);
    connect(this, &UpdatePool::isCustomPackageRunning_signal, this, &UpdatePool::isCustomPackageRunning_slot, blocking);
    connect(this, &UpdatePool::getResultTemplate_signal, this, &UpdatePool::getResultTemplate_slot, blocking);
    connect(this, &UpdatePool::saveResultPreference_signal, this, &UpdatePool::saveResultPreference_slot, blocking);
    // Nothing comes back from these, and their senders may be on the pool thread itself.
    const auto queued = Qt::QueuedConnection;
    connect(
        this, &UpdatePool::increaseEngineFailedStat_signal, this, &UpdatePool::increaseEngineFailedStat_slot, queued);
    connect(this, &UpdatePool::modifyReportStatInfoInterval_signal, this,
        &UpdatePool::modifyReportStatInfoInterval_slot, queued);
    connect(this, &UpdatePool::setRunningCustomPackage_signal, this, &UpdatePool::setRunningCustomPackage_slot, queued);
    // The engine kernel's thread hands events over without waiting.
    connect(this, &UpdatePool::handleEkmEvent_signal, this, &UpdatePool::handleEkmEvent_slot, queued);
}

UpdatePool::~UpdatePool()
{
    // Without this the kernel's bookings, which outlive the pool, could still lead to it, and
    // event copies not yet handled would leak.
    forgetEkmBookings();
}

// Readiness is stored last, after the base set-up and both timers, so a thread released by
// waitUntilReady finds them in place. The statistics timer is only created and connected here,
// while the cycle timer starts at once.
void UpdatePool::prepare()
{
    update::UpdatePool::prepare();
    m_statisticsTimer = new QTimer(this);
    connect(m_statisticsTimer, &QTimer::timeout, this, &UpdatePool::reportStatInfo_slot);
    m_cycleTimer = new QTimer(this);
    connect(m_cycleTimer, &QTimer::timeout, this, &UpdatePool::broadcastProductionEngines_slot);
    m_cycleTimer->start(m_cycleIntervalMs);
    m_readyState.store(1);
}

void UpdatePool::finalize()
{
    // Timers stop on their own thread only.
    delete m_cycleTimer;
    // The pointers are cleared because cycleTimer and statisticsTimer may still be asked for once
    // the thread has stopped.
    m_cycleTimer = nullptr;
    delete m_statisticsTimer;
    m_statisticsTimer = nullptr;
    update::UpdatePool::finalize();
}

update::Packages UpdatePool::listEnginePackages()
{
    // Reads on the calling thread and applies no engine id filter, unlike the getters below.
    return enginePackages()->fetchPackages();
}

QStringList UpdatePool::admitted(const QStringList &engineIds) const
{
    // Duplicates are kept: from a, b, a with only a admitted the result is a, a.
    QStringList result;
    for (const QString &engineId : engineIds) {
        if (isEngineIdAllowed(engineId))
            result.append(engineId);
    }
    return result;
}

// Getters.

Package UpdatePool::getEnginePackage(const QString &engineId, PackageState state, const QString &packageVersion)
{
    // The slot fills this through the pointer. If the pool is stopping it returns without writing,
    // and the caller gets the default package. Note that the slot takes the version before the
    // state, the reverse of this method.
    Package package;
    callOnOwner(this, callDirectly(), &UpdatePool::getEnginePackage_slot, &UpdatePool::getEnginePackage_signal,
        engineId, packageVersion, state, &package);
    return package;
}

Package UpdatePool::getDatabasePackage(const QString &engineId, PackageState state)
{
    Package package;
    callOnOwner(this, callDirectly(), &UpdatePool::getDatabasePackage_slot, &UpdatePool::getDatabasePackage_signal,
        engineId, state, &package);
    return package;
}

QStringList UpdatePool::getAvailableEngines()
{
    // Stays empty when a stop has been requested.
    QStringList engines;
    callOnOwner(
        this, callDirectly(), &UpdatePool::getAvailableEngines_slot, &UpdatePool::getAvailableEngines_signal, &engines);
    return engines;
}

QStringList UpdatePool::getProductionEngineIds()
{
    // Asks the database packages directly, with no hop to the pool thread; getAvailableEngines
    // asks the engine packages instead.
    return admitted(databasePackages()->getEngineIdsByState(PackageState::Production));
}

void UpdatePool::getEnginePackage_slot(
    const QString &engineId, const QString &packageVersion, PackageState state, Package *package)
{
    // Checked before the database is touched; the caller's package keeps the value it came with.
    if (stopRequested())
        return;
    *package = isEngineIdAllowed(engineId) ? enginePackages()->fetchPackageOfEngine(engineId, state, packageVersion)
                                           : Package();
}

void UpdatePool::getDatabasePackage_slot(const QString &engineId, PackageState state, Package *package)
{
    // Same contract as getEnginePackage_slot, except that the caller cannot choose a version.
    if (stopRequested())
        return;
    *package = isEngineIdAllowed(engineId) ? databasePackages()->fetchPackageOfEngine(engineId, state, QString())
                                           : Package();
}

void UpdatePool::getAvailableEngines_slot(QStringList *engines)
{
    if (!stopRequested())
        *engines = admitted(enginePackages()->getEngineIdsByState(PackageState::Production));
}

void UpdatePool::isCustomPackageRunning_slot(bool *out_result)
{
    // A custom package counts as running while its stored id is not empty.
    if (out_result)
        *out_result = !m_runningCustomPackage.isEmpty();
}

void UpdatePool::setRunningCustomPackage_slot(const QString &in_package_id)
{
    // Each call replaces the previous id, so setting an empty one ends the running state.
    m_runningCustomPackage = in_package_id;
}

bool UpdatePool::waitUntilReady()
{
    // Polls every 10 ms and has no time limit. Call it from another thread once the pool has been
    // started: on the pool thread it would hold up the very code that sets the state, and before
    // the start neither exit can be reached.
    while (m_readyState.load() != 1) {
        // A set-up that failed ends the thread without it ever getting ready.
        if (isFinished()) {
            VEK_LOG_ERROR(4760, Category, "Update pool thread ended before it was ready");
            return false;
        }
        QThread::msleep(10);
    }
    return true;
}

// Events.

void UpdatePool::broadcastEvent(const QString &name, const QVariantMap &payload)
{
    // Loaded once, so that the check and the post use the same pointer even if setEventReceiver
    // stores another in between.
    QObject *receiver = m_eventReceiver.load();
    if (!receiver) {
        VEK_LOG_DEBUG(4759, Category, "No receiver for the internal event", { "name", name });
        return;
    }
    postVEKEvent(receiver, this, name, payload);
}

// Settings.

QStringList UpdatePool::keys() const
{
    // Has to match the branches in onConfig, which ignores any other key.
    return { UpdateKey, StatisticKey };
}

void UpdatePool::onConfig(const QString &key, const QVariantMap &value)
{
    // The writer's thread: the values travel to the pool thread through its event queue.
    const SanitizerCallerHop hop(this);
    if (key == UpdateKey) {
        // Parsed here on the writer's thread, so only the finished list crosses over.
        const QList<rest::TimeWindow> windows
            = update::disabledUpdateWindows(value.value(QStringLiteral("disabledupdate")).toList());
        // The lambda holds its own copy of the list and runs in the pool's event loop, which keeps
        // m_timeWindows to one thread.
        QMetaObject::invokeMethod(
            this, [this, windows] { m_timeWindows = windows; }, Qt::QueuedConnection);
    } else if (key == StatisticKey) {
        // A queued signal gives the same hop. Missing entries arrive as false and an empty string.
        emit modifyReportStatInfoInterval_signal(
            value.value(QStringLiteral("reporting")).toBool(), value.value(QStringLiteral("time")).toString());
    }
}

} // namespace vek::core
