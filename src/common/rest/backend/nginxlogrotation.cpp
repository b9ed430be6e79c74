/*
 * Rotates the nginx log once the local day changes and compresses the old one in a worker thread.
 * The log is renamed, nginx is told to reopen its files, and only then does compression start; if
 * the reopen fails, the rename is undone. The worker reports through compressFinished_signal, and
 * handleCompressResult_slot finishes the job using the two names startCompression left in
 * compressArchive and compressRotated. The rotation itself sleeps between retries and so blocks
 * the thread it runs on.
 */
#include "common/rest/backend/restbackend.h"

#include "common/base/clock.h"
#include "common/base/commonfunctions.h"
#include "common/log/debugtext.h"
#include "common/log/log.h"
#include "common/log/logcompression.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator64>
#include <QThread>

namespace vek::rest {

namespace {

constexpr int RotationPidFileAttempts = 5;
// Counts the tries after the first one, so a rename is attempted up to 6 times; the reopen and
// rollback limits work the same way and allow 11 tries each.
constexpr int RenameRetries = 5;
constexpr int ReopenRetries = 10;
constexpr int RollbackRetries = 10;
constexpr int RandomNameAttempts = 10;
constexpr int ArchivesKept = 30;

} // namespace

void RestBackend::checkRotationDay()
{
    const QDate today = clock->now().toLocalTime().date();
    if (today == rotationDay)
        return;
    // Set before rotating, so a rotation that fails or is cancelled is not tried again by this
    // check until the date changes.
    rotationDay = today;
    rotateNginxLog_slot();
}

void RestBackend::rotateNginxLog_slot()
{
    const QString &log = nginxLogFile;
    // 1. Nothing to rotate.
    if (!QFile::exists(log)) {
        VEK_LOG_INFO(3858, "common.rest", "Cancel nginx log rotation, log file does not exit", { "path", log });
        return;
    }
    // 2. nginx must run to reopen its log.
    if (!waitForPidFile(RotationPidFileAttempts, 3843, "Rotating nginx log, waiting for PID file creation")) {
        VEK_LOG_INFO(
            3844, "common.rest", "Cancel nginx log rotation, Pid file was not created", { "pidfile", pidFilePath() });
        return;
    }
    // 3. Names of the day, or a random variant when taken.
    const QString base = rotationBase();
    if (base.isEmpty())
        return;
    const QString rotated = base + QStringLiteral(".log");
    const QString archive = base + QStringLiteral(".gz");
    // 4. Move the log aside; nginx keeps writing to it until it reopens.
    bool renamed = QFile::rename(log, rotated);
    for (int retry = 0; !renamed && retry < RenameRetries; ++retry) {
        VEK_LOG_DEBUG(3846, "common.rest", "Failed to rename nginx log, retrying", { "original path", log },
            { "new path", rotated });
        QThread::msleep(ulong(periods.rotationRetryMs));
        renamed = QFile::rename(log, rotated);
    }
    if (!renamed) {
        VEK_LOG_WARNING(3847, "common.rest", "Failed to rotate nginx log, failed to rename", { "original path", log },
            { "new path", rotated });
        return;
    }
    // 5. A new log, born now.
    touchCreationTime(log);
    // Not fatal: on reopen nginx creates a missing log itself, and step 7 checks again.
    if (!QFile::exists(log)) {
        VEK_LOG_DEBUG(3848, "common.rest",
            "Rotating nginx log, failed to re-create log by WinAPI, try to reopen by nginx process", { "path", log });
    }
    // 6. nginx reopens its logs.
    QByteArray error;
    int exitCode = runControlCommand(QStringLiteral("reopen"), QString(), &error);
    // There is no pause between these tries, but each may last as long as the command timeout
    // allows. error is overwritten each time, so the final warning shows the last failure.
    for (int retry = 0; exitCode != 0 && retry < ReopenRetries; ++retry) {
        VEK_LOG_DEBUG(3849, "common.rest", "Failed to reopen nginx log, retrying", { "error", Log::debugText(error) });
        exitCode = runControlCommand(QStringLiteral("reopen"), QString(), &error);
    }
    // 7. Compress off the thread.
    if (exitCode == 0 && QFile::exists(log)) {
        VEK_LOG_DEBUG(3853, "common.rest", "Rotating nginx log, reopen log successfully");
        startCompression(rotated, archive);
        return;
    }
    VEK_LOG_WARNING(
        3850, "common.rest", "Failed to rotate nginx log, failed to reopen log", { "error", Log::debugText(error) });
    rollBackRotation(rotated);
}

// Gives the path without its ending. For access.log it is access.log-DAY, or something like
// access.log-DAY-417 when that is taken, with a random number from 0 to 999. An empty result means
// no free name was found.
QString RestBackend::rotationBase() const
{
    const QString &log = nginxLogFile;
    const QString day = clock->now().toLocalTime().date().toString(QStringLiteral("yyyyMMdd"));
    QString base = QStringLiteral("%1-%2").arg(log, day);
    // Captures base by reference, so each call tests the newest candidate. Either ending blocks a
    // name, since a rotated log whose compression failed stays behind as .log.
    const auto taken = [&base] {
        return QFile::exists(base + QStringLiteral(".log")) || QFile::exists(base + QStringLiteral(".gz"));
    };
    for (int attempt = 0; attempt < RandomNameAttempts && taken(); ++attempt)
        base = QStringLiteral("%1-%2-%3").arg(log, day).arg(QRandomGenerator64::global()->bounded(1000));
    // Tested once more because the loop also ends when its attempts run out.
    if (taken()) {
        VEK_LOG_WARNING(3845, "common.rest", "Failed to rotate nginx log, cannot find new name for rotated log",
            { "path", base + QStringLiteral(".log") });
        return QString();
    }
    return base;
}

void RestBackend::startCompression(const QString &rotated, const QString &archive)
{
    // Assigning to a std::thread that is still joinable ends the program, so the previous worker
    // is joined first, which waits if it is still compressing.
    if (compressWorker.joinable())
        compressWorker.join();
    compressArchive = archive;
    compressRotated = rotated;
    // The names are captured by value, so the worker does not read the members. It does use this
    // for the signal, so the object must outlive the thread.
    compressWorker = std::thread([this, rotated, archive] {
        const bool ok = Log::compressRotatedLog(rotated, archive);
        emit compressFinished_signal(ok ? 0 : 1, QProcess::NormalExit);
    });
}

void RestBackend::rollBackRotation(const QString &rotated)
{
    const QString &log = nginxLogFile;
    // The log re-created for the reopen blocks the rename back; it is removed only while empty, so no line
    // nginx may have written is lost.
    if (QFileInfo(log).size() == 0)
        QFile::remove(log);
    bool restored = QFile::rename(rotated, log);
    for (int retry = 0; !restored && retry < RollbackRetries; ++retry) {
        VEK_LOG_DEBUG(3851, "common.rest", "Rollback nginx log rotation failed, retrying");
        QThread::msleep(ulong(periods.rotationRetryMs));
        restored = QFile::rename(rotated, log);
    }
    if (!restored) {
        VEK_LOG_DEBUG(3852, "common.rest", "Failed to rollback nginx rotation, failed to rename log",
            { "log path", log }, { "renamed path", rotated });
    }
}

void RestBackend::handleCompressResult_slot(int exitCode, QProcess::ExitStatus)
{
    const QString archive = compressArchive;
    const QString rotated = compressRotated;
    // On failure the incomplete archive goes and the rotated log stays, so its lines survive
    // uncompressed.
    if (exitCode != 0) {
        VEK_LOG_WARNING(3854, "common.rest", "Failed to compress rotated log", { "path", rotated });
        if (!archive.isEmpty())
            QFile::remove(archive);
        return;
    }
    VEK_LOG_INFO(3855, "common.rest", "Nginx log rotation successfully", { "compressed file", archive });
    if (QFile::exists(rotated) && !QFile::remove(rotated))
        VEK_LOG_INFO(3856, "common.rest", "Cannot remove unused rotated log after compressed", { "path", rotated });
    const QFileInfo archiveInfo(archive);
    // For access.log the pattern is access.log-*.gz, which also covers names with a random number
    // but leaves uncompressed rotated logs alone.
    const int deleted = Log::keepNewestFiles(
        archiveInfo.absolutePath(), ArchivesKept, QStringLiteral("%1-*.gz").arg(QFileInfo(nginxLogFile).fileName()));
    if (deleted > 0)
        VEK_LOG_INFO(3857, "common.rest", "Cleanup old rotated log", { "deleted files", QString::number(deleted) });
}

} // namespace vek::rest
