#pragma once

#include "common/base/clock.h"
#include "common/rest/timewindow.h"

#include <QFileSystemWatcher>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>

namespace vek::update {

class PickupFolderChecker;
class UpdatePool;

// Watches the pickup folder and, once it has been quiet for the check interval, starts one checker thread
// per package descriptor in it. Set-up, stop and the slots run on the thread the watcher belongs to.
class UpdateWatcher : public QObject
{
    Q_OBJECT

public:
    static constexpr int DefaultCheckIntervalMs = 10000;
    static constexpr int DefaultRefreshIntervalMs = 60000;

    // The pool is not owned and outlives the watcher; the clock decides the disabled-update periods.
    explicit UpdateWatcher(UpdatePool *pool, const Clock *clock = Clock::system(), QObject *parent = nullptr);
    // Asks running checkers to stop and waits for them.
    ~UpdateWatcher() override;

    void setup(const QString &path, bool remove, const QList<vek::rest::TimeWindow> &disabledUpdatePeriods);
    void stop();

    // The quiet period before a check (single-shot) and the period of the re-listing.
    void setCheckInterval(int ms) { m_checkTimer.setInterval(ms); }
    void setRefreshInterval(int ms) { m_refreshTimer.setInterval(ms); }

    // The watched folder, or the empty text when none is watched.
    QString folderPath() const;
    void removeAllPaths();

public slots:
    void folderModified_slot(const QString &path);
    void fileModified_slot(const QString &path);
    void checkFolder_slot();
    void checkFinished_slot();
    void forceRecheck_slot();

private:
    void connectAll();
    void disconnectAll();

    QList<vek::rest::TimeWindow> m_disabledUpdatePeriods;
    UpdatePool *const m_pool;
    QFileSystemWatcher m_watcher { this };
    bool m_removeUpdates = false;
    std::atomic<qint32> m_runningCheckers { 0 };
    QTimer m_checkTimer { this };
    QTimer m_refreshTimer { this };
    const Clock *const m_clock;
    QList<PickupFolderChecker *> m_checkers;
    QList<QMetaObject::Connection> m_connections;
};

} // namespace vek::update
