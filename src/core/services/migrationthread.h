#pragma once

#include "core/postgres/postgresinfo.h"

#include <QThread>

#include <optional>

class QProcess;

namespace vek {
class GlobalAsset;
class ServiceRegistry;
} // namespace vek

namespace vek::core {

class CoreConfigLoader;

// Runs the external migration and upgrade tools before a first or upgraded start: captures their output
// in log files, publishes the migration's progress and the upgrade's run record in the runtime state, moves
// the old SQLite databases aside after a complete migration, and reports once whether the start may go on.
// Asked to stop (requestInterruption), it ends a running tool, publishes the run as failed and reports
// nothing.
class MigrationThread : public QThread
{
    Q_OBJECT

public:
    // Waits of a run, in milliseconds.
    struct Timing
    {
        int startMs = 1000; // for a tool to start
        int roundMs = 5000; // each wait while a tool runs
        int terminateMs = 500; // after asking a tool to end, before killing it
        int gracePeriodMs = 180000; // after the upgrade tool's last marker
    };

    MigrationThread(ServiceRegistry *registry, bool upgrade, bool migrate, PostgresInfo connection);
    ~MigrationThread() override;

    // Before start().
    void setTiming(const Timing &timing) { m_timing = timing; }

signals:
    // False when the upgrade failed; the migration's own outcome is published as its status instead.
    void migration_done(bool isOK = true);

protected:
    void run() override;

private:
    // False, or none, when interrupted: the run then ends without a report.
    bool migrate(GlobalAsset *asset, const CoreConfigLoader *config);
    std::optional<bool> upgrade(GlobalAsset *asset, const CoreConfigLoader *config);
    // Starts a tool; answers its error output when it does not run after the start wait.
    QString startTool(QProcess &process) const;
    // Waits up to a round for a tool to end; a request to stop ends the wait early.
    void waitRound(QProcess &process) const;
    // Asks a tool that still runs to end, and kills it when it does not in time.
    void endTool(QProcess &process) const;

    ServiceRegistry *m_registry;
    QString m_upgradeLogPath;
    QString m_migrationLogPath;
    QString m_backupFolder;
    bool m_migrate;
    bool m_upgrade;
    PostgresInfo m_connection;
    Timing m_timing;
};

} // namespace vek::core
