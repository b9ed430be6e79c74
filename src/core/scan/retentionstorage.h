#pragma once

#include "common/rest/configdb.h"
#include "core/scan/storagesetup.h"

#include <QObject>
#include <QSharedPointer>
#include <QTimer>

namespace vek::core {

// Base of the storages whose retention is set in minutes (sanitized and data-loss-prevention files):
// sets up the directory, follows its settings path and keeps an hourly reminder that schedules a
// retention pass of the facade while retention is on.
class RetentionStorage : public QObject, public rest::ConfigDb::Listener
{
    Q_OBJECT

public:
    static constexpr int ReminderIntervalMs = 3600000;

    ~RetentionStorage() override;

    // Once at the core's start; throws vek::Exception when the directory cannot be used.
    void init();

    QString directory() const { return m_directory; }
    QSharedPointer<FileStorage> fileStorage() const { return m_fileStorage; }
    const QTimer &reminder() const { return m_reminder; }

    // "maxage" in minutes.
    void onConfig(const QString &key, const QVariantMap &value) override;
    QStringList keys() const override;

signals:
    void modifyCleanupRange_signal(double range);
    void increaseCleanupTime_signal();
    void startCleanupReminder_signal();
    void stopCleanupReminder_signal();

public slots:
    // Minutes; 0.0 switches retention off.
    void setCleanupRange_slot(double range);
    void remindCleanup_slot();

protected:
    RetentionStorage(const StorageLayout &layout, const QString &settingsPath, ServiceRegistry *registry,
        StorageDbPrivate *db, QObject *parent);

private:
    const StorageLayout m_layout;
    const QString m_settingsPath;
    ServiceRegistry *const m_registry; // not owned
    StorageDbPrivate *const m_db; // not owned
    QSharedPointer<FileStorage> m_fileStorage;
    QString m_directory;
    QTimer m_reminder { this };
};

} // namespace vek::core
