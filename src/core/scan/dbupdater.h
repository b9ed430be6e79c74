#pragma once

#include "common/base/eventloopthread.h"
#include "core/scan/scanrequest.h"
#include "core/scan/scanresult.h"

#include <QList>
#include <QString>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace vek::core {

class ScanDbPrivate;

// The writer thread of the shared-database cache worker: runs the queued cache writes through the scan
// database facade one at a time, in the order they were queued. Results and errors of the commands are
// dropped; the facade logs its own failures.
//
// Writes wait in one list under a mutex; one event wakes the writer when the list turns non-empty and it
// applies everything queued before it sleeps again. A Qt event per write cost about four times the command
// itself (bench/scancache). The list is bounded, so that a caller waits while it is full and the writer
// never lags more than the bound behind.
class DbUpdater : public EventLoopThread
{
    Q_OBJECT

public:
    using Write = std::function<void()>;

    static constexpr int DefaultQueueLimit = 4096;

    explicit DbUpdater(ScanDbPrivate *scanDbPrivate, int queueLimit = DefaultQueueLimit);
    ~DbUpdater() override;

    // Any thread but the writer's: appends a write, waiting while queueLimit writes are queued and not yet
    // applied.
    void queue(Write write);
    // Any thread but the writer's: until every write queued so far is applied or the time is up; true when
    // they all are.
    bool waitUntilApplied(int timeoutMs);
    // Writes queued and not yet applied.
    int pendingWrites() const;
    // Callers waiting in queue() or waitUntilApplied().
    int waitingCallers() const;

Q_SIGNALS:
    void updateCached_signal(vek::core::ScanRequest scanRequest);

public Q_SLOTS:
    void update_slot(const vek::core::ScanRequest &in_scan_request);
    void updateCacheOnFileDownloaded_slot(const vek::core::ScanRequest &scanRequest);
    void updateCachedScanResults_slot(
        const QString &dataId, const QList<vek::core::ScanResult> &scanResults, uchar avEngineCount);
    void setCachedLatestProcessedName_slot(const QString &dataId, const QString &name);
    void updateCachedCallbackStatus_slot(const QString &in_data_id, int in_callback_status);
    void updateCachedSanitizedCallbackStatus_slot(const QString &in_data_id, int in_sanitized_callback_status);
    void updateCachedSanitizedCallbackRetry_slot(const QString &in_data_id, int in_sanitized_callback_retry);
    void increaseCachedExtractedNum_slot(const QString &archiveId);
    void updateCachedDownloadProgress_slot(const QString &dataId, int progress);
    void updateCachedParentDataId_slot(const QString &dataId, qulonglong requestId, const QString &parentDataId);
    void updateFiletypeCR_slot(const QString &dataId, const QString &filetypeDetails);
    void updateDSDetailsCR_slot(const QString &dataId, const QString &details);
    void updateDLPDetailsCR_slot(const QString &dataId, const QString &details);
    void updateCurrentExtractedSize_slot(qulonglong rowId, const QString &dataId, qulonglong currentExtractedSize);
    void insertSizeEstmate_slot(qulonglong rowId, const QString &dataId, qulonglong size);
    void deleteSizeEstmate_slot(qulonglong rowId, const QString &dataId);
    void removeCached_slot(const QString &in_data_ids);
    void deleteCachedScanResults_slot(qulonglong in_request_id, const QString &in_data_id);

private:
    // Writer thread: applies batches off the list until it is empty or a stop is requested.
    void applyQueued();

    ScanDbPrivate *m_db; // not owned
    const int m_queueLimit;
    mutable std::mutex m_mutex;
    std::condition_variable m_applied; // some writes were applied
    std::vector<Write> m_queued; // oldest first
    int m_pending = 0; // queued and not yet applied, the batch in the writer's hands included
    int m_waiting = 0;
    bool m_awake = false; // a wake-up is posted or the writer is applying
};

} // namespace vek::core
