#pragma once

#include <QList>
#include <QObject>
#include <QReadWriteLock>
#include <QString>

#include <atomic>

namespace vek {

// Process-wide run-time state that belongs to no single service: the start mode, the progress and outcome
// of a database migration and the result of the readiness check. Each record sits under a lock of its own
// and is read as a whole copy.
class GlobalAsset : public QObject
{
    Q_OBJECT

public:
    enum CoreMode {
        NormalMode = 0,
        MigrationMode = 1,
        NoDbMode = 2,
    };

    // Progress of a database migration as read from the migration's progress file.
    struct MigrationStatus
    {
        quint32 percentage = 0;
        QString dbName;
        QString stage;
        quint64 startTime = 0;
        quint64 endTime = 0;
        quint64 remainingTime = 0;
        quint64 totalRecords = 0;
        quint64 migratedRecords = 0;
        qint32 state = 0; // 0 none, 1 running, 2 failed, 3 succeeded
        bool confirmed = true;
    };

    // The last run of the migration or upgrade program; times in ms since the epoch.
    struct MigrationRun
    {
        qint64 startTime = 0;
        qint64 endTime = 0; // 0 while running
        qint32 state = 0; // 1 running, 2 failed, 3 succeeded
    };

    // One engine the settings name as required, and whether the engine status knows it.
    struct EngineReadiness
    {
        QString name;
        bool required = false;
        bool available = false;
    };

    // Written by the periodic readiness check.
    struct ReadinessInfo
    {
        bool databaseReachable = false;
        bool checkEnabled = true;
        quint32 queueLimitPerAgent = 0;
        quint32 queueSize = 0;
        quint8 scanQueuePercent = 0;
        bool queueWithinLimit = false;
        qint32 requiredActiveEngines = 0;
        bool enoughActiveEngines = false;
        QList<EngineReadiness> engines;
    };

    explicit GlobalAsset(QObject *parent = nullptr);
    ~GlobalAsset() override;

    int serviceState() const { return m_serviceState.load(std::memory_order_relaxed); }
    void setServiceState(int state) { m_serviceState.store(state, std::memory_order_relaxed); }

    bool sizeOverThreshold() const { return m_sizeOverThreshold.load(std::memory_order_relaxed); }
    void setSizeOverThreshold(bool over) { m_sizeOverThreshold.store(over, std::memory_order_relaxed); }

    MigrationStatus migrationStatus() const;
    void setMigrationStatus(const MigrationStatus &status);

    MigrationRun migrationRun() const;
    void setMigrationRun(const MigrationRun &run);

    ReadinessInfo readinessInfo() const;
    void setReadinessInfo(const ReadinessInfo &info);

signals:
    // Emitted by the hosting program once it has saved the PostgreSQL configuration.
    void savePgConfigurationDone_signal(bool isPgConfigChanged);

private:
    // Plain flags read without a lock by any thread; atomics keep them free of data races.
    std::atomic<bool> m_sizeOverThreshold { false };
    std::atomic<int> m_serviceState { NormalMode };

    mutable QReadWriteLock m_migrationStatusLock;
    MigrationStatus m_migrationStatus;
    mutable QReadWriteLock m_migrationRunLock;
    MigrationRun m_migrationRun;
    mutable QReadWriteLock m_readinessLock;
    ReadinessInfo m_readiness;
};

} // namespace vek
