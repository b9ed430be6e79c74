#include "core/services/warehouse.h"

#include "common/base/serviceregistry.h"

#include <algorithm>
#include <cmath>

namespace vek::core {

namespace {

const QString SettingsKey = QStringLiteral("/admin/config/statsetting");
const QString RangeField = QStringLiteral("cleanuprange");
constexpr double DefaultRange = 4380;

} // namespace

Warehouse::Warehouse(
    const QString &schemaName, int expectedVersion, const Clock *clock, int reminderIntervalMs, QObject *parent)
    : QObject(parent)
    , vek::sql::DbPrivate(schemaName, expectedVersion, clock)
{
    m_reminder.setInterval(reminderIntervalMs);
    connect(&m_reminder, &QTimer::timeout, this, &Warehouse::remindCleanup_slot);
    // Listeners are told on the writer's thread; the range is applied on the warehouse's own.
    connect(this, &Warehouse::modifyCleanupRange_signal, this, &Warehouse::setCleanupRange_slot, Qt::QueuedConnection);
}

Warehouse::~Warehouse() = default;

void Warehouse::start()
{
    if (!m_startSuppressed)
        startCleanupTimer(CleanupTimerIntervalMs);
}

qint64 Warehouse::retentionFor(double range)
{
    // Beyond the bound the retention in ms would not fit 64 bits; such a range keeps everything, as off does.
    if (!(range > 0) || !(range < double(MaxRetentionHours + 1)))
        return -1;
    // A fraction of an hour would otherwise become a retention of 0 ms, which deletes everything at each
    // reminder.
    const double hours = std::max(std::floor(range), 1.0);
    return qint64(hours) * HourMs;
}

void Warehouse::setCleanupRange_slot(double range)
{
    const qint64 retention = retentionFor(range);
    if (retention < 0)
        m_reminder.stop();
    else
        m_reminder.start();
    requestCleanup(retention);
}

void Warehouse::remindCleanup_slot()
{
    scheduleCleanup();
}

void Warehouse::onConfig(const QString &key, const QVariantMap &value)
{
    if (key != SettingsKey)
        return;
    bool ok = false;
    const double range = value.value(RangeField).toDouble(&ok);
    emit modifyCleanupRange_signal(ok ? range : DefaultRange);
}

QStringList Warehouse::keys() const
{
    return { SettingsKey };
}

CoreWareHouse::CoreWareHouse(QObject *parent)
    : QObject(parent)
{
}

CoreWareHouse::~CoreWareHouse() = default;

void CoreWareHouse::init(ServiceRegistry *registry)
{
    m_extensionManager = registry ? registry->get<Extension::ExtensionManager>() : nullptr;
}

} // namespace vek::core
