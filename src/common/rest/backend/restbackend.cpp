/*
 * Wires the front end's signals to its slots and brackets the thread's life. prepare starts nginx
 * and, with log rotation on, a timer that watches for a new local date; finalize undoes both and
 * waits for a log compression still running.
 */
#include "common/rest/backend/restbackend.h"

#include "common/base/clock.h"

#include <QTimer>

namespace vek::rest {

RestBackend::RestBackend(RestServer *restServer, workflow::WorkflowManager *workflowManager, CertManager *certManager,
    const Settings &settings, const Clock *clock)
    : restServer(restServer)
    , packageName(settings.packageName)
    , restUser(settings.restUser)
    , workflowManager(workflowManager)
    , certManager(certManager)
    , restAddress(settings.restAddress)
    , httpsEnabled(settings.httpsEnabled)
    , certificateName(settings.certificateName)
    , restPort(settings.restPort)
    , restSocketPath(settings.restSocketPath)
    , welcomeWizard(settings.welcomeWizard)
    , migrationPending(settings.migrationPending)
    , nginxPrefix(settings.nginxPrefix.endsWith(QLatin1Char('/')) ? settings.nginxPrefix
                                                                  : settings.nginxPrefix + QLatin1Char('/'))
    , nginxDirectory(settings.nginxDirectory)
    , pidDirectory(settings.pidDirectory)
    , runtimeDirectory(settings.runtimeDirectory)
    , includedRestConfig(settings.includedRestConfig)
    , staticContentPath(settings.staticContentPath)
    , nginxLogFile(settings.nginxLogFile)
    , nginxLogRotation(settings.nginxLogRotation)
    , clock(clock ? clock : Clock::system())
{
    setObjectName(QStringLiteral("RestBackend"));
    // Queued, so an emit returns at once and the slot runs later from the event loop of the thread
    // this object lives in.
    connect(this, &RestBackend::reloadConfig_signal, this, &RestBackend::reloadConfig_slot, Qt::QueuedConnection);
    connect(this, &RestBackend::reloadConfigWhenMigrationDone_signal, this,
        &RestBackend::reloadConfigWhenMigrationDone_slot, Qt::QueuedConnection);
    connect(this, &RestBackend::reloadConfigAndResetRestrictedUrl_signal, this,
        &RestBackend::reloadConfigAndResetRestrictedUrl_slot, Qt::QueuedConnection);
    connect(this, &RestBackend::compressFinished_signal, this, &RestBackend::handleCompressResult_slot,
        Qt::QueuedConnection);
}

RestBackend::~RestBackend()
{
    // Destroying a std::thread that is still joinable ends the process; after finalize has joined
    // it, this does nothing.
    if (compressWorker.joinable())
        compressWorker.join();
}

void RestBackend::setPeriods(const Periods &newPeriods)
{
    // rotationCheckMs is read once, when prepare starts the timer, so a later change leaves the
    // running timer as it is.
    periods = newPeriods;
}

qint64 RestBackend::frontendPid() const
{
    return runningPid.load();
}

void RestBackend::prepare()
{
    startFrontend();
    if (nginxLogRotation) {
        // Set before the timer starts, so that the first check has a day to compare with.
        rotationDay = clock->now().toLocalTime().date();
        rotationTimer = new QTimer(this);
        connect(rotationTimer, &QTimer::timeout, this, &RestBackend::checkRotationDay);
        rotationTimer->start(periods.rotationCheckMs);
    }
}

void RestBackend::finalize()
{
    stopFrontend();
    // Null when rotation is off, which delete accepts.
    delete rotationTimer;
    rotationTimer = nullptr;
    if (compressWorker.joinable())
        compressWorker.join();
}

} // namespace vek::rest
