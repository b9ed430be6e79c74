/*
 * Caches scan requests in a database along two paths: reads, inserts and removals call the
 * database facade directly, while updates become closures in the queue of a writer thread that
 * this object owns. One mutex guards the tracking state, which holds the ids in flight and a
 * history of finished ones; many of the updates are queued only for an id found there. A request
 * enters through trackAndInsertRequest(), moves to the history with markRequestFinished(), and
 * leaves it when a later new request finds the history too long.
 */
#include "core/scan/sharedcachingworker.h"

#include "core/scan/dbupdater.h"
#include "core/scan/scandbprivate.h"
#include "core/scan/scanmetatypes.h"

#include <QMutexLocker>

namespace vek::core {

namespace {

// Finished ids may run this far past the limit before a new request trims them.
constexpr int TrimSlack = 100;

} // namespace

template <class Slot, class... Args> void SharedCachingWorker::queue(Slot slot, const Args &...args)
{
    // The closure holds the updater's plain pointer and its own copies of the arguments, so the
    // caller's objects may change or go once this returns.
    DbUpdater *updater = m_updater.get();
    updater->queue([updater, slot, args...] { (updater->*slot)(args...); });
}

SharedCachingWorker::SharedCachingWorker(ScanDbPrivate *scanDbPrivate, int queueLimit)
    : m_db(scanDbPrivate)
    , m_updater(std::make_unique<DbUpdater>(scanDbPrivate, queueLimit))
{
    connect(m_updater.get(), &DbUpdater::updateCached_signal, m_updater.get(), &DbUpdater::update_slot,
        Qt::QueuedConnection);
    registerScanMetaTypes();
    m_updater->start(QThread::InheritPriority);
}

SharedCachingWorker::~SharedCachingWorker()
{
    // What was queued is written before the writer stops, unless the writer is stuck.
    waitUntilWritten(DrainWaitMs);
    // The updater is deleted with the members right after this body, so its thread must have ended
    // by then.
    m_updater->stopAndWait();
}

bool SharedCachingWorker::waitUntilWritten(int timeoutMs)
{
    return m_updater->waitUntilApplied(timeoutMs);
}

bool SharedCachingWorker::isTracked(const QString &dataId) const
{
    // The mutex is not recursive: code that already holds it must look at the containers itself
    // instead of calling this.
    const QMutexLocker lock(&m_trackingMutex);
    return m_activeDataIds.contains(dataId) || m_finishedCounts.contains(dataId);
}

void SharedCachingWorker::trackAndInsertRequest(const ScanRequest &request)
{
    {
        const QMutexLocker lock(&m_trackingMutex);
        if (m_activeDataIds.contains(request.data_id)) {
            // Queued under the lock, so the id cannot finish or be trimmed in between.
            updateCachedRequest(request);
            return;
        }
        // Entered before the trimming, so that an older finished entry of this same id does not
        // put its record among those to remove.
        m_activeDataIds.insert(request.data_id);
        // Read once, so that the test and the count below use the same limit even if it is changed
        // meanwhile.
        const int limit = m_trackingLimit.load(std::memory_order_relaxed);
        // With a limit of 1000, 1100 finished ids are left alone; at 1101 the oldest 101 go and
        // 1000 stay.
        if (m_finishedDataIds.size() > qsizetype(limit) + TrimSlack) {
            const qsizetype count = m_finishedDataIds.size() - limit;
            QStringList trimmed;
            for (qsizetype i = 0; i < count; ++i) {
                const QString &id = m_finishedDataIds.at(i);
                // Always found, because markRequestFinished() raises the count with each append
                // under this same lock.
                const auto counted = m_finishedCounts.find(id);
                if (--counted.value() == 0)
                    m_finishedCounts.erase(counted);
                // A finished id tracked again is in flight: its record is the new request's.
                if (!m_activeDataIds.contains(id))
                    trimmed.append(id);
            }
            m_finishedDataIds.remove(0, count);
            // Removed under the lock: an id tracked again meanwhile would have its new record inserted and
            // then removed. The one command runs at most once per hundred new requests, and neither the
            // module nor the writer thread takes this lock, so nothing it waits for waits for the lock.
            if (!trimmed.isEmpty())
                removeCached(trimmed);
        }
    }
    insertCachedRequest(request);
}

void SharedCachingWorker::markRequestFinished(const QString &dataId)
{
    // Both steps share one lock, so isTracked() never sees the id in neither place and late
    // updates still get through. An id finished twice is listed twice and counted as 2.
    const QMutexLocker lock(&m_trackingMutex);
    m_activeDataIds.remove(dataId);
    m_finishedDataIds.append(dataId);
    ++m_finishedCounts[dataId];
}

void SharedCachingWorker::updateTrackedRequest(const ScanRequest &request)
{
    if (isTracked(request.data_id))
        updateCachedRequest(request);
}

void SharedCachingWorker::setTrackingLimit(int limit)
{
    // A negative limit is ignored and the earlier one stays. A lower limit trims nothing by
    // itself; the next new request does.
    if (limit >= 0)
        m_trackingLimit.store(limit, std::memory_order_relaxed);
}

void SharedCachingWorker::insertCachedRequest(const ScanRequest &request)
{
    QString error;
    m_db->insertCachedRequest(request, &error);
}

bool SharedCachingWorker::getCachedRequest(const QString &dataId, ScanRequest *&request, QString &error)
{
    // Goes past the writer's queue, so updates still waiting there may be missing from the answer.
    return m_db->getCachedRequest(dataId, &request, &error);
}

bool SharedCachingWorker::getCachedResults(
    const QString &lookupId, const QString &, QList<ScanResult> &results, quint16 instanceId, QString &error)
{
    // Only the lookup id selects the results; the data id is ignored. The instance id is passed as
    // a signed 16-bit number, so 40000 arrives as -25536.
    return m_db->getCachedResults(lookupId, &results, qint16(instanceId), &error);
}

void SharedCachingWorker::clearCache()
{
    m_db->clearInstanceState();
}

void SharedCachingWorker::insertUntrackedRequest(const ScanRequest &request)
{
    // The id is not entered in the tracking state, so updates that test it are dropped unless the
    // id is tracked by other means.
    insertCachedRequest(request);
}

void SharedCachingWorker::updateCachedRequest(const ScanRequest &request)
{
    // Makes no tracking test: trackAndInsertRequest() calls this with the mutex held, and
    // isTracked() would then wait for itself.
    queue(&DbUpdater::update_slot, request);
}

void SharedCachingWorker::removeCached(const QStringList &dataIds)
{
    QString error;
    // The ids travel as one comma-separated string, so an id must not contain a comma. This also
    // runs under the tracking lock and must not take it.
    m_db->removeCachedRequests(dataIds.join(QLatin1Char(',')), &error);
}

void SharedCachingWorker::updateFiletypeCR(const QString &dataId, const QString &filetypeDetails)
{
    if (isTracked(dataId))
        queue(&DbUpdater::updateFiletypeCR_slot, dataId, filetypeDetails);
}

void SharedCachingWorker::updateDSDetailsCR(const QString &dataId, const QString &details)
{
    if (isTracked(dataId))
        queue(&DbUpdater::updateDSDetailsCR_slot, dataId, details);
}

void SharedCachingWorker::updateDLPDetailsCR(const QString &dataId, const QString &details)
{
    if (isTracked(dataId))
        queue(&DbUpdater::updateDLPDetailsCR_slot, dataId, details);
}

void SharedCachingWorker::updateCachedScanResults(
    const QString &dataId, const QList<ScanResult> &scanResults, uchar avEngineCount)
{
    // Queued for any id, tracked or not, as are the three size calls below that carry a row id.
    queue(&DbUpdater::updateCachedScanResults_slot, dataId, scanResults, avEngineCount);
}

void SharedCachingWorker::setCachedLatestProcessedName(const QString &dataId, const QString &name)
{
    if (isTracked(dataId))
        queue(&DbUpdater::setCachedLatestProcessedName_slot, dataId, name);
}

void SharedCachingWorker::increaseCachedExtractedNum(const QString &archiveId)
{
    // Each call queues its own increase; nothing is merged here.
    if (isTracked(archiveId))
        queue(&DbUpdater::increaseCachedExtractedNum_slot, archiveId);
}

void SharedCachingWorker::updateCachedDownloadProgress(const QString &dataId, int progress)
{
    if (isTracked(dataId))
        queue(&DbUpdater::updateCachedDownloadProgress_slot, dataId, progress);
}

void SharedCachingWorker::updateCurrentExtractedSize(
    qulonglong rowId, const QString &dataId, qulonglong currentExtractedSize)
{
    queue(&DbUpdater::updateCurrentExtractedSize_slot, rowId, dataId, currentExtractedSize);
}

void SharedCachingWorker::insertSizeEstmate(qulonglong rowId, const QString &dataId, qulonglong size)
{
    queue(&DbUpdater::insertSizeEstmate_slot, rowId, dataId, size);
}

void SharedCachingWorker::deleteSizeEstmate(qulonglong rowId, const QString &dataId)
{
    queue(&DbUpdater::deleteSizeEstmate_slot, rowId, dataId);
}

void SharedCachingWorker::updateCachedCallbackStatus(const QString &dataId, int callbackStatus)
{
    if (isTracked(dataId))
        queue(&DbUpdater::updateCachedCallbackStatus_slot, dataId, callbackStatus);
}

void SharedCachingWorker::updateCachedSanitizedCallbackStatus(const QString &dataId, int status)
{
    if (isTracked(dataId))
        queue(&DbUpdater::updateCachedSanitizedCallbackStatus_slot, dataId, status);
}

void SharedCachingWorker::updateCachedSanitizedCallbackRetry(const QString &dataId, int retry)
{
    if (isTracked(dataId))
        queue(&DbUpdater::updateCachedSanitizedCallbackRetry_slot, dataId, retry);
}

void SharedCachingWorker::updateCacheOnFileDownloaded(const ScanRequest &request)
{
    if (isTracked(request.data_id))
        queue(&DbUpdater::updateCacheOnFileDownloaded_slot, request);
}

void SharedCachingWorker::updateCachedParentDataId(
    const QString &dataId, qulonglong requestId, const QString &parentDataId)
{
    // The test is on the child's id; the parent need not be tracked.
    if (isTracked(dataId))
        queue(&DbUpdater::updateCachedParentDataId_slot, dataId, requestId, parentDataId);
}

} // namespace vek::core
