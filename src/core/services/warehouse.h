#pragma once

#include "common/base/dbprivate.h"
#include "common/rest/configdb.h"

#include <QObject>
#include <QStringList>
#include <QTimer>

namespace vek {
class ServiceRegistry;
}

namespace vek::core {

// Drives the timed retention clean-up of the warehouse's database facade from the retention range of
// "/admin/config/statsetting". The facade's schema and its clean-up (cleanupBefore) are the host's.
class Warehouse : public QObject, public vek::sql::DbPrivate, public rest::ConfigDb::Listener
{
    Q_OBJECT

public:
    static constexpr int HourMs = 3600000;
    static constexpr int CleanupTimerIntervalMs = 500;

    // `reminderIntervalMs` is one hour outside tests.
    Warehouse(const QString &schemaName, int expectedVersion, const Clock *clock = Clock::system(),
        int reminderIntervalMs = HourMs, QObject *parent = nullptr);
    ~Warehouse() override;

    // Starts the facade's clean-up timer, unless start is suppressed.
    void start();
    void setStartSuppressed(bool suppressed) { m_startSuppressed = suppressed; }
    bool isReminding() const { return m_reminder.isActive(); }

    // Retention in ms for a range in hours: whole hours, a range below one hour counts as one; -1 (off)
    // for 0 or less and beyond MaxRetentionHours.
    static qint64 retentionFor(double range);

    void onConfig(const QString &key, const QVariantMap &value) override;
    QStringList keys() const override;

signals:
    void modifyCleanupRange_signal(double range);

public slots:
    void setCleanupRange_slot(double range);
    void remindCleanup_slot();

private:
    QTimer m_reminder { this };
    bool m_startSuppressed = false;
};

// The warehouse's holder of the extension host.
class CoreWareHouse : public QObject
{
    Q_OBJECT

public:
    explicit CoreWareHouse(QObject *parent = nullptr);
    ~CoreWareHouse() override;

    // Null when the registry holds no extension host.
    virtual void init(ServiceRegistry *registry);
    Extension::ExtensionManager *extensionManager() const { return m_extensionManager; }

private:
    Extension::ExtensionManager *m_extensionManager = nullptr;
};

} // namespace vek::core
