#pragma once

#include "common/base/clock.h"
#include "common/base/extensionapi.h"
#include "common/rest/configdb.h"
#include "common/rest/timewindow.h"
#include "common/update/updatepool.h"

#include <QDir>
#include <QHash>
#include <QList>
#include <QMap>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <atomic>

class QTimer;

namespace vek::core {

class CoreEngineKernel;
class CoreStatusManager;

// Failures counted for one package version in production.
struct EngineFailureStat
{
    qint32 failedCount = 0;
    qint32 processFailureCount = 0;
};

// Engine id, then package version.
using EngineFailureStats = QMap<QString, QMap<QString, EngineFailureStat>>;

// The core's package pool: the library's pool and, on the same thread, what the core adds to it: getters
// for other threads, the moves of packages between downloaded, staging, production and failed, failure
// counts with the daily statistics event, engine configurations and schemas, the periodic cycle that hands
// new packages to testing and announces engine updates and removals, the engine kernel's events and the
// scan-result templates. It follows the update and statistics settings.
class UpdatePool : public update::UpdatePool, public rest::ConfigDb::Listener
{
    Q_OBJECT

public:
    // The package databases, the audit log, the status table and the clock outlive the pool.
    UpdatePool(const QDir &enginePackagesDir, const QDir &databasePackagesDir,
        const update::RemoteFile &metadescriptorFile, update::PackageDb *enginePackages,
        update::PackageDb *databasePackages, audit::AuditLog *auditLog, CoreStatusManager *statusManager = nullptr,
        const QSet<QString> &engineIdFilter = { QStringLiteral("*") }, int cycleIntervalMs = 60000,
        const Clock *clock = Clock::system());
    ~UpdatePool() override;

    // Books the engine kernel's status and failure events for this pool; once, before the thread starts.
    void bookEkmEvents(Extension::ExtensionManager *extensions, CoreEngineKernel *kernel);
    // What the kernel calls, on its own thread, with a record lent for the call; the context is the
    // booking's token, since the bookings outlive the pool.
    static void ekmEventCallback(const QVariantMap *event, void *context);

    // Where internal events go; set before the thread starts. Without one nothing is posted.
    void setEventReceiver(QObject *receiver) { m_eventReceiver.store(receiver); }
    CoreStatusManager *statusManager() const { return m_statusManager; }

    update::Packages listEnginePackages() override;

    update::Package getEnginePackage(
        const QString &engineId, update::PackageState state, const QString &packageVersion = QString());
    update::Package getDatabasePackage(const QString &engineId, update::PackageState state);
    QStringList getAvailableEngines();
    // On the calling thread.
    QStringList getProductionEngineIds();
    // True once the pool serves; false when its thread ended without getting there.
    bool waitUntilReady();

    bool setEngineStaging(const QString &engineId, const QString &version);
    bool setDatabaseStaging(const QString &engineId);
    bool activateEngine(const QString &engineId);
    bool activateDatabase(const QString &engineId);
    bool rollbackEngineState(const QString &engineId);
    bool rollbackDatabaseState(const QString &engineId);
    bool failEngine(const QString &engineId, const QString &version, bool permanently);
    bool failDatabase(const QString &engineId, bool permanently);
    // Pool thread.
    bool setProductionTemporarilyFailed(update::PackageDb *packages, const QString &engineId);

    // (configuration, configuration page); "invalid" for what could not be read.
    QPair<QString, QString> getEngineConfigurationAndSchema(const QString &engineId);
    // The administration page of an engine's stored schema; empty for a schema that is no JSON document.
    static QString buildEngineConfigPage(const QString &schema);

    void onConfig(const QString &key, const QVariantMap &value) override;
    QStringList keys() const override;

signals:
    void getEnginePackage_signal(const QString &engineId, const QString &packageVersion,
        vek::update::PackageState state, vek::update::Package *package);
    void getDatabasePackage_signal(
        const QString &engineId, vek::update::PackageState state, vek::update::Package *package);
    void getAvailableEngines_signal(QStringList *engines);
    void getEngineConfiguration_signal(const QString &engineId, QString *configuration);
    void getEngineSchema_signal(const QString &engineId, QString *schema);
    void setEngineConfiguration_signal(const QString &engineId, const QString &configuration, bool *ok);
    void setEngineSchema_signal(const QString &engineId, const QString &schema, bool *ok);
    void activateEngine_signal(const QString &engineId, bool *ok);
    void activateDatabase_signal(const QString &engineId, bool *ok);
    void setEngineStaging_signal(const QString &engineId, const QString &version, bool *ok);
    void setDatabaseStaging_signal(const QString &engineId, bool *ok);
    void rollbackEngineState_signal(const QString &engineId, bool *ok);
    void failEngine_signal(const QString &engineId, const QString &version, bool permanently, bool *ok);
    void rollbackDatabaseState_signal(const QString &engineId, bool *ok);
    void failDatabase_signal(const QString &engineId, bool permanently, bool *ok);
    void increaseEngineFailedStat_signal(const QString &engineId);
    void modifyReportStatInfoInterval_signal(bool isReporting, const QString &time);
    void isCustomPackageRunning_signal(bool *out_result);
    void setRunningCustomPackage_signal(const QString &in_package_id);
    void handleEkmEvent_signal(QVariantMap *in_result);
    void getResultTemplate_signal(const QString &in_hash, QString *out_template);
    void saveResultPreference_signal(const QString &in_result_pref, bool *out_result, QString *out_error);

public slots:
    void getEnginePackage_slot(const QString &engineId, const QString &packageVersion, vek::update::PackageState state,
        vek::update::Package *package);
    void getDatabasePackage_slot(
        const QString &engineId, vek::update::PackageState state, vek::update::Package *package);
    void getAvailableEngines_slot(QStringList *engines);
    void getEngineConfiguration_slot(const QString &engineId, QString *configuration);
    void getEngineSchema_slot(const QString &engineId, QString *schema);
    void setEngineConfiguration_slot(const QString &engineId, const QString &configuration, bool *ok);
    void setEngineSchema_slot(const QString &engineId, const QString &schema, bool *ok);
    void activateEngine_slot(const QString &engineId, bool *ok);
    void activateDatabase_slot(const QString &engineId, bool *ok);
    void setEngineStaging_slot(const QString &engineId, const QString &version, bool *ok);
    void setDatabaseStaging_slot(const QString &engineId, bool *ok);
    void rollbackEngineState_slot(const QString &engineId, bool *ok);
    void failEngine_slot(const QString &engineId, const QString &version, bool permanently, bool *ok);
    void rollbackDatabaseState_slot(const QString &engineId, bool *ok);
    void failDatabase_slot(const QString &engineId, bool permanently, bool *ok);
    void broadcastProductionEngines_slot();
    void cleanupAfterEngineDisable_slot();
    void increaseEngineFailedStat_slot(const QString &engineId);
    void modifyReportStatInfoInterval_slot(bool isReporting, const QString &time);
    void reportStatInfo_slot();
    void isCustomPackageRunning_slot(bool *out_result);
    void setRunningCustomPackage_slot(const QString &in_package_id);
    // Takes the event.
    void handleEkmEvent_slot(QVariantMap *in_result);
    void getResultTemplate_slot(const QString &in_hash, QString *out_template);
    void saveResultPreference_slot(const QString &in_result_pref, bool *out_result, QString *out_error);

protected:
    // Posts the event, with this pool as its sender, to the receiver.
    virtual void broadcastEvent(const QString &name, const QVariantMap &payload = QVariantMap());
    void prepare() override;
    void finalize() override;

    // Pool thread, or while it does not run.
    QTimer *cycleTimer() const { return m_cycleTimer; }
    QTimer *statisticsTimer() const { return m_statisticsTimer; }
    const EngineFailureStats &engineFailureStats() const { return m_engineFailureStats; }
    const EngineFailureStats &databaseFailureStats() const { return m_databaseFailureStats; }
    const QMap<QString, QString> &permanentlyFailedEngineVersions() const { return m_permanentlyFailedEngineVersions; }
    const QMap<QString, QString> &permanentlyFailedDatabaseVersions() const
    {
        return m_permanentlyFailedDatabaseVersions;
    }
    const QList<rest::TimeWindow> &timeWindows() const { return m_timeWindows; }
    // Generic engine ids with a test, update or removal handed off and not yet released; an update or
    // removal maps to the engine id it announced.
    const QSet<QString> &testedEngineIds() const { return m_testedEngineIds; }
    const QSet<QString> &testedDatabaseIds() const { return m_testedDatabaseIds; }
    const QHash<QString, QString> &updatedEngineIds() const { return m_updatedEngineIds; }
    const QHash<QString, QString> &removedEngineIds() const { return m_removedEngineIds; }

private:
    // Each id the filter admits, in the given order.
    QStringList admitted(const QStringList &engineIds) const;
    // Promotes the staged package and only then retires the production one; false when the promotion
    // could not be stored, which leaves the production package as it was.
    bool promote(update::PackageDb *packages, const QDir &root, const update::Package &staged);
    void auditPackage(const update::Package &package, const QString &action, int value, const QString &details);

    struct Census;
    class CycleLookups;
    // The steps of the test cycle.
    void releaseAnnouncedIds();
    void testPackages();
    void resetFailedPackages(const Census &census);
    void announceUpdates();
    void announceRemovals();
    // Both ids set and equal, and the descriptors read and of one database interface.
    bool compatible(const update::Package &engine, const update::Package &database) const;
    QVariantMap knownEngineVersions() const;

    // Drops the bookings' way to this pool and the events queued for it.
    void forgetEkmBookings();
    void handleEngineStatusEvent(const QVariantMap &payload);
    // Adds one to the counter of the engine's production package versions, engine and database.
    void countProductionFailure(const QString &engineId, qint32 EngineFailureStat::*counter);

    CoreStatusManager *const m_statusManager;
    const int m_cycleIntervalMs;
    const Clock *const m_clock;
    std::atomic<QObject *> m_eventReceiver { nullptr };
    std::atomic<int> m_readyState { 0 };
    // Made on the pool thread.
    QTimer *m_cycleTimer = nullptr;
    QTimer *m_statisticsTimer = nullptr;
    QList<rest::TimeWindow> m_timeWindows;
    const bool m_ignoreTimeWindows = false;
    QSet<QString> m_testedEngineIds;
    QSet<QString> m_testedDatabaseIds;
    QHash<QString, QString> m_updatedEngineIds;
    QHash<QString, QString> m_removedEngineIds;
    // The token the kernel's bookings carry; 0 before booking.
    quintptr m_ekmToken = 0;
    QString m_runningCustomPackage;
    EngineFailureStats m_engineFailureStats;
    EngineFailureStats m_databaseFailureStats;
    QMap<QString, QString> m_permanentlyFailedEngineVersions;
    QMap<QString, QString> m_permanentlyFailedDatabaseVersions;
};

} // namespace vek::core

Q_DECLARE_METATYPE(vek::update::Package *)
