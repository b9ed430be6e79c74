#pragma once

#include "common/base/clock.h"
#include "common/base/eventloopthread.h"
#include "common/rest/timewindow.h"
#include "common/update/packagetypes.h"
#include "common/update/remotefile.h"

#include <QHash>
#include <QList>
#include <QReadWriteLock>
#include <QString>
#include <QUrl>

#include <atomic>

class QDir;
class QFile;
class QTimer;

namespace vek {
class HttpDownloader;
struct DownloadResource;
} // namespace vek

namespace vek::update {

class PackageDescriptor;
class UpdatePool;
class UpdateWatcher;
struct UpdateStatus;

// Fetches engine and database packages from the update server on its own thread: the metadescriptor, then
// each package's descriptor, then its archive or, for an installed database package, only its changed
// files; complete package folders go to the pool. Runs start on the update timer or on request.
class UpdateDownloader : public EventLoopThread
{
    Q_OBJECT

public:
    // The HTTP downloader, the pool and the status outlive the downloader.
    UpdateDownloader(
        HttpDownloader *downloader, UpdatePool *pool, UpdateStatus *status, const Clock *clock = Clock::system());
    ~UpdateDownloader() override;

    // The setters may be called from any thread.
    // Minutes between automatic runs, 0 for none; applied on the downloader's thread.
    void setAutoUpdatePeriod(quint32 minutes);
    // Renews the pickup-folder watcher.
    void setPickupFolder(const QString &path, bool deleteAfterImport);
    // "online" or "offline".
    void setUpdateMode(const QString &mode);
    // Also hands the periods to the pickup-folder watcher when one is set up.
    void setDisabledUpdatePeriods(const QList<rest::TimeWindow> &periods);
    // The base of the metadescriptor's URL from the next run on.
    void setUpdateUrl(const QUrl &url);

    QString updateMode() const;

    // At most this many downloads run at once; the rest wait in the queue.
    static constexpr int MaxInFlight = 1000;
    // What a package descriptor or the metadescriptor may take, which nothing signed states: eight times a
    // descriptor that lists 20,000 files (about 3.8 MB). Archives and files take their stated size.
    static constexpr qint64 MaxDescriptorBytes = 32 * 1024 * 1024;

signals:
    void update_signal(bool isManual);
    void modifyUpdateInterval_signal();
    void setupWatching_signal();
    void stopWatching_signal();

public slots:
    // A manual run ignores the disabled-update periods.
    void update_slot(bool isManual);
    void modifyUpdateInterval_slot();
    void setupWatching_slot();
    void stopWatching_slot();
    // Takes the resource and its file.
    void fileReceived_slot(vek::DownloadResource *resource);
    // -1 on failure, 1 when the archive was queued, else the number of changed files queued. The entry is
    // the one the descriptor was fetched for: its hash and what the descriptor must name.
    int descriptorReceived_slot(QFile *file, const QUrl &url, const vek::update::RemoteFile &entry);
    // Sets file to null when the pool took it over.
    void archiveReceived_slot(QFile *&file);
    // Does nothing here; the exporting variant exports validated packages.
    virtual void packageValidated_slot(vek::update::PackageState state);
    void getNextPackage_slot();

protected:
    // Fills baseUrl; the caller owns the closed file. Throws vek::Exception when the download fails.
    QFile *downloadMetadescriptor(QUrl &baseUrl);
    // True when bytes is strictly less than the free space of the volume of path.
    virtual bool hasFreeSpace(qint64 bytes, const QString &path);
    // The last download in flight was handled: starts the queued ones, or ends the run.
    virtual void queueDrained();
    // Takes the file; queues the descriptors of the packages the pool chooses. Throws vek::Exception when
    // the metadescriptor is unreadable or its signature does not verify.
    virtual void handleMetadescriptor(QFile *file, QUrl *baseUrl);
    virtual void startEntryDownload(const vek::update::RemoteFile &entry);

    void prepare() override;
    void finalize() override;

    // This thread or the pool's has been asked to stop.
    bool stopRequested() const;
    QList<rest::TimeWindow> disabledUpdatePeriods() const;
    UpdatePool *pool() const { return m_pool; }
    UpdateStatus *status() const { return m_status; }
    const Clock *clock() const { return m_clock; }
    // Downloader's thread only.
    UpdateWatcher *watcher() const { return m_watcher; }

private:
    void endRun();
    // Hands the package folder of a finished file to the pool once nothing of it is queued or in flight.
    void completePackage(const QString &path);
    int queueChangedFiles(const PackageDescriptor &descriptor, const QDir &folder, const QUrl &url);
    QUrl updateUrl() const;

    HttpDownloader *const m_downloader;
    UpdatePool *const m_pool;
    QTimer *m_updateTimer = nullptr; // made on the downloader's thread
    QHash<QString, RemoteFile> m_inFlight; // downloader's thread only, keyed by path
    UpdateStatus *const m_status;
    mutable QReadWriteLock m_settingsLock; // periods, pickup folder and update URL
    QList<rest::TimeWindow> m_disabledPeriods;
    std::atomic<quint32> m_autoUpdatePeriod { 0 };
    QString m_pickupFolder;
    bool m_deleteAfterImport = false;
    bool m_watching = false; // downloader's thread only
    UpdateWatcher *m_watcher = nullptr; // made on the downloader's thread
    std::atomic<bool> m_runStarted { false };
    mutable QReadWriteLock m_modeLock;
    QString m_updateMode = QStringLiteral("online");
    RemoteFileList m_pending; // downloader's thread only, first in first out
    QUrl m_updateUrl; // empty: the HTTP downloader's base URL
    const Clock *const m_clock;
};

} // namespace vek::update
