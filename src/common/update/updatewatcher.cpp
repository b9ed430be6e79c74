/*
 * Turns changes in one watched folder into checker threads. setup() connects the signals and lists
 * the folder; after that a folder change, a file change or a re-listing that finds files restarts
 * the check timer, and checkFolder_slot does the work once it fires. The QFileSystemWatcher's own
 * path lists serve as shared state: its directory is the pickup folder, its files are the
 * candidates of a check. A finished checker causes another listing, so files left behind get
 * checked again.
 */
#include "common/update/updatewatcher.h"

#include "common/log/log.h"
#include "common/update/pickupfolderchecker.h"

#include <QDir>
#include <QFileInfo>

namespace vek::update {

namespace {

const char *const Category = "common.update";

// An exporter writes "<name>.yml.in_progress" first and renames it when the archive is complete: only a
// finished descriptor may start a checker.
bool isDescriptorPath(const QString &path)
{
    return path.endsWith(QLatin1String(".yml"), Qt::CaseSensitive);
}

QString flagText(bool flag)
{
    return flag ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

UpdateWatcher::UpdateWatcher(UpdatePool *pool, const Clock *clock, QObject *parent)
    : QObject(parent)
    , m_pool(pool)
    , m_clock(clock)
{
    // Starting a running timer begins its interval anew, which makes the quiet period: at 10000
    // ms, changes at 0, 4 and 9 s give one check at 19 s. The interval must stay below the refresh
    // interval, or each re-listing of a non-empty folder would postpone the check again.
    m_checkTimer.setSingleShot(true);
    m_checkTimer.setInterval(DefaultCheckIntervalMs);
    m_refreshTimer.setInterval(DefaultRefreshIntervalMs);
}

UpdateWatcher::~UpdateWatcher()
{
    stop();
    // A checker waiting for the pool ends at its next poll once asked to.
    for (PickupFolderChecker *checker : std::as_const(m_checkers))
        checker->requestInterruption();
    // All checkers were asked first, so their endings overlap. Deleting them here does not clash
    // with the queued finished handlers: those have this object as receiver and are dropped with
    // it.
    for (PickupFolderChecker *checker : std::as_const(m_checkers)) {
        checker->wait();
        delete checker;
    }
}

void UpdateWatcher::setup(const QString &path, bool remove, const QList<rest::TimeWindow> &disabledUpdatePeriods)
{
    VEK_LOG_DEBUG(1079, Category, "Setting up pickup folder", { "path", path }, { "remove", flagText(remove) });
    if (!QDir(path).exists()) {
        VEK_LOG_DEBUG(1080, Category, "Pickup folder does not exist, creating it", { "path", path });
        if (!QDir(path).mkpath(QStringLiteral("."))) {
            VEK_LOG_ERROR(1081, Category, "Error creating automatic pickup folder", { "path", path });
            // Nothing was changed yet, so a folder watched before stays watched with its old
            // settings.
            return;
        }
    }
    m_disabledUpdatePeriods = disabledUpdatePeriods;
    connectAll();
    removeAllPaths();
    // An empty path watches nothing (QDir takes it for the working directory).
    if (!path.isEmpty())
        m_watcher.addPath(path);
    // This lists files and starts the timer but runs no check itself, so m_removeUpdates is still
    // set in time below.
    forceRecheck_slot();
    m_removeUpdates = remove;
    m_checkTimer.start();
    m_refreshTimer.start();
}

void UpdateWatcher::stop()
{
    // Running checkers go on: their finished connections are not in m_connections, so they are
    // still counted down and freed after a stop.
    disconnectAll();
    m_checkTimer.stop();
    m_refreshTimer.stop();
    removeAllPaths();
}

QString UpdateWatcher::folderPath() const
{
    // At most one directory is watched, since setup() clears the paths first and forceRecheck_slot
    // adds files only.
    return m_watcher.directories().value(0);
}

void UpdateWatcher::removeAllPaths()
{
    const QStringList paths = m_watcher.directories() + m_watcher.files();
    if (!paths.isEmpty())
        m_watcher.removePaths(paths);
}

void UpdateWatcher::folderModified_slot(const QString &path)
{
    VEK_LOG_DEBUG(1082, Category, "Pickup folder content changed", { "detected", path });
    forceRecheck_slot();
    m_checkTimer.start();
}

void UpdateWatcher::fileModified_slot(const QString &path)
{
    VEK_LOG_DEBUG(1083, Category, "File changed in pickup folder", { "detected", path });
    m_checkTimer.start();
}

void UpdateWatcher::checkFolder_slot()
{
    const QString folder = folderPath();
    VEK_LOG_DEBUG(
        1085, Category, "Checking pickup folder", { "path", folder }, { "removeUpdates", flagText(m_removeUpdates) });
    if (m_runningCheckers.load() != 0) {
        VEK_LOG_DEBUG(1086, Category, "Checking is already in progress");
        return;
    }
    if (rest::isWithinTimeWindows(m_disabledUpdatePeriods, m_clock)) {
        VEK_LOG_DEBUG(4126, Category, "The updating is paused at this current time");
        // No retry is started here; the refresh timer's next listing restarts the check timer
        // while files remain.
        return;
    }
    const QStringList files = m_watcher.files();
    if (files.isEmpty()) {
        VEK_LOG_DEBUG(1087, Category, "Pickup folder is empty, no update uploaded");
        return;
    }
    for (const QString &file : files) {
        if (!isDescriptorPath(file))
            continue;
        ++m_runningCheckers;
        auto *checker = new PickupFolderChecker(folder, m_pool, m_removeUpdates, file);
        m_checkers.append(checker);
        connect(checker, &QThread::finished, this, &UpdateWatcher::checkFinished_slot, Qt::QueuedConnection);
        connect(
            checker, &QThread::finished, this,
            [this, checker] {
                // Runs after checkFinished_slot, which was connected first. That slot merely
                // starts the timer, so the count has dropped before the next check reads it. With
                // two checkers, the count goes from 2 to 1 and checks are still refused until the
                // second ends.
                --m_runningCheckers;
                m_checkers.removeOne(checker);
                checker->deleteLater();
            },
            Qt::QueuedConnection);
        checker->start(QThread::InheritPriority);
    }
}

void UpdateWatcher::checkFinished_slot()
{
    VEK_LOG_DEBUG(
        1088, Category, "Pickup folder checking finished, readding remaining files", { "path", folderPath() });
    forceRecheck_slot();
}

void UpdateWatcher::forceRecheck_slot()
{
    const QString folder = folderPath();
    if (folder.isEmpty()) {
        VEK_LOG_DEBUG(1084, Category, "No pickup folder set to refresh files");
        return;
    }
    QDir dir(folder);
    dir.refresh();
    const QFileInfoList entries
        = dir.entryInfoList({ QStringLiteral("*") }, QDir::Files | QDir::NoDotAndDotDot, QDir::NoSort);
    const QStringList watched = m_watcher.files();
    QStringList added;
    for (const QFileInfo &entry : entries) {
        const QString path = entry.absoluteFilePath();
        if (!watched.contains(path))
            added.append(path);
    }
    if (!added.isEmpty())
        m_watcher.addPaths(added);
    // Also without new files, so that descriptors skipped during a pause or a running check get
    // another turn.
    if (!entries.isEmpty())
        m_checkTimer.start();
}

void UpdateWatcher::connectAll()
{
    // A repeated setup() would otherwise connect each signal twice.
    disconnectAll();
    m_connections = {
        connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &UpdateWatcher::folderModified_slot),
        connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, &UpdateWatcher::fileModified_slot),
        connect(&m_checkTimer, &QTimer::timeout, this, &UpdateWatcher::checkFolder_slot),
        connect(&m_refreshTimer, &QTimer::timeout, this, &UpdateWatcher::forceRecheck_slot),
    };
}

void UpdateWatcher::disconnectAll()
{
    for (const QMetaObject::Connection &connection : std::as_const(m_connections))
        disconnect(connection);
    m_connections.clear();
}

} // namespace vek::update
