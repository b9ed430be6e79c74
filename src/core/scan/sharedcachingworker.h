#pragma once

#include "core/scan/cachingworker.h"
#include "core/scan/dbupdater.h"

#include <QHash>
#include <QMutex>
#include <QSet>
#include <QStringList>

#include <atomic>
#include <memory>

namespace vek::core {

class ScanDbPrivate;

// The scan-request cache in the "cached_scan" schema of the shared scan database. Reads, inserts and
// removals run on the calling thread; updates are queued to the writer thread, which applies them in the
// order they were queued. Updates of a data id that is neither in flight nor among the last finished ids
// are dropped.
class SharedCachingWorker : public CachingWorker
{
    Q_OBJECT

public:
    // How long destruction waits for the writer to apply what was queued before it stops it.
    static constexpr int DrainWaitMs = 10000;

    // queueLimit: the most updates queued and not yet written; a caller waits while that many are.
    explicit SharedCachingWorker(ScanDbPrivate *scanDbPrivate, int queueLimit = DbUpdater::DefaultQueueLimit);
    ~SharedCachingWorker() override;

    // Until the updates queued so far are written or the time is up; true when they are.
    bool waitUntilWritten(int timeoutMs);

    void trackAndInsertRequest(const ScanRequest &request) override;
    void markRequestFinished(const QString &dataId) override;
    void updateTrackedRequest(const ScanRequest &request) override;
    void setTrackingLimit(int limit) override;
    int trackingLimit() const { return m_trackingLimit.load(std::memory_order_relaxed); }
    void insertCachedRequest(const ScanRequest &request) override;
    bool getCachedRequest(const QString &dataId, ScanRequest *&request, QString &error) override;
    bool getCachedResults(const QString &lookupId, const QString &dataId, QList<ScanResult> &results,
        quint16 instanceId, QString &error) override;
    void clearCache() override;
    void insertUntrackedRequest(const ScanRequest &request) override;
    void updateCachedRequest(const ScanRequest &request) override;
    void removeCached(const QStringList &dataIds) override;
    void updateFiletypeCR(const QString &dataId, const QString &filetypeDetails) override;
    void updateDSDetailsCR(const QString &dataId, const QString &details) override;
    void updateDLPDetailsCR(const QString &dataId, const QString &details) override;
    void updateCachedScanResults(
        const QString &dataId, const QList<ScanResult> &scanResults, uchar avEngineCount) override;
    void setCachedLatestProcessedName(const QString &dataId, const QString &name) override;
    void increaseCachedExtractedNum(const QString &archiveId) override;
    void updateCachedDownloadProgress(const QString &dataId, int progress) override;
    void updateCurrentExtractedSize(qulonglong rowId, const QString &dataId, qulonglong currentExtractedSize) override;
    void insertSizeEstmate(qulonglong rowId, const QString &dataId, qulonglong size) override;
    void deleteSizeEstmate(qulonglong rowId, const QString &dataId) override;
    void updateCachedCallbackStatus(const QString &dataId, int callbackStatus) override;
    void updateCachedSanitizedCallbackStatus(const QString &dataId, int status) override;
    void updateCachedSanitizedCallbackRetry(const QString &dataId, int retry) override;
    void updateCacheOnFileDownloaded(const ScanRequest &request) override;
    void updateCachedParentDataId(const QString &dataId, qulonglong requestId, const QString &parentDataId) override;

private:
    bool isTracked(const QString &dataId) const;
    // Hands a call of the writer's slot with these arguments to the writer's queue.
    template <class Slot, class... Args> void queue(Slot slot, const Args &...args);

    ScanDbPrivate *m_db; // not owned
    std::unique_ptr<DbUpdater> m_updater;
    mutable QMutex m_trackingMutex;
    QStringList m_finishedDataIds; // oldest first
    // How often each id is in the list: the tracked test runs on every update, and a search of the list
    // cost more than the update's own hand-off once thousands of ids were kept (bench/scancache).
    QHash<QString, int> m_finishedCounts;
    QSet<QString> m_activeDataIds;
    std::atomic<int> m_trackingLimit { 0 };
};

} // namespace vek::core
