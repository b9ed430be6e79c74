#include "core/services/migrationthread.h"

#include "common/base/basethread.h"
#include "common/base/clock.h"
#include "common/base/globalasset.h"
#include "common/base/sanitizerannotations.h"
#include "common/base/serviceregistry.h"
#include "common/config/coreconfigloader.h"
#include "common/log/log.h"
#include "core/services/migrationprogress.h"
#include "core/services/olddatabasebackup.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <iterator>
#include <utility>

namespace vek::core {

namespace {

const QString Category = QStringLiteral("core.db");

// Finds the upgrade tool's verdicts anywhere in its output, also where one is split between two reads:
// each read is searched together with the end of the one before, just short of a whole marker, so that
// no marker is found twice.
class MarkerScanner
{
public:
    struct Found
    {
        bool allDone = false;
        bool failed = false;
    };

    Found scan(const QByteArray &piece)
    {
        const Found found { contains(piece, AllDone), contains(piece, Failed) };
        m_tail = (m_tail + piece).right(std::max(AllDone.size(), Failed.size()) - 1);
        return found;
    }

private:
    bool contains(const QByteArray &piece, const QByteArray &marker) const
    {
        return (m_tail.right(marker.size() - 1) + piece).contains(marker);
    }

    const QByteArray AllDone = QByteArrayLiteral("=== ALL DONE ===");
    const QByteArray Failed = QByteArrayLiteral("=== FAILED ===");
    QByteArray m_tail;
};

// One tool's output file, replaced at each run and written as the output arrives. A file that cannot be
// opened takes the writes without complaint: the tool's run does not depend on it.
class ToolLog
{
public:
    explicit ToolLog(const QString &path)
        : m_file(path)
    {
        QFile::remove(path);
        m_file.open(QIODevice::WriteOnly | QIODevice::Append);
    }

    void append(const QByteArray &text)
    {
        if (m_file.isOpen()) {
            m_file.write(text);
            m_file.flush();
        }
    }

private:
    QFile m_file;
};

qint64 nowMs()
{
    return Clock::system()->now().toMSecsSinceEpoch();
}

// One level only: the data directory is the installation's and must exist.
bool ensureLogsDirectory(const QDir &logs)
{
    return logs.exists() || QDir().mkdir(logs.absolutePath());
}

bool isActive(const QProcess &process)
{
    return process.state() != QProcess::NotRunning;
}

// Logs the tool's process error when it is one of the four that end a run; the ids run from firstId in
// the order Crashed, FailedToStart, ReadError, WriteError.
bool logProcessError(const QProcess &process, const QString &tool, quint64 firstId)
{
    static const std::pair<QProcess::ProcessError, const char *> errors[] = {
        { QProcess::Crashed, "Crashed" },
        { QProcess::FailedToStart, "FailedToStart" },
        { QProcess::ReadError, "ReadError" },
        { QProcess::WriteError, "WriteError" },
    };
    for (quint64 i = 0; i < std::size(errors); ++i) {
        if (process.error() == errors[i].first) {
            VEK_LOG_INFO(
                firstId + i, Category, QStringLiteral("%1's process %2").arg(tool, QLatin1String(errors[i].second)));
            return true;
        }
    }
    return false;
}

void publishMigrationState(GlobalAsset *asset, int state)
{
    GlobalAsset::MigrationStatus status = asset->migrationStatus();
    status.state = state;
    asset->setMigrationStatus(status);
}

GlobalAsset::MigrationStatus startingStatus()
{
    GlobalAsset::MigrationStatus status;
    status.stage = QStringLiteral("migrating");
    // The figures readers of the status have always seen before the tool's first report.
    status.endTime = 1000;
    status.migratedRecords = 1;
    status.state = 1;
    return status;
}

} // namespace

MigrationThread::MigrationThread(ServiceRegistry *registry, bool upgrade, bool migrate, PostgresInfo connection)
    : m_registry(registry)
    , m_migrate(migrate)
    , m_upgrade(upgrade)
    , m_connection(std::move(connection))
{
}

MigrationThread::~MigrationThread() = default;

void MigrationThread::run()
{
    // Pairs with the owner's acquire after its wait: a finished thread's work is ordered before its deletion.
    struct ReleaseAtEnd
    {
        const MigrationThread *thread;
        ~ReleaseAtEnd()
        {
            releaseThreadOpenSslState();
            sanitizerRelease(thread);
        }
    } releaseAtEnd { this };
    GlobalAsset *asset = m_registry->get<GlobalAsset>();
    const CoreConfigLoader *config = m_registry->get<CoreConfigLoader>();

    if (m_migrate && !migrate(asset, config))
        return;
    if (!m_upgrade) {
        emit migration_done(true);
        return;
    }
    if (const std::optional<bool> ok = upgrade(asset, config))
        emit migration_done(*ok);
}

bool MigrationThread::migrate(GlobalAsset *asset, const CoreConfigLoader *config)
{
    asset->setMigrationStatus(startingStatus());

    const QDir logs(config->logsDirectory());
    if (!ensureLogsDirectory(logs)) {
        VEK_LOG_ERROR(4187, Category, "Migration failed. Cannot create log directory",
            { "logDir.absolutePath()", logs.absolutePath() });
        // A migration that could not run has failed; a due upgrade still runs.
        publishMigrationState(asset, 2);
        return true;
    }
    m_migrationLogPath = config->migrationLogPath();
    ToolLog log(m_migrationLogPath);
    // An earlier run's report must not stand for this one's.
    QFile::remove(logs.filePath(MigrationProgressFileName));

    QProcess process;
    process.setProgram(config->migrateToolPath());
    process.setWorkingDirectory(config->libraryPath());
    VEK_LOG_INFO(4010, Category, "Starting migration database", { "migrateEXEPath", process.program() });
    // Asked to stop (the application quits), the migration has failed and nothing is reported.
    const auto interrupted = [&] {
        endTool(process);
        publishMigrationState(asset, 2);
        return false;
    };
    if (isInterruptionRequested())
        return interrupted();

    const QString startError = startTool(process);
    if (!startError.isEmpty()) {
        VEK_LOG_INFO(3901, Category, "Error when start migration", { "error", startError });
        publishMigrationState(asset, 2);
        return true;
    }

    while (isActive(process)) {
        VEK_LOG_INFO(4011, Category, "Running migration...");
        readMigrationProgress(asset, config, 1);
        log.append(process.readAllStandardOutput());
        if (isInterruptionRequested())
            return interrupted();
        waitRound(process);
    }

    const std::optional<double> percentage = readMigrationProgress(asset, config, 1);
    log.append(process.readAllStandardOutput());
    const QByteArray error = process.readAllStandardError();
    log.append(error);

    logProcessError(process, QStringLiteral("Migration"), 4012);
    if (process.exitStatus() == QProcess::NormalExit)
        VEK_LOG_INFO(
            4016, Category, "Migration's process exits ok", { "size", QString::number(process.arguments().size()) });
    else
        VEK_LOG_INFO(4017, Category, "Migration's process exits not ok");
    if (!error.isEmpty())
        VEK_LOG_INFO(4018, Category, "Something went wrong with migration", { "error", QString::fromUtf8(error) });

    // The old databases are the migration's source: they move aside only once it is complete, so that a
    // failed migration can run again on them. Only the tool's own report of exactly 100 says so.
    const bool complete = process.error() != QProcess::FailedToStart && percentage == 100.0;
    if (complete) {
        m_backupFolder = backupOldDatabases(config);
        VEK_LOG_INFO(4019, Category, "Migration successful");
    } else {
        VEK_LOG_INFO(4020, Category, "Migration failed");
    }
    // Published also when the tool left no progress file behind, as one that never started does.
    const int state = complete ? 3 : 2;
    publishMigrationState(asset, state);
    readMigrationProgress(asset, config, state);
    return true;
}

std::optional<bool> MigrationThread::upgrade(GlobalAsset *asset, const CoreConfigLoader *config)
{
    const qint64 startTime = nowMs();
    asset->setMigrationRun({ startTime, 0, 1 });
    const auto finish = [&](bool ok) {
        asset->setMigrationRun({ startTime, nowMs(), ok ? 3 : 2 });
        return ok;
    };

    const QDir logs(config->logsDirectory());
    if (!ensureLogsDirectory(logs)) {
        VEK_LOG_ERROR(4009, Category, "Upgrade failed. Cannot create log directory",
            { "logDir.absolutePath()", logs.absolutePath() });
        return finish(false);
    }
    m_upgradeLogPath = config->upgradeLogPath();
    bool ok = false;
    {
        ToolLog log(m_upgradeLogPath);
        QProcess process;
        process.setProgram(config->upgradeToolPath());
        process.setArguments({ config->configPath() });
        process.setWorkingDirectory(config->libraryPath());
        VEK_LOG_INFO(4188, Category, "Starting upgrade database", { "upgradeEXEPath", process.program() });
        // Asked to stop (the application quits), the run has failed and nothing is reported.
        const auto interrupted = [&] {
            endTool(process);
            finish(false);
            return std::nullopt;
        };
        if (isInterruptionRequested())
            return interrupted();

        const QString startError = startTool(process);
        if (!startError.isEmpty()) {
            VEK_LOG_INFO(4189, Category, "Error when start upgrade v2", { "error", startError });
            return finish(false);
        }

        // A marker says the tool is done; it may still be writing, or never exit: it gets the grace period
        // after the last marker seen. "=== FAILED ===" anywhere fails the upgrade.
        QElapsedTimer grace;
        MarkerScanner markers;
        bool failedMarker = false;
        while (isActive(process) && !(grace.isValid() && grace.elapsed() > m_timing.gracePeriodMs)) {
            VEK_LOG_INFO(4190, Category, "Running upgrade...");
            const QByteArray piece = process.readAllStandardOutput();
            log.append(piece);
            const MarkerScanner::Found found = markers.scan(piece);
            if (found.allDone || found.failed)
                grace.start();
            failedMarker = failedMarker || found.failed;
            if (isInterruptionRequested())
                return interrupted();
            waitRound(process);
        }

        const QByteArray rest = process.readAllStandardOutput();
        failedMarker = failedMarker || markers.scan(rest).failed;
        log.append(rest + '\n');
        const QByteArray error = process.readAllStandardError();
        const int exitCode = process.exitCode();
        if (exitCode == 0 && !error.trimmed().isEmpty())
            log.append(QByteArrayLiteral("Upgrade process finished with some warning\n"));
        else if (exitCode != 0)
            log.append(QByteArrayLiteral("Upgrade process finished with some error\n"));
        log.append(error);

        if (!logProcessError(process, QStringLiteral("Upgrade"), 4191)) {
            if (process.exitStatus() == QProcess::NormalExit)
                VEK_LOG_INFO(4195, Category, "Upgrade's process exist ok",
                    { "size", QString::number(process.arguments().size()) });
            else
                VEK_LOG_INFO(4196, Category, "Upgrade's process exist not ok");
            if (!error.isEmpty())
                VEK_LOG_INFO(
                    4197, Category, "Something went wrong with Upgrade", { "error", QString::fromUtf8(error) });
            // The tool's own verdict counts even when it does not exit after it.
            ok = exitCode == 0 && !failedMarker;
        }
        // Judged first: a tool still running after its grace period is ended here, not left behind.
        endTool(process);
    }
    return finish(ok);
}

QString MigrationThread::startTool(QProcess &process) const
{
    process.start(QIODevice::ReadWrite);
    process.waitForStarted(m_timing.startMs);
    if (process.processId() != 0 && process.state() == QProcess::Running)
        return {};
    // A tool that failed to start has written nothing; one that is still starting goes on being waited for.
    return QString::fromUtf8(process.readAllStandardError());
}

void MigrationThread::waitRound(QProcess &process) const
{
    // In slices, so that a request to stop is not kept waiting for a whole round.
    constexpr qint64 SliceMs = 100;
    const QDeadlineTimer round(m_timing.roundMs);
    while (isActive(process) && !isInterruptionRequested() && !round.hasExpired())
        process.waitForFinished(static_cast<int>(std::min(round.remainingTime(), SliceMs)));
}

void MigrationThread::endTool(QProcess &process) const
{
    if (!isActive(process))
        return;
    process.terminate();
    if (!process.waitForFinished(m_timing.terminateMs)) {
        process.kill();
        process.waitForFinished(m_timing.terminateMs);
    }
}

} // namespace vek::core
