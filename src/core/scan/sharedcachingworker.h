#pragma once

#include "core/scan/cachingworker.h"

#include <QHash>
#include <QMutex>
#include <QSet>
#include <QStringList>

#include <atomic>
#include <memory>

namespace vek::core {

class DbUpdater;
class ScanDbPrivate;

// The scan-request cache in the "cached_scan" schema of the shared scan database. Reads, inserts and
// removals run on the calling thread; updates are queued to the writer thread, which applies them in the
// order they were emitted. Updates of a data id that is neither in flight nor among the last finished ids
// are dropped.
class SharedCachingWorker : public CachingWorker
{
    Q_OBJECT

public:
    // How long destruction waits for the writer to apply what was queued before it stops it.
    static constexpr int DrainWaitMs = 10000;

    explicit SharedCachingWorker(ScanDbPrivate *scanDbPrivate);
    ~SharedCachingWorker() override;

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

Q_SIGNALS:
    void updateCachedRequest_signal(vek::core::ScanRequest scanRequest);
    void updateCacheOnFileDownloaded_signal(vek::core::ScanRequest scanRequest);
    void updateCachedScanResults_signal(QString dataId, QList<vek::core::ScanResult> scanResults, uchar avEngineCount);
    void setCachedLatestProcessedName_signal(QString dataId, QString name);
    void updateCachedCallbackStatus_signal(QString in_data_id, int in_callback_status);
    void updateCachedSanitizedCallbackStatus_signal(QString in_data_id, int in_sanitized_callback_status);
    void updateCachedSanitizedCallbackRetry_signal(QString in_data_id, int in_sanitized_callback_retry);
    void increaseCachedExtractedNum_signal(QString archiveId);
    void updateCachedDownloadProgress_signal(QString dataId, int progress);
    void updateCachedParentDataId_signal(QString dataId, qulonglong requestId, QString parentDataId);
    void updateFiletypeCR_signal(QString dataId, QString filetypeDetails);
    void updateDSDetailsCR_signal(QString dataId, QString details);
    void updateDLPDetailsCR_signal(QString dataId, QString details);
    void updateCurrentExtractedSize_signal(qulonglong rowId, QString dataId, qulonglong currentExtractedSize);
    void insertSizeEstmate_signal(qulonglong rowId, QString dataId, qulonglong size);
    void deleteSizeEstmate_signal(qulonglong rowId, QString dataId);
    void deleteCachedScanResults_signal(qulonglong rowId);

private:
    bool isTracked(const QString &dataId) const;
    template <class Send> void queue(Send send);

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
