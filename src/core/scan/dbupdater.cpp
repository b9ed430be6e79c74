/*
 * Passes cache writes from many threads to one writer thread. queue() appends under the mutex and
 * posts an event only when the writer is asleep; applyQueued() takes the whole list, runs it
 * without the lock and returns for more until nothing is left. The pending count falls only after
 * a batch is done, and callers held up by a full queue or by waitUntilApplied() wait on that
 * count. The slots do not use the list: each calls the scan database facade directly.
 */
#include "core/scan/dbupdater.h"

#include "common/base/sanitizerannotations.h"
#include "core/scan/scandbprivate.h"

#include <algorithm>
#include <chrono>

namespace vek::core {

// The limit is at least 1: with 0, the condition in queue() could never hold and the first caller
// would wait forever.
DbUpdater::DbUpdater(ScanDbPrivate *scanDbPrivate, int queueLimit)
    : m_db(scanDbPrivate)
    , m_queueLimit(std::max(queueLimit, 1))
{
}

DbUpdater::~DbUpdater() = default;

void DbUpdater::queue(Write write)
{
    bool wake = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The writer itself must not call this: on a full queue it would wait for a count that
        // only it lowers. The batch being applied counts too, so with a limit of 4 and 4 writes in
        // the batch a fifth caller waits although the list is empty.
        if (m_pending >= m_queueLimit) {
            ++m_waiting;
            m_applied.wait(lock, [this] { return m_pending < m_queueLimit; });
            --m_waiting;
        }
        m_queued.push_back(std::move(write));
        ++m_pending;
        // Only the first write after a sleep posts an event. If three arrive before the writer
        // runs, the first sets m_awake, the others just append, and one applyQueued() takes all
        // three.
        wake = !m_awake;
        m_awake = true;
    }
    if (wake) {
        // The writes travel through the list; the event only wakes the writer. Qt's own hand-over of the
        // event is out of ThreadSanitizer's sight.
        const SanitizerCallerHop hop(this);
        QMetaObject::invokeMethod(
            this,
            [this] {
                sanitizerAcquire(this);
                applyQueued();
            },
            Qt::QueuedConnection);
    }
}

bool DbUpdater::waitUntilApplied(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_waiting;
    // Waits for a count of zero, so writes that other threads add meanwhile prolong the wait.
    const bool applied
        = m_applied.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_pending == 0; });
    --m_waiting;
    return applied;
}

int DbUpdater::pendingWrites() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_pending;
}

int DbUpdater::waitingCallers() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_waiting;
}

void DbUpdater::applyQueued()
{
    // Kept across rounds: its size tells the next round how many writes to take off the count, 0
    // in the first.
    std::vector<Write> batch;
    for (;;) {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            // Writes left undone by a stop are dropped all the same.
            m_pending -= int(batch.size());
            // Wakes all, because callers with different conditions share this variable and one
            // batch can make room for many.
            if (!batch.empty() && m_waiting > 0)
                m_applied.notify_all();
            batch.clear();
            if (m_queued.empty() || isInterruptionRequested()) {
                // Cleared under the same lock that found the list empty. Were the lock released in
                // between, a write added there would see the writer as awake, post no event and be
                // left lying.
                m_awake = false;
                return;
            }
            // The swap is cheap and leaves an empty list, so callers can append while the batch
            // runs.
            batch.swap(m_queued);
        }
        for (const Write &write : batch) {
            // Checked before each write, so a stop need not wait for the rest of a long batch.
            if (isInterruptionRequested())
                break;
            write();
        }
    }
}

void DbUpdater::update_slot(const ScanRequest &in_scan_request)
{
    QString error;
    m_db->updateCachedRequest(in_scan_request, &error);
}

void DbUpdater::updateCacheOnFileDownloaded_slot(const ScanRequest &scanRequest)
{
    QString error;
    m_db->updateCacheOnFileDownloaded(scanRequest, &error);
}

// A failed insert does not end the loop; the engine count is updated in any case.
void DbUpdater::updateCachedScanResults_slot(
    const QString &dataId, const QList<ScanResult> &scanResults, uchar avEngineCount)
{
    QString error;
    for (const ScanResult &result : scanResults)
        m_db->insertCachedResult(result, &error);
    m_db->updateAVEngineCount(dataId, avEngineCount, &error);
}

void DbUpdater::setCachedLatestProcessedName_slot(const QString &dataId, const QString &name)
{
    QString error;
    m_db->setCachedLatestProcessedName(dataId, name, &error);
}

void DbUpdater::updateCachedCallbackStatus_slot(const QString &in_data_id, int in_callback_status)
{
    QString error;
    m_db->updateCachedCallbackStatus(in_data_id, in_callback_status, &error);
}

void DbUpdater::updateCachedSanitizedCallbackStatus_slot(const QString &in_data_id, int in_sanitized_callback_status)
{
    QString error;
    m_db->updateCachedSanitizedCallbackStatus(in_data_id, in_sanitized_callback_status, &error);
}

void DbUpdater::updateCachedSanitizedCallbackRetry_slot(const QString &in_data_id, int in_sanitized_callback_retry)
{
    QString error;
    m_db->updateCachedSanitizedCallbackRetry(in_data_id, in_sanitized_callback_retry, &error);
}

void DbUpdater::increaseCachedExtractedNum_slot(const QString &archiveId)
{
    QString error;
    m_db->increaseCachedExtractedNum(archiveId, &error);
}

void DbUpdater::updateCachedDownloadProgress_slot(const QString &dataId, int progress)
{
    QString error;
    m_db->updateDownloadProgress(dataId, progress, &error);
}

// The request id selects the entry here; the data id is unused.
void DbUpdater::updateCachedParentDataId_slot(const QString &, qulonglong requestId, const QString &parentDataId)
{
    QString error;
    m_db->setCachedParentDataId(requestId, parentDataId, &error);
}

void DbUpdater::updateFiletypeCR_slot(const QString &dataId, const QString &filetypeDetails)
{
    QString error;
    m_db->updateFileTypeCachedRequest(dataId, filetypeDetails, &error);
}

void DbUpdater::updateDSDetailsCR_slot(const QString &dataId, const QString &details)
{
    QString error;
    m_db->updateDSDetails(dataId, details, &error);
}

void DbUpdater::updateDLPDetailsCR_slot(const QString &dataId, const QString &details)
{
    QString error;
    m_db->updateDLPDetails(dataId, details, &error);
}

void DbUpdater::updateCurrentExtractedSize_slot(qulonglong rowId, const QString &, qulonglong currentExtractedSize)
{
    m_db->updateCurrentSize(rowId, currentExtractedSize);
}

void DbUpdater::insertSizeEstmate_slot(qulonglong rowId, const QString &, qulonglong size)
{
    m_db->insertEstimatedSize(rowId, size);
}

void DbUpdater::deleteSizeEstmate_slot(qulonglong rowId, const QString &)
{
    m_db->deleteEstimatedSize(rowId);
    m_db->deleteCachedScanResults(rowId);
}

void DbUpdater::removeCached_slot(const QString &in_data_ids)
{
    QString error;
    m_db->removeCachedRequests(in_data_ids, &error);
}

void DbUpdater::deleteCachedScanResults_slot(qulonglong in_request_id, const QString &)
{
    m_db->deleteCachedScanResults(in_request_id);
}

} // namespace vek::core
