/*
 * Works out on a timer whether the core is ready for scans and publishes the answer in the runtime
 * state's readiness record. Each tick runs evaluate, which copies the settings under the lock,
 * does the slower queries without it, and then re-arms the timer unless the check is switched off.
 * onConfig may replace the settings in between and restarts polling that an evaluation had
 * stopped. The engine figures are recomputed only when marked dirty; otherwise the record keeps
 * the earlier ones.
 */
#include "core/services/healthchecker.h"

#include "common/base/globalasset.h"
#include "common/base/sanitizerannotations.h"
#include "common/log/log.h"
#include "common/rest/baseconfig.h"
#include "core/engine/corestatusmanager.h"

#include <QReadLocker>
#include <QWriteLocker>

#include <set>

namespace vek::core {

namespace {

const char *const Category = "core.workflow";
const QString HealthCheckKey = QStringLiteral("/admin/config/healthcheck");
const QString ScanKey = QStringLiteral("/admin/config/scan");
constexpr unsigned int AntiMalwareEngineType = 1;

// Only a value that converts to false switches the check off; a missing one leaves it on.
bool isSwitchedOff(const QVariantMap &settings)
{
    const auto it = settings.constFind(QStringLiteral("enable_feature"));
    return it != settings.constEnd() && it->canConvert<bool>() && !it->toBool();
}

// The fallback stands in only for a missing key; a value that is present but not a number gives 0.
int intOr(const QVariantMap &settings, const QString &key, int fallback)
{
    const auto it = settings.constFind(key);
    return it == settings.constEnd() ? fallback : it->toInt();
}

// Distinct and ordered by name; empty entries are dropped.
std::set<QString> requiredEngines(const QVariantMap &settings)
{
    std::set<QString> names;
    const QVariant value = settings.value(QStringLiteral("required_engines"));
    if (!value.canConvert<QVariantList>())
        return names;
    for (const QVariant &entry : value.toList()) {
        const QString name = entry.toString();
        if (!name.isEmpty())
            names.insert(name);
    }
    return names;
}

// Matches by prefix: a required "Abc" is lower-cased and found in the id "abc_1". The ids
// themselves are compared as they are, so their prefix has to be lower case.
bool isKnownEngine(const QStringList &engineIds, const QString &name)
{
    const QString prefix = name.toLower();
    for (const QString &id : engineIds) {
        if (id.startsWith(prefix))
            return true;
    }
    return false;
}

} // namespace

HealthChecker::HealthChecker(GlobalAsset *asset, rest::ConfigDb *store, CoreStatusManager *status, QObject *parent)
    : QObject(parent)
    , m_asset(asset)
    , m_store(store)
    , m_status(status)
{
    // Armed again only after an evaluation has finished, so that a slow one never has ticks piling
    // up behind it.
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &HealthChecker::healthChecker_slot);
}

HealthChecker::~HealthChecker() = default;

void HealthChecker::start()
{
    m_keepPolling.store(true);
    // A QTimer may only be started from its own thread; with the timer as context, the call is
    // queued there when start() runs on another one.
    QMetaObject::invokeMethod(&m_timer, [this] { m_timer.start(); });
}

void HealthChecker::healthChecker_slot()
{
    evaluate();
    if (m_keepPolling.load())
        m_timer.start();
}

void HealthChecker::evaluate()
{
    VEK_LOG_DEBUG(4714, Category, "Checking core information periodically for readyz");
    // Starts from the published record, because the engine fields below are not always filled in
    // again.
    GlobalAsset::ReadinessInfo info = m_asset->readinessInfo();

    QVariantMap healthCheck;
    QVariantMap scan;
    {
        QReadLocker locker(&m_settingsLock);
        const SanitizerLockScope ordering(&m_settingsLock);
        healthCheck = m_healthCheckSettings;
        scan = m_scanSettings;
        // Decided under the lock, so that a write enabling the check either is seen here or sees polling
        // stopped and starts it again.
        m_keepPolling.store(!isSwitchedOff(healthCheck));
    }
    if (isSwitchedOff(healthCheck)) {
        VEK_LOG_DEBUG(4715, Category, "Health check feature is disabled");
        info.checkEnabled = false;
        m_asset->setReadinessInfo(info);
        return;
    }
    info.checkEnabled = true;

    const int scanQueue = intOr(healthCheck, QStringLiteral("scan_queue"), 100);
    const int requiredActive = intOr(healthCheck, QStringLiteral("number_active_av_engines"), 0);

    rest::BaseConfig *database = m_store && m_store->storage() ? m_store->storage()->database : nullptr;
    info.databaseReachable = database && database->testDbConnection();

    info.queueLimitPerAgent = scan.value(QStringLiteral("max_queue_per_agent")).toUInt();
    info.queueSize = quint32(m_status->currentQueueSize());
    info.scanQueuePercent = quint8(scanQueue);
    // A limit of 0, also the result of a missing setting, counts as not within the limit and
    // avoids the division. With a limit of 500 and 400 queued the fill is 80 percent: a scan_queue
    // of 80 passes, 79 does not.
    info.queueWithinLimit = info.queueLimitPerAgent != 0
        && float(info.scanQueuePercent) >= float(info.queueSize) / float(info.queueLimitPerAgent) * 100.0f;

    // Cleared before the engines are queried, so that a setEnginesDirty() arriving during the
    // queries still counts for the next tick.
    if (m_enginesDirty.exchange(false)) {
        // A plain int: an 8-bit count wraps at 256 engines and could never reach a minimum above 255.
        const int active = int(m_status->getActiveEnginesByType(AntiMalwareEngineType).size());
        info.requiredActiveEngines = requiredActive;
        info.enoughActiveEngines = active >= requiredActive;
        const QStringList engineIds = m_status->getEngineIds();
        info.engines.clear();
        for (const QString &name : requiredEngines(healthCheck))
            info.engines.append({ name, true, isKnownEngine(engineIds, name) });
    }

    m_asset->setReadinessInfo(info);
}

void HealthChecker::onConfig(const QString &key, const QVariantMap &value)
{
    if (key != HealthCheckKey && key != ScanKey)
        return;
    bool restart = false;
    {
        QWriteLocker locker(&m_settingsLock);
        const SanitizerLockScope ordering(&m_settingsLock);
        if (key == HealthCheckKey) {
            m_healthCheckSettings = value;
            // The exchange runs only for settings that leave the check on, and restarts only when
            // polling had stopped. Switching off is left to the next evaluation, which also
            // publishes it. The flag begins as true, so settings that arrive before start() do not
            // start the timer.
            restart = !isSwitchedOff(value) && !m_keepPolling.exchange(true);
        } else {
            m_scanSettings = value;
        }
        m_enginesDirty.store(true);
    }
    if (restart)
        QMetaObject::invokeMethod(&m_timer, [this] { m_timer.start(); });
}

QStringList HealthChecker::keys() const
{
    return { HealthCheckKey, ScanKey };
}

} // namespace vek::core
