/*
 * Adds export runs to the downloader's thread. A validated package, a queued request or the end of
 * a run with requests waiting leads into savePackages_slot, which turns the request down, counts
 * it while a run is going on, or starts an UpdateExporter thread with a copy of the settings. When
 * that thread finishes, exportFinished_slot starts one more run if requests were counted, else it
 * ends the export. The exporter pointer needs no lock because it stays on this thread; the
 * settings have one because their setters may run on others.
 */
#include "common/update/updatedownloaderandexporter.h"

#include "common/base/sanitizerannotations.h"
#include "common/log/log.h"
#include "common/update/updateexporter.h"
#include "common/update/updatestatus.h"

#include <QCoreApplication>
#include <QReadLocker>
#include <QWriteLocker>

namespace vek::update {

namespace {

const char *const Category = "common.update";

} // namespace

UpdateDownloaderAndExporter::UpdateDownloaderAndExporter(
    HttpDownloader *downloader, UpdatePool *pool, UpdateStatus *status, const Clock *clock)
    : UpdateDownloader(downloader, pool, status, clock)
{
    // Queued even on this thread, so that a request never runs inside its caller.
    connect(this, &UpdateDownloaderAndExporter::exportPackages_signal, this,
        &UpdateDownloaderAndExporter::savePackages_slot, Qt::QueuedConnection);
}

UpdateDownloaderAndExporter::~UpdateDownloaderAndExporter() = default;

void UpdateDownloaderAndExporter::setExportFolder(const QString &path)
{
    QWriteLocker lock(&m_exportSettingsLock);
    const SanitizerLockScope scope(&m_exportSettingsLock);
    m_exportFolder = path;
}

void UpdateDownloaderAndExporter::setSaveUpdate(bool save)
{
    QWriteLocker lock(&m_exportSettingsLock);
    const SanitizerLockScope scope(&m_exportSettingsLock);
    m_saveUpdate = save;
}

void UpdateDownloaderAndExporter::setSaveLegacyUpdate(bool save)
{
    QWriteLocker lock(&m_exportSettingsLock);
    const SanitizerLockScope scope(&m_exportSettingsLock);
    m_saveLegacyUpdate = save;
}

void UpdateDownloaderAndExporter::setExportedPackageMaxAge(qint64 ms)
{
    QWriteLocker lock(&m_exportSettingsLock);
    const SanitizerLockScope scope(&m_exportSettingsLock);
    m_exportedPackageMaxAge = ms;
}

QString UpdateDownloaderAndExporter::exportFolder() const
{
    QReadLocker lock(&m_exportSettingsLock);
    const SanitizerLockScope scope(&m_exportSettingsLock);
    return m_exportFolder;
}

bool UpdateDownloaderAndExporter::isExportAllowed()
{
    return true;
}

void UpdateDownloaderAndExporter::exportDone()
{
    status()->exportInProgress.store(false);
}

// The flag is derived from m_exporter instead of just being cleared: a request turned down while a
// run is going on must leave it true, while a follow-up turned down after exportFinished_slot has
// reset the pointer must clear it.
void UpdateDownloaderAndExporter::settleExporting()
{
    status()->exportInProgress.store(m_exporter != nullptr);
}

void UpdateDownloaderAndExporter::savePackages_slot()
{
    if (rest::isWithinTimeWindows(exportTimeWindows(), clock())) {
        VEK_LOG_DEBUG(1197, Category, "Exporting packages aborted, current time is disabled");
        settleExporting();
        return;
    }
    if (stopRequested()) {
        settleExporting();
        return;
    }
    const QString folder = exportFolder();
    if (folder.isEmpty()) {
        settleExporting();
        return;
    }
    // One exporter at a time. fetch_add returns the old count, so the first request during a run
    // logs 1 and the second 2; a single follow-up run answers both.
    if (m_exporter) {
        const int pending = m_pendingExports.fetch_add(1) + 1;
        VEK_LOG_DEBUG(943, Category, "Package registered to export", { "inqueue", QString::number(pending) });
        return;
    }
    bool saveUpdate = false;
    bool saveLegacyUpdate = false;
    qint64 maxAge = 0;
    {
        QReadLocker lock(&m_exportSettingsLock);
        const SanitizerLockScope scope(&m_exportSettingsLock);
        saveUpdate = m_saveUpdate;
        saveLegacyUpdate = m_saveLegacyUpdate;
        maxAge = m_exportedPackageMaxAge;
    }
    if (!saveUpdate && !saveLegacyUpdate)
        return;
    // A run that follows a queued request was allowed with the run before it.
    if (!status()->exportInProgress.load() && !isExportAllowed()) {
        VEK_LOG_DEBUG(3466, Category, "Exporting packages not allowed right now");
        return;
    }
    VEK_LOG_INFO(944, Category, "Exporting packages", { "inqueue", QString::number(m_pendingExports.load()) });
    // Cleared before the thread starts, so that at its end the counter holds just the requests
    // that came in during this run.
    m_pendingExports.store(0);
    status()->exportInProgress.store(true);

    m_exporter = new UpdateExporter(folder, pool(), saveUpdate, saveLegacyUpdate, maxAge, clock());
    // exportFinished_slot only forgets the pointer. The exporter has no parent: its own
    // deleteLater frees it, or finalize does when this thread ends during a run.
    connect(m_exporter, &QThread::finished, this, &UpdateDownloaderAndExporter::exportFinished_slot);
    connect(m_exporter, &QThread::finished, m_exporter, &QObject::deleteLater);
    m_exporter->start(QThread::InheritPriority);
}

void UpdateDownloaderAndExporter::exportFinished_slot()
{
    // Reset first: with the pointer still set, savePackages_slot would count the follow-up as one
    // more request and start nothing. The in-progress flag stays true between the two runs, which
    // is how the follow-up gets past isExportAllowed.
    m_exporter = nullptr;
    if (m_pendingExports.load() < 1 || stopRequested())
        exportDone();
    else
        savePackages_slot();
}

void UpdateDownloaderAndExporter::packageValidated_slot(PackageState state)
{
    if (state == PackageState::Downloaded)
        savePackages_slot();
}

void UpdateDownloaderAndExporter::finalize()
{
    // The run ends before this thread does: it uses the pool, and its end is delivered here.
    UpdateExporter *running = m_exporter;
    if (running) {
        // This only raises a flag that the run polls between packages; wait() then blocks until
        // its thread has ended.
        running->requestInterruption();
        running->wait();
    }
    UpdateDownloader::finalize();
    // Its deleteLater was posted to this ending thread and would never run.
    delete running;
}

} // namespace vek::update
