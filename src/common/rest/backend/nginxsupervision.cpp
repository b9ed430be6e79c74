/*
 * Runs nginx as a child process and keeps it in step with the configuration. reloadConfig_slot is
 * the centre: it starts nginx the first time, asks a running one to reload, and restarts it when
 * no PID file appears. The process, its group id in processGroup and the TLS files form one state,
 * which startFrontend sets up and stopFrontend or handleFrontendFinished_slot tears down. An exit
 * that stopFrontend did not bring about is a failure that ends the thread.
 */
#include "common/rest/backend/restbackend.h"

#include "common/log/debugtext.h"
#include "common/log/log.h"
#include "common/rest/backend/restserver.h"

#include <QDir>
#include <QFile>
#include <QThread>

#include <signal.h>
#include <unistd.h>

namespace vek::rest {

namespace {

constexpr int PidFileAttempts = 10;

} // namespace

QString RestBackend::nginxProgram() const
{
    return QStringLiteral("%1/nginx").arg(nginxDirectory);
}

// Shared by the server and the control commands: nginx -s finds the master through the PID file
// named in the configuration, so both must be given the same one.
QStringList RestBackend::nginxArguments() const
{
    return { QStringLiteral("-p"), QDir::toNativeSeparators(nginxPrefix), QStringLiteral("-c"),
        QDir::toNativeSeparators(configFilePath()) };
}

QProcessEnvironment RestBackend::childEnvironment() const
{
    // Starts empty, so the child inherits none of this process's variables. nginxPrefix must end
    // with a slash, as the text after it has none, while nginxDirectory is joined with one.
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("LUA_PATH"), QStringLiteral("%1resource/?.raw").arg(nginxPrefix));
    environment.insert(QStringLiteral("LUA_CPATH"), QStringLiteral("%1/?.so").arg(nginxDirectory));
    environment.insert(QStringLiteral("BACKEND_REST_SOCKET_PORT"), QString::number(restServer->serverPort()));
    environment.insert(QStringLiteral("BACKEND_REST_SOCKET"), QHostAddress(QHostAddress::LocalHost).toString());
    return environment;
}

QString RestBackend::resourceDirectory() const
{
    return QStringLiteral("%1resource").arg(nginxPrefix);
}

// For callers with no handler above them, such as a slot: the exception is recorded and thrown by
// the inner call, then caught here and turned into quit.
void RestBackend::failWith(Exception *exception)
{
    try {
        setExceptionAndThrow(exception);
    } catch (const Exception &) {
        quit();
    }
}

template <typename Work> void RestBackend::guarded(Work &&work)
{
    // A failure ends the thread; nothing is thrown through the event loop.
    try {
        work();
    } catch (const Exception &e) {
        // An exception raised through setExceptionAndThrow is already recorded, and the first one
        // is kept; only one thrown in another way is cloned and stored.
        if (!exception())
            failWith(e.clone());
        quit();
    }
}

void RestBackend::startFrontend()
{
    // Comes first, so a configuration that cannot be built throws before the old process object is
    // replaced.
    generateConfig();
    delete frontendProcess; // a process stopped before is still held
    frontendProcess = new QProcess(this);
    frontendProcess->setProgram(nginxProgram());
    frontendProcess->setArguments(nginxArguments());
    frontendProcess->setProcessEnvironment(childEnvironment());
    frontendProcess->setStandardInputFile(QProcess::nullDevice());
    // Standard error is not redirected, so handleFrontendFinished_slot can read nginx's last
    // messages from it.
    frontendProcess->setStandardOutputFile(QProcess::nullDevice());
    // A group of its own, so that the workers a killed master leaves behind can be ended with it.
    frontendProcess->setChildProcessModifier([] { ::setpgid(0, 0); });
    // Connected before the start, so that an early exit is noticed too. A process that detached
    // itself would count as stopped here, so nginx must stay in the foreground.
    connect(frontendProcess, &QProcess::finished, this, &RestBackend::handleFrontendFinished_slot);
    frontendProcess->start(QIODevice::ReadOnly);
    if (!frontendProcess->waitForStarted(periods.commandTimeoutMs)) {
        setExceptionAndThrow(
            new Exception(QStringLiteral("Can not start REST frontend: %1").arg(frontendProcess->errorString())));
    }
    // The child made itself leader of a new group, so its process id is also the group id.
    processGroup = frontendProcess->processId();
    runningPid = processGroup;
}

void RestBackend::killProcessGroup(int signal)
{
    // A negative id addresses the whole group. The guard matters because kill with 0 would signal
    // this process's own group.
    if (processGroup > 0)
        ::kill(pid_t(-processGroup), signal);
}

void RestBackend::removeTlsFiles()
{
    // Removing a file that does not exist merely returns false, so this also works with HTTPS off.
    QFile::remove(certificateFilePath());
    QFile::remove(keyFilePath());
}

// Reached only for exits nobody asked for, because stopFrontend disconnects it first; even exit
// code 0 is therefore reported as a failure. The group must be killed before its id is cleared.
void RestBackend::handleFrontendFinished_slot(int exitCode, QProcess::ExitStatus)
{
    runningPid = 0;
    // The workers of a master that was killed stay behind in its group.
    killProcessGroup(SIGKILL);
    processGroup = 0;
    removeTlsFiles();
    const QByteArray output = frontendProcess ? frontendProcess->readAllStandardError().trimmed() : QByteArray();
    if (!output.isEmpty())
        VEK_LOG_ERROR(2913, "common.rest", "REST frontend error output", { "error", Log::debugText(output) });
    failWith(new Exception(QStringLiteral("REST frontend stopped, exitCode: '%1'").arg(exitCode)));
}

// Runs a second, short-lived nginx that signals the master, and waits for it. Returns its exit
// code, or -1 if it did not start, crashed or ran past the timeout, so callers need only compare
// with 0.
int RestBackend::runControlCommand(const QString &signal, const QString &workingDirectory, QByteArray *standardError)
{
    QProcess command;
    command.setProgram(nginxProgram());
    command.setArguments(nginxArguments() << QStringLiteral("-s") << signal);
    command.setProcessEnvironment(childEnvironment());
    if (!workingDirectory.isEmpty())
        command.setWorkingDirectory(workingDirectory);
    command.start(QIODevice::ReadWrite);
    const bool finished = command.waitForFinished(periods.commandTimeoutMs);
    if (!finished) {
        // The second wait collects the killed process, so the QProcess is not destroyed while it
        // still runs.
        command.kill();
        command.waitForFinished(periods.commandTimeoutMs);
    }
    if (standardError)
        *standardError = command.readAllStandardError();
    if (!finished || command.exitStatus() != QProcess::NormalExit)
        return -1;
    return command.exitCode();
}

// Returns at once if the file is there; otherwise it sleeps up to the given number of times, so 10
// attempts wait at most 10 times pidWaitMs. The check at the end also counts a file that appeared
// during the last sleep.
bool RestBackend::waitForPidFile(int attempts, qint32 logId, const char *message)
{
    const QString pidFile = pidFilePath();
    for (int attempt = 0; attempt < attempts && !QFile::exists(pidFile); ++attempt) {
        QThread::msleep(ulong(periods.pidWaitMs));
        VEK_LOG_DEBUG(logId, "common.rest", message, { "path", pidFile });
    }
    return QFile::exists(pidFile);
}

void RestBackend::reloadConfig_slot()
{
    guarded([this] {
        // The pointer stays set after a stop, so it tells only whether nginx was ever started. A
        // stopped one is caught by the missing PID file below.
        if (!frontendProcess) {
            startFrontend();
            return;
        }
        if (waitForPidFile(PidFileAttempts, 2907, "Waiting for PID file creation")) {
            VEK_LOG_INFO(2909, "common.rest", "Reloading Nginx configuration");
            generateConfig();
            // nginx checks the new configuration before it signals the master; a refused one leaves the
            // old configuration in force, which the administrator must learn of.
            QByteArray error;
            const int exitCode = runControlCommand(QStringLiteral("reload"), QString(), &error);
            if (exitCode != 0) {
                VEK_LOG_ERROR(2912, "common.rest", "Nginx refused to reload its configuration",
                    { "exitCode", QString::number(exitCode) }, { "error", Log::debugText(error) });
            }
            return;
        }
        VEK_LOG_INFO(2908, "common.rest", "Pid file was not created, restarting Nginx", { "pidfile", pidFilePath() });
        // Also fine when the process has already ended: the waiting steps are skipped and only the
        // clean-up runs.
        stopFrontend();
        startFrontend();
    });
}

void RestBackend::reloadConfigWhenMigrationDone_slot()
{
    migrationPending = false;
    reloadConfig_slot();
}

void RestBackend::reloadConfigAndResetRestrictedUrl_slot()
{
    // Must come before the reload, which renders the configuration from this list; with it empty
    // no URL is blocked.
    setRestrictedUrls({});
    reloadConfig_slot();
}

// Stops nginx in stages: the quit command, which lets it finish open requests, then SIGTERM to the
// group, then SIGKILL, with a wait of up to stopWaitMs after each.
void RestBackend::stopFrontend()
{
    VEK_LOG_DEBUG(901, "common.rest", "Terminating frontend process");
    if (!frontendProcess)
        return;
    // Without this, the exit awaited below would run handleFrontendFinished_slot, which records a
    // failure and ends the thread.
    disconnect(frontendProcess, &QProcess::finished, this, &RestBackend::handleFrontendFinished_slot);
    if (frontendProcess->state() != QProcess::NotRunning) {
        const QStringList arguments = nginxArguments() << QStringLiteral("-s") << QStringLiteral("quit");
        VEK_LOG_DEBUG(2302, "common.rest", "Trying to stop frontend via command line argument",
            { "workdir", resourceDirectory() }, { "path", nginxProgram() }, { "args", Log::debugText(arguments) });
        // The exit code is ignored, since the state of the process shows below whether it worked.
        runControlCommand(QStringLiteral("quit"), resourceDirectory(), nullptr);
        VEK_LOG_DEBUG(902, "common.rest", "Waiting for frontend process to finish");
        frontendProcess->waitForFinished(periods.stopWaitMs);
    }
    if (frontendProcess->state() != QProcess::NotRunning) {
        VEK_LOG_DEBUG(903, "common.rest", "Force terminating frontend process");
        killProcessGroup(SIGTERM);
        if (!frontendProcess->waitForFinished(periods.stopWaitMs)) {
            VEK_LOG_DEBUG(904, "common.rest", "Force killing frontend process");
            killProcessGroup(SIGKILL);
            frontendProcess->waitForFinished(periods.stopWaitMs);
        }
    }
    // Sent even after an orderly exit, to catch workers left in the group, and before processGroup
    // is cleared, as it would do nothing afterwards.
    killProcessGroup(SIGKILL);
    processGroup = 0;
    runningPid = 0;
    // The key must not outlive the server that uses it, however the server ended.
    removeTlsFiles();
}

} // namespace vek::rest
