/*
 * Runs update passes on one thread: update_slot() fetches the metadescriptor, the pool turns it
 * into a list of package descriptors, and each received descriptor queues either one archive or
 * the changed files. Entries wait in m_pending, move to m_inFlight while they download, and leave
 * it in fileReceived_slot(), which hands finished packages to the pool. Both containers have no
 * lock, so the slots that touch them must stay on this object's thread. Settings arrive through
 * setters that store them under a lock or in an atomic. prepare() must come before the slots that
 * use the timer or watcher, which return early without them.
 */
#include "common/update/updatedownloader.h"

#include "common/base/commonfunctions.h"
#include "common/base/downloadoptions.h"
#include "common/base/downloadresource.h"
#include "common/base/exception.h"
#include "common/base/httpdownloader.h"
#include "common/base/logurl.h"
#include "common/base/sanitizerannotations.h"
#include "common/log/debugtext.h"
#include "common/log/log.h"
#include "common/update/descriptorcache.h"
#include "common/update/metadescriptor.h"
#include "common/update/packagedescriptor.h"
#include "common/update/updatepackage.h"
#include "common/update/updatepool.h"
#include "common/update/updatestatus.h"
#include "common/update/updatewatcher.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QReadLocker>
#include <QSet>
#include <QTimer>
#include <QWriteLocker>

#include <limits>
#include <memory>

namespace vek::update {

namespace {

const char *const Category = "common.update";
// Received files are told apart by this name ending, and completePackage() recognises a package's
// root folder by it.
const QString DescriptorFileName = QStringLiteral("packagedescriptor.yml");
// In this mode a "file" package is fetched as a whole archive even when an installed one could
// supply its unchanged files.
const QString OfflineMode = QStringLiteral("offline");

// A request with an error status has not delivered the file.
bool downloadFailed(const DownloadResource &resource)
{
    // The status is invalid when there was no HTTP answer to take it from, so only a valid one is
    // compared: 404 fails, 200 and 304 do not.
    return resource.failed || (resource.httpStatus.isValid() && resource.httpStatus.toInt() >= 400);
}

// The URLs of the entries as records show them.
QString urlList(const RemoteFileList &entries)
{
    QStringList urls;
    urls.reserve(entries.size());
    for (const RemoteFile &entry : entries)
        urls.append(logUrl(entry.url));
    return Log::debugText(urls);
}

// The configured base keeps its last path segment when relative URLs are resolved against it.
QUrl asBaseUrl(const QUrl &url)
{
    if (url.isEmpty() || url.path().endsWith(QLatin1Char('/')))
        return url;
    // With base path /updates, the relative name a.yml would resolve to /a.yml; with the slash
    // added it becomes /updates/a.yml. An empty URL stays empty, because updateUrl() takes that as
    // "not configured".
    QUrl base = url;
    base.setPath(url.path() + QLatin1Char('/'));
    return base;
}

QString joinPath(const QString &folder, const QString &name)
{
    return QDir(folder).absoluteFilePath(name);
}

// A server may send no more than the signed descriptor states; descriptors, which nothing states, get the cap.
DownloadOptions sizeBound(const RemoteFile &file)
{
    DownloadOptions options;
    // A size of -1, the default of RemoteFile, means that nobody stated one.
    options.maxSize = file.size < 0 ? UpdateDownloader::MaxDescriptorBytes : file.size;
    return options;
}

QString contentName(ContentType type)
{
    // A reverse lookup by value; a type without an entry gives an empty name, which only affects
    // the message text.
    return contentTypeByName().key(type);
}

// A signed descriptor of another engine, version or content type (an older one a mirror still serves) would
// be recorded as the package the row was made for.
void checkListedPackage(const PackageDescriptor &descriptor, const RemoteFile &entry)
{
    // Versions are compared as text, so "1.0" and "1.00" count as different packages.
    if (descriptor.engineId() == entry.engineId && descriptor.packageVersion() == entry.version
        && descriptor.contentType() == entry.contentType)
        return;
    throw Exception(QStringLiteral("Package descriptor does not match its metadescriptor entry; expected "
                                   "id='%1', version='%2', content_type='%3'; descriptor id='%4', version='%5', "
                                   "content_type='%6'")
                        .arg(entry.engineId, entry.version, contentName(entry.contentType), descriptor.engineId(),
                            descriptor.packageVersion(), contentName(descriptor.contentType())));
}

} // namespace

UpdateDownloader::UpdateDownloader(
    HttpDownloader *downloader, UpdatePool *pool, UpdateStatus *status, const Clock *clock)
    : m_downloader(downloader)
    , m_pool(pool)
    , m_status(status)
    , m_clock(clock)
{
    // A queued signal copies its arguments into an event, which Qt can do only for a type
    // registered under the name used in the signal.
    qRegisterMetaType<DownloadResource *>("vek::DownloadResource*");
    // Queued even when emitted on this thread, so that a caller never runs a run inside its own call.
    connect(this, &UpdateDownloader::update_signal, this, &UpdateDownloader::update_slot, Qt::QueuedConnection);
    connect(this, &UpdateDownloader::modifyUpdateInterval_signal, this, &UpdateDownloader::modifyUpdateInterval_slot,
        Qt::QueuedConnection);
    connect(this, &UpdateDownloader::setupWatching_signal, this, &UpdateDownloader::setupWatching_slot,
        Qt::QueuedConnection);
    connect(
        this, &UpdateDownloader::stopWatching_signal, this, &UpdateDownloader::stopWatching_slot, Qt::QueuedConnection);
    // Queued, so that results are handled on this object's thread whichever thread the downloader
    // emits from; the handler changes m_inFlight and m_pending without a lock.
    connect(m_downloader, &HttpDownloader::downloadDone_signal, this, &UpdateDownloader::fileReceived_slot,
        Qt::QueuedConnection);
    connect(m_pool, &UpdatePool::packageValidated_signal, this, &UpdateDownloader::packageValidated_slot,
        Qt::QueuedConnection);
}

UpdateDownloader::~UpdateDownloader() = default;

// Must run on the thread this object lives in, since the timer and the watcher become its
// children. The timer is not started here: modifyUpdateInterval_slot() does that once a period is
// known.
void UpdateDownloader::prepare()
{
    m_updateTimer = new QTimer(this);
    connect(m_updateTimer, &QTimer::timeout, this, [this] { update_slot(false); });
    m_watcher = new UpdateWatcher(m_pool, m_clock, this);
}

void UpdateDownloader::finalize()
{
    // Timers stop on their own thread only.
    delete m_updateTimer;
    // The sendPostedEvents() call below may still deliver a queued modifyUpdateInterval_slot(),
    // which returns on this null pointer instead of using a deleted timer.
    m_updateTimer = nullptr;
    // Its timers too; it waits for its running checkers.
    delete m_watcher;
    // setupWatching_slot() and stopWatching_slot() test this pointer for the same reason.
    m_watcher = nullptr;
    // Results still queued here belong to this object: with the stop requested their slot only frees them.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

void UpdateDownloader::setAutoUpdatePeriod(quint32 minutes)
{
    // Stored before the signal, so the slot reads the newest value. If 60 and then 30 are set
    // before it runs, the first call starts a 30-minute timer and the second finds nothing to
    // change.
    m_autoUpdatePeriod.store(minutes);
    emit modifyUpdateInterval_signal();
}

void UpdateDownloader::setPickupFolder(const QString &path, bool deleteAfterImport)
{
    {
        // Path and flag change under one lock, so setupWatching_slot() can't pair a new folder
        // with the old delete flag.
        QWriteLocker lock(&m_settingsLock);
        const SanitizerLockScope scope(&m_settingsLock);
        m_pickupFolder = path;
        m_deleteAfterImport = deleteAfterImport;
    }
    emit setupWatching_signal();
}

void UpdateDownloader::setUpdateMode(const QString &mode)
{
    // The mode has a lock of its own. A change does not restart anything; it counts from the next
    // descriptor received.
    QWriteLocker lock(&m_modeLock);
    const SanitizerLockScope scope(&m_modeLock);
    m_updateMode = mode;
}

QString UpdateDownloader::updateMode() const
{
    QReadLocker lock(&m_modeLock);
    const SanitizerLockScope scope(&m_modeLock);
    return m_updateMode;
}

void UpdateDownloader::setDisabledUpdatePeriods(const QList<rest::TimeWindow> &periods)
{
    {
        QWriteLocker lock(&m_settingsLock);
        const SanitizerLockScope scope(&m_settingsLock);
        m_disabledPeriods = periods;
    }
    // The watcher holds the periods it was set up with. Qt queues the call out of ThreadSanitizer's sight:
    // the hop marks the caller's side, the acquire this thread's.
    const SanitizerCallerHop hop(this);
    // m_watching is read inside the call, on this object's thread, where the slots write it.
    // Without the test, merely setting the windows would start a watcher that was never set up or
    // has been stopped.
    QMetaObject::invokeMethod(this, [this] {
        sanitizerAcquire(this);
        if (m_watching)
            setupWatching_slot();
    });
}

void UpdateDownloader::setupWatching_slot()
{
    if (!m_watcher)
        return;
    // The settings are copied out so that the lock is free again before the watcher is set up;
    // setters on other threads need not wait for it.
    QString path;
    bool remove = false;
    QList<rest::TimeWindow> periods;
    {
        QReadLocker lock(&m_settingsLock);
        const SanitizerLockScope scope(&m_settingsLock);
        path = m_pickupFolder;
        remove = m_deleteAfterImport;
        periods = m_disabledPeriods;
    }
    m_watcher->setup(path, remove, periods);
    m_watching = true;
}

void UpdateDownloader::stopWatching_slot()
{
    if (!m_watcher)
        return;
    m_watcher->stop();
    m_watching = false;
}

void UpdateDownloader::setUpdateUrl(const QUrl &url)
{
    QWriteLocker lock(&m_settingsLock);
    const SanitizerLockScope scope(&m_settingsLock);
    m_updateUrl = asBaseUrl(url);
}

// Falls back to the HTTP downloader's own base while no URL is configured. Returns a copy, so a
// caller keeps one consistent base even if the setting changes meanwhile.
QUrl UpdateDownloader::updateUrl() const
{
    {
        QReadLocker lock(&m_settingsLock);
        const SanitizerLockScope scope(&m_settingsLock);
        if (!m_updateUrl.isEmpty())
            return m_updateUrl;
    }
    return m_downloader->baseUrl();
}

QList<rest::TimeWindow> UpdateDownloader::disabledUpdatePeriods() const
{
    QReadLocker lock(&m_settingsLock);
    const SanitizerLockScope scope(&m_settingsLock);
    return m_disabledPeriods;
}

// The pool's stop counts as well, because each result handled here ends in a call to the pool.
bool UpdateDownloader::stopRequested() const
{
    return isInterruptionRequested() || m_pool->isInterruptionRequested();
}

void UpdateDownloader::modifyUpdateInterval_slot()
{
    if (!m_updateTimer)
        return;
    const quint32 minutes = m_autoUpdatePeriod.load();
    // Zero switches automatic runs off; a run already under way goes on.
    if (minutes == 0) {
        m_status->nextUpdateTime.store(0);
        m_updateTimer->stop();
        return;
    }
    // Widened before multiplying: 40000 minutes are 2400000000 ms, more than an int holds, and are
    // cut to 2147483647 ms, about 24.8 days. Periods up to 35791 minutes fit unchanged.
    const qint64 interval = qint64(minutes) * 60000;
    // QTimer counts in int milliseconds.
    const int intervalMs = int(qMin<qint64>(interval, std::numeric_limits<int>::max()));
    // Storing the same period again must neither restart the countdown nor trigger a run.
    if (m_updateTimer->isActive() && m_updateTimer->interval() == intervalMs)
        return;
    // Started before the run, so that update_slot() finds an active timer and can publish the next
    // update time.
    m_updateTimer->start(intervalMs);
    update_slot(false);
}

// The next update time is refreshed on each call, even when no run follows. On success the run
// goes on after this method returns: the status flags stay set until endRun() is reached from a
// later slot.
void UpdateDownloader::update_slot(bool isManual)
{
    const qint64 now = m_clock->now().toMSecsSinceEpoch();
    const bool timerActive = m_updateTimer && m_updateTimer->isActive();
    if (timerActive) {
        // An overdue timer reports 0, which would publish the present moment as the next update;
        // the full interval is taken instead.
        int remaining = m_updateTimer->remainingTime();
        if (remaining < 1)
            remaining = m_updateTimer->interval();
        m_status->nextUpdateTime.store(now + remaining);
    } else {
        m_status->nextUpdateTime.store(0);
    }

    const QString packagesLeft = QString::number(m_inFlight.size());
    // Applies to manual calls too: a second run would add its entries to the containers the first
    // one is still working through.
    if (!m_inFlight.isEmpty()) {
        VEK_LOG_DEBUG(468, Category, "Downloading in progress", { "packages left", packagesLeft });
        return;
    }
    // The disabled windows hold back automatic runs only; a manual one passes.
    if (!isManual && rest::isWithinTimeWindows(disabledUpdatePeriods(), m_clock)) {
        VEK_LOG_DEBUG(
            3667, Category, "Package aborted because current time is disabled", { "packages left", packagesLeft });
        return;
    }

    // The flags first: whoever sees the new start time sees the run under way.
    m_status->downloadInProgress.store(true);
    m_status->updateInProgress.store(true);
    m_status->lastUpdateStart.store(now);
    VEK_LOG_DEBUG(281, Category, "Acquiring metadescriptor");
    m_runStarted.store(false);

    try {
        QUrl baseUrl;
        QFile *file = downloadMetadescriptor(baseUrl);
        handleMetadescriptor(file, &baseUrl);
    } catch (const Exception &e) {
        VEK_LOG_ERROR(282, Category, "Error parsing metadescriptor", { "message", e.message() });
        endRun();
    }
}

// Lowers the two flags update_slot() raised. A path that ends a run without queued work has to
// come through here, or the status keeps showing an update in progress.
void UpdateDownloader::endRun()
{
    m_status->updateInProgress.store(false);
    m_status->downloadInProgress.store(false);
}

// Returns a closed file that the caller owns. The base URL is handed back as well, so that the
// package URLs are resolved against the same server even if the setting changes in between.
QFile *UpdateDownloader::downloadMetadescriptor(QUrl &baseUrl)
{
    const RemoteFile metadescriptor = m_pool->metadescriptorFile();
    auto file = std::make_unique<QFile>(metadescriptor.path);
    if (!file->open(QIODevice::WriteOnly))
        VEK_LOG_WARNING(621, Category, "File could not be opened for writing", { "file_name", metadescriptor.path });

    baseUrl = updateUrl();
    const QUrl url = baseUrl.resolved(metadescriptor.url);
    if (!m_downloader->download(url, file.get(), sizeBound(metadescriptor)))
        throw Exception(QStringLiteral("Could not download metadescriptor"));

    // Flushes buffered data; the metadescriptor is next read from disk by its name.
    file->close();
    VEK_LOG_INFO(622, Category, "Metadescriptor received", { "file_name", metadescriptor.path },
        { "url", logUrl(metadescriptor.url) });
    return file.release();
}

void UpdateDownloader::handleMetadescriptor(QFile *file, QUrl *baseUrl)
{
    // Takes ownership first, so that the file is freed when parsing throws.
    const std::unique_ptr<QFile> owned(file);
    // Its signature is checked: the metadescriptor decides what is fetched.
    MetaDescriptor metaDescriptor(owned->fileName(), false);
    metaDescriptor.parse();

    const RemoteFileList list = m_pool->getPackageDownloadList(metaDescriptor);
    if (list.isEmpty()) {
        endRun();
        return;
    }
    // Entries are copied because their relative URLs are made absolute before they are queued;
    // nothing later knows the base URL.
    for (RemoteFile entry : list) {
        entry.url = baseUrl->resolved(entry.url);
        m_pending.append(entry);
    }
    getNextPackage_slot();
}

void UpdateDownloader::getNextPackage_slot()
{
    // startEntryDownload() adds the entry to m_inFlight, which is what ends this loop. A refused
    // entry does not stay there, so the loop moves on to the next one.
    while (m_inFlight.size() < MaxInFlight && !m_pending.isEmpty()) {
        const RemoteFile entry = m_pending.takeFirst();
        VEK_LOG_DEBUG(4871, Category, "Pick next package from queue and start downloading",
            { "url", logUrl(entry.url) }, { "downloading", urlList(m_inFlight.values()) },
            { "queue", urlList(m_pending) });
        startEntryDownload(entry);
    }
}

void UpdateDownloader::startEntryDownload(const RemoteFile &entry)
{
    // Keyed by path, because a result brings back only its QFile, and fileReceived_slot() finds
    // the entry by that file's name.
    m_inFlight.insert(entry.path, entry);
    auto *file = new QFile(entry.path);
    // A file that cannot be written fails its download, which fails its package.
    file->open(QIODevice::WriteOnly);
    // Once accepted, the file belongs to the download and comes back inside the DownloadResource;
    // it must not be touched here any more.
    if (!m_downloader->downloadAsync(entry.url, file, sizeBound(entry))) {
        // Only a stopped HTTP downloader refuses; nothing will arrive for this entry.
        delete file;
        m_inFlight.remove(entry.path);
    }
}

// Called when nothing is in flight: either the next batch starts or the run is over.
void UpdateDownloader::queueDrained()
{
    if (!m_pending.isEmpty()) {
        getNextPackage_slot();
        return;
    }
    endRun();
}

void UpdateDownloader::fileReceived_slot(DownloadResource *resource)
{
    sanitizerAcquire(resource); // pairs with the downloader's release before it queued the resource
    // Owned from here on, so the resource is freed on each way out, including the early return on
    // a stop.
    std::unique_ptr<DownloadResource> owned(resource);
    if (stopRequested())
        return;

    std::unique_ptr<QFile> file;
    try {
        const QUrl url = owned->url;
        // Detached, so that the file can outlive the resource. Ownership moves from device to file
        // only if the cast succeeds; otherwise device still deletes the object when the exception
        // leaves.
        std::unique_ptr<QIODevice> device(owned->detachDevice());
        file.reset(qobject_cast<QFile *>(device.get()));
        if (file)
            device.release();
        else
            throw Exception(QStringLiteral("Download target is not a file"));
        file->close();
        const QString fileName = file->fileName();
        // take() yields an empty entry for an unknown name. That marks a file no current entry
        // asked for, which is deleted below.
        const RemoteFile entry = m_inFlight.take(fileName);

        if (entry.path.isEmpty()) {
            VEK_LOG_ERROR(285, Category, "Invalid download", { "file", fileName });
            QFile::remove(fileName);
        } else if (downloadFailed(*owned)) {
            VEK_LOG_ERROR(838, Category, "Download error occurred, removing downloaded package", { "file", fileName });
            // One failed file fails its whole package, not just itself.
            m_pool->errorPackage(QFileInfo(fileName).absoluteDir());
        } else if (fileName.endsWith(DescriptorFileName)) {
            // Zero means that each listed file was already installed and has been copied, so no
            // further download will arrive to complete the package.
            if (descriptorReceived_slot(file.get(), url, entry) == 0)
                completePackage(entry.path);
        } else if (fileName.endsWith(QLatin1String(".zip"))) {
            // Released because archiveReceived_slot() may pass the file on to the pool and then
            // sets the pointer to null; what is left is taken back afterwards, and resetting to
            // null is harmless.
            QFile *archive = file.release();
            archiveReceived_slot(archive);
            file.reset(archive);
        } else {
            completePackage(entry.path);
        }
    } catch (const Exception &e) {
        VEK_LOG_INFO(2674, Category, "Error occured while processing update package", { "reason", e.message() });
    }

    file.reset();
    owned.reset();
    // Reached after failures too, so one bad package does not stall the rest. The queue is
    // refilled here only once the whole batch has landed.
    if (m_inFlight.isEmpty())
        queueDrained();
}

// Hands a package to the pool once none of its files is outstanding. The search climbs from the
// file's path: for /p/db7/abc it tries /p/db7/abc, then /p/db7, where the descriptor lies. cdUp()
// fails at the root, which ends the search.
void UpdateDownloader::completePackage(const QString &path)
{
    QDir dir(path);
    while (!dir.exists(DescriptorFileName)) {
        if (!dir.cdUp()) {
            VEK_LOG_DEBUG(946, Category, "Package directory is pointing to an impossible location",
                { "packageDir", Log::debugText(dir) });
            return;
        }
    }
    const QString folder = dir.absolutePath();
    // The package must wait while a path under its folder is still downloading or, in the second
    // loop, still queued; the last file to arrive passes both.
    for (auto it = m_inFlight.cbegin(); it != m_inFlight.cend(); ++it) {
        if (it.key().startsWith(folder, Qt::CaseSensitive))
            return;
    }
    for (const RemoteFile &pending : qAsConst(m_pending)) {
        if (pending.path.startsWith(folder, Qt::CaseSensitive))
            return;
    }
    m_pool->archiveDownloaded(dir);
}

// Returns the number of downloads queued: 1 for an archive, the count of changed files otherwise,
// 0 when nothing is left to fetch, and -1 on a stop or an error. Only 0 makes the caller complete
// the package at once.
int UpdateDownloader::descriptorReceived_slot(QFile *file, const QUrl &url, const RemoteFile &entry)
{
    if (stopRequested())
        return -1;

    const QString filePath = file->fileName();
    const QFileInfo fileInfo(filePath);
    const QDir folder = fileInfo.absoluteDir();
    VEK_LOG_INFO(618, Category, "Package descriptor received", { "file_name", filePath }, { "url", logUrl(url) });

    try {
        const QString &hash = entry.hash;
        const QString actualHash = hashFileDevice(file, QCryptographicHash::Sha256);
        // An entry without a hash skips this test; the signature check in parse() still applies.
        // The comparison is by exact text, letter case included.
        if (!hash.isEmpty() && hash != actualHash) {
            throw Exception(QStringLiteral("Package descriptor hash mismatch; expected_hash='%1', actual_hash='%2', "
                                           "url='%3'")
                                .arg(hash, actualHash, logUrl(url)));
        }

        PackageDescriptor descriptor(filePath, false);
        descriptor.parse();
        // Done after parse(), so the values compared come from a descriptor whose signature has
        // been checked.
        checkListedPackage(descriptor, entry);
        VEK_LOG_INFO(2320, Category, "Checksum and digital signature validation of package descriptor is ok",
            { "packageDir", folder.path() }, { "descriptor", filePath });

        m_pool->updatePackageInfo(QDir(folder.dirName()), descriptor);

        const QString mode = updateMode();
        // Fetching single files needs an installed package to compare with, so a brand-new
        // database takes the archive path below, like packages of other methods.
        if (descriptor.updateMethod() == UpdateMethod::File && !m_pool->isBrandNewDbPackage(descriptor.engineId())
            && mode != OfflineMode) {
            return queueChangedFiles(descriptor, folder, url);
        }

        // The archive and its unpacked files are counted together: 100 MB of archive with 250 MB
        // of files needs 350 MB.
        qint64 required = descriptor.archiveSize();
        for (const FileInfo &info : descriptor.files())
            required += info.size;
        if (!hasFreeSpace(required, folder.absolutePath()))
            throw Exception(QStringLiteral("Not enough free space to download package"));
        RemoteFile archive;
        // Relative to the descriptor's own URL, not to the configured base.
        archive.url = url.resolved(QUrl(descriptor.archiveUrl()));
        archive.path = joinPath(folder.absolutePath(), descriptor.archiveName());
        archive.hash = descriptor.archiveHash();
        archive.size = descriptor.archiveSize();
        // Only queued here; the download starts from queueDrained() or another call of
        // getNextPackage_slot().
        m_pending.append(archive);
        return 1;
    } catch (const Exception &e) {
        VEK_LOG_ERROR(
            283, Category, "Package descriptor downloading error", { "file", filePath }, { "message", e.message() });
        m_pool->removePackage(folder);
        endRun();
        return -1;
    }
}

// Files are matched by content hash, not by name, so a renamed file is not fetched again. With a
// and b installed and a, c, c, d listed, a is copied, c and d are queued, and the result is 2.
int UpdateDownloader::queueChangedFiles(const PackageDescriptor &descriptor, const QDir &folder, const QUrl &url)
{
    VEK_LOG_INFO(619, Category, "Already existing DB package", { "engine_id", descriptor.engineId() });
    const QDir installed(
        m_pool->databasePackagesDir().absoluteFilePath(m_pool->getDbPackagesFolderById(descriptor.engineId())));
    // Verified when it was cached; the pool's test cycle reads the same entry, and an installed folder does
    // not change in place. A large database's descriptor costs as much to read as its changed files to fetch.
    const std::shared_ptr<const PackageDescriptor> installedDescriptor
        = sharedCachedDescriptor(installed.absoluteFilePath(DescriptorFileName), false);

    QSet<QString> installedHashes;
    installedHashes.reserve(installedDescriptor->files().size());
    for (const FileInfo &info : installedDescriptor->files())
        installedHashes.insert(info.hash);

    // An upper bound: a hash listed twice is counted twice here, though it is fetched once.
    qint64 required = 0;
    for (const FileInfo &info : descriptor.files()) {
        if (!installedHashes.contains(info.hash))
            required += info.size;
    }
    const QString folderPath = folder.absolutePath();
    if (!hasFreeSpace(required, folderPath))
        throw Exception(QStringLiteral("Not enough free space to download files"));

    QStringList unchanged;
    QSet<QString> queued;
    int count = 0;
    for (const FileInfo &info : descriptor.files()) {
        if (installedHashes.contains(info.hash)) {
            unchanged.append(info.hash);
            continue;
        }
        // Files are stored under their hash, so a second entry with the same content would write
        // to the same path and share one key in m_inFlight.
        if (queued.contains(info.hash))
            continue;
        queued.insert(info.hash);
        RemoteFile file;
        file.url = url.resolved(QUrl(info.url));
        file.path = joinPath(folderPath, info.hash);
        file.hash = info.hash;
        file.size = info.size;
        m_pending.append(file);
        ++count;
    }
    // The changed files are fetched while the pool copies the others: this thread waits for the copy, and
    // the package can be complete only after it has returned.
    getNextPackage_slot();
    m_pool->copyFiles(installed, folder, unchanged);
    return count;
}

// The pointer is a reference so that the caller learns who owns the file afterwards: null means
// the pool took it, anything else leaves it with the caller.
void UpdateDownloader::archiveReceived_slot(QFile *&file)
{
    if (stopRequested())
        return;
    const QString fileName = file->fileName();
    const QDir folder = QFileInfo(fileName).absoluteDir();
    VEK_LOG_DEBUG(284, Category, "Update archive received", { "file", fileName });
    try {
        PackageDescriptor descriptor(folder.absoluteFilePath(DescriptorFileName), false);
        descriptor.parse();
        // For other update methods the archive is not unpacked here; the pool is told at once that
        // it has arrived.
        if (descriptor.updateMethod() != UpdateMethod::File) {
            m_pool->archiveDownloaded(folder);
            return;
        }
        // Extraction writes the archive's entries into the folder: only an archive that matches its signed
        // descriptor is let in.
        const UpdatePackage package(folder, DescriptorFileName, false);
        if (package.validateArchive(UpdatePackage::Downloaded, QString()) != PackageState::Downloaded) {
            m_pool->errorPackage(folder);
            return;
        }
        m_pool->extractNewPackage(file, nullptr);
        // Cleared only after the call has returned: if it throws, the caller still holds the file
        // and frees it.
        file = nullptr;
    } catch (const Exception &e) {
        VEK_LOG_ERROR(620, Category, "Exception caught when parsing packagedescriptor", { "message", e.message() });
        m_pool->errorPackage(folder);
    }
}

void UpdateDownloader::packageValidated_slot(PackageState state)
{
    Q_UNUSED(state)
}

bool UpdateDownloader::hasFreeSpace(qint64 bytes, const QString &path)
{
    // A negative sum is raised to 0 first; cast directly, -1 would become 18446744073709551615
    // bytes, which no volume can offer.
    return vek::hasFreeSpace(quint64(qMax<qint64>(bytes, 0)), path);
}

} // namespace vek::update
