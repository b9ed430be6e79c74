#include "core/scan/retentionstorage.h"

#include "common/base/sanitizerannotations.h"
#include "core/scan/filestorage.h"
#include "core/scan/storagedbprivate.h"

namespace vek::core {

RetentionStorage::RetentionStorage(const StorageLayout &layout, const QString &settingsPath, ServiceRegistry *registry,
    StorageDbPrivate *db, QObject *parent)
    : QObject(parent)
    , m_layout(layout)
    , m_settingsPath(settingsPath)
    , m_registry(registry)
    , m_db(db)
{
    m_reminder.setInterval(ReminderIntervalMs);
    connect(this, &RetentionStorage::modifyCleanupRange_signal, this, &RetentionStorage::setCleanupRange_slot,
        Qt::QueuedConnection);
    connect(this, &RetentionStorage::startCleanupReminder_signal, &m_reminder, qOverload<>(&QTimer::start));
    connect(this, &RetentionStorage::stopCleanupReminder_signal, &m_reminder, &QTimer::stop);
    connect(&m_reminder, &QTimer::timeout, this, &RetentionStorage::remindCleanup_slot);
}

RetentionStorage::~RetentionStorage() = default;

void RetentionStorage::init()
{
    StorageSetup setup = setUpStorage(m_registry, m_db, m_layout);
    m_directory = setup.directory;
    m_fileStorage = setup.fileStorage;
}

void RetentionStorage::onConfig(const QString &key, const QVariantMap &value)
{
    if (key != m_settingsPath)
        return;
    const double range = value.value(QStringLiteral("maxage")).toDouble();
    // Queued to the storage's thread through Qt's event queue, which ThreadSanitizer cannot see.
    const SanitizerCallerHop hop(this);
    emit modifyCleanupRange_signal(range);
}

QStringList RetentionStorage::keys() const
{
    return { m_settingsPath };
}

void RetentionStorage::setCleanupRange_slot(double range)
{
    sanitizerAcquire(this);
    // Beyond the bound (or not a number) the retention in ms has no 64-bit value to convert to; such a range
    // keeps every file, as retention off does.
    constexpr double MaxRange = double(StorageDbPrivate::MaxRetentionMinutes);
    if (range == 0.0 || !(range >= -MaxRange && range <= MaxRange)) {
        emit stopCleanupReminder_signal();
        m_db->requestCleanup(-1);
        return;
    }
    emit startCleanupReminder_signal();
    m_db->requestCleanup(static_cast<qint64>(range * 60 * 1000));
}

void RetentionStorage::remindCleanup_slot()
{
    m_db->scheduleCleanup();
}

} // namespace vek::core
