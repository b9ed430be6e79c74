#pragma once

#include "common/update/updatedownloader.h"

#include <QReadWriteLock>
#include <QString>

#include <atomic>
#include <limits>

namespace vek::update {

class UpdateExporter;

// The update downloader of a server that passes its packages on: besides downloading, it runs export runs
// into an export folder, one at a time. Requests that arrive during a run are counted and answered by one
// more run; no run starts inside the disabled-update windows.
class UpdateDownloaderAndExporter : public UpdateDownloader
{
    Q_OBJECT

public:
    // The HTTP downloader, the pool and the status outlive the object.
    UpdateDownloaderAndExporter(
        HttpDownloader *downloader, UpdatePool *pool, UpdateStatus *status, const Clock *clock = Clock::system());
    ~UpdateDownloaderAndExporter() override;

    // The setters may be called from any thread; a run takes its copy when it starts.
    // Empty: export is not set up.
    void setExportFolder(const QString &path);
    void setSaveUpdate(bool save);
    void setSaveLegacyUpdate(bool save);
    void setExportedPackageMaxAge(qint64 ms);

    // The downloader's disabled-update windows: one set holds back downloads and exports alike.
    QList<rest::TimeWindow> exportTimeWindows() const { return disabledUpdatePeriods(); }
    // Requests received while a run was going on.
    int pendingExports() const { return m_pendingExports.load(); }

signals:
    void exportPackages_signal();

public slots:
    void savePackages_slot();
    void exportFinished_slot();
    // A package that validated is exported.
    void packageValidated_slot(vek::update::PackageState state) override;

protected:
    virtual QString exportFolder() const;
    // Asked before a run that does not follow a queued request.
    virtual bool isExportAllowed();
    // A run ended and none follows: the export is no longer in progress.
    virtual void exportDone();

    void finalize() override;

private:
    // Leaves the in-progress flag saying whether a run is going on.
    void settleExporting();

    UpdateExporter *m_exporter = nullptr; // this thread only
    std::atomic<int> m_pendingExports { 0 };
    mutable QReadWriteLock m_exportSettingsLock;
    QString m_exportFolder;
    bool m_saveUpdate = false;
    bool m_saveLegacyUpdate = false;
    // Until the owner sets an age, nothing exported ages out.
    qint64 m_exportedPackageMaxAge = std::numeric_limits<qint64>::max();
};

} // namespace vek::update
