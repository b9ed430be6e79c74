#pragma once

#include "common/rest/configdb.h"

#include <QObject>
#include <QReadWriteLock>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <atomic>

namespace vek {
class GlobalAsset;
}

namespace vek::core {

class CoreStatusManager;

// Decides at each tick of its timer whether the core can take scans (database, scan queue, active
// anti-malware engines, required engines) and publishes the result as the runtime state's readiness record.
// Keeps its own copies of "/admin/config/healthcheck" and "/admin/config/scan" as a settings listener.
class HealthChecker : public QObject, public rest::ConfigDb::Listener
{
    Q_OBJECT

public:
    // None is owned.
    HealthChecker(GlobalAsset *asset, rest::ConfigDb *store, CoreStatusManager *status, QObject *parent = nullptr);
    ~HealthChecker() override;

    // The host's choice; the first tick comes one interval after start().
    void setInterval(int ms) { m_timer.setInterval(ms); }
    void start();
    bool isPolling() const { return m_keepPolling.load(); }

    // The engine part of the next evaluation is recomputed; set by the host after engine status changes.
    void setEnginesDirty() { m_enginesDirty.store(true); }

    void onConfig(const QString &key, const QVariantMap &value) override;
    QStringList keys() const override;

signals:
    void timerAction_signal();
    void modifyHealthCheckConfig_signal();

public slots:
    void healthChecker_slot();

private:
    void evaluate();

    QTimer m_timer { this };
    GlobalAsset *const m_asset;
    rest::ConfigDb *const m_store;
    CoreStatusManager *const m_status;
    std::atomic<bool> m_enginesDirty { true };
    // Polling goes on until an evaluation finds the check switched off.
    std::atomic<bool> m_keepPolling { true };
    mutable QReadWriteLock m_settingsLock;
    QVariantMap m_healthCheckSettings;
    QVariantMap m_scanSettings;
};

} // namespace vek::core
