#include "core/scan/sharedcachingworker.h"

#include "common/base/sanitizerannotations.h"
#include "core/scan/dbupdater.h"
#include "core/scan/scandbprivate.h"
#include "core/scan/scanmetatypes.h"

#include <QMutexLocker>
#include <QSemaphore>

namespace vek::core {

namespace {

// Finished ids may run this far past the limit before a new request trims them.
constexpr int TrimSlack = 100;

} // namespace

template <class Send> void SharedCachingWorker::queue(Send send)
{
    // The arguments reach the writer through Qt's event queue, which ThreadSanitizer cannot see into; each
    // slot of the writer acquires what this releases.
    const SanitizerCallerHop hop(m_updater.get());
    send();
}

SharedCachingWorker::SharedCachingWorker(ScanDbPrivate *scanDbPrivate)
    : m_db(scanDbPrivate)
    , m_updater(std::make_unique<DbUpdater>(scanDbPrivate))
{
    connect(m_updater.get(), &DbUpdater::updateCached_signal, m_updater.get(), &DbUpdater::update_slot,
        Qt::QueuedConnection);
    registerScanMetaTypes();

    DbUpdater *u = m_updater.get();
    const auto queued = Qt::QueuedConnection;
    connect(this, &SharedCachingWorker::updateCachedRequest_signal, u, &DbUpdater::update_slot, queued);
    connect(this, &SharedCachingWorker::updateCacheOnFileDownloaded_signal, u,
        &DbUpdater::updateCacheOnFileDownloaded_slot, queued);
    connect(this, &SharedCachingWorker::updateCachedScanResults_signal, u, &DbUpdater::updateCachedScanResults_slot,
        queued);
    connect(this, &SharedCachingWorker::setCachedLatestProcessedName_signal, u,
        &DbUpdater::setCachedLatestProcessedName_slot, queued);
    connect(this, &SharedCachingWorker::updateCachedCallbackStatus_signal, u,
        &DbUpdater::updateCachedCallbackStatus_slot, queued);
    connect(this, &SharedCachingWorker::updateCachedSanitizedCallbackStatus_signal, u,
        &DbUpdater::updateCachedSanitizedCallbackStatus_slot, queued);
    connect(this, &SharedCachingWorker::updateCachedSanitizedCallbackRetry_signal, u,
        &DbUpdater::updateCachedSanitizedCallbackRetry_slot, queued);
    connect(this, &SharedCachingWorker::increaseCachedExtractedNum_signal, u,
        &DbUpdater::increaseCachedExtractedNum_slot, queued);
    connect(this, &SharedCachingWorker::updateCachedDownloadProgress_signal, u,
        &DbUpdater::updateCachedDownloadProgress_slot, queued);
    connect(this, &SharedCachingWorker::updateCachedParentDataId_signal, u, &DbUpdater::updateCachedParentDataId_slot,
        queued);
    connect(this, &SharedCachingWorker::updateFiletypeCR_signal, u, &DbUpdater::updateFiletypeCR_slot, queued);
    connect(this, &SharedCachingWorker::updateDSDetailsCR_signal, u, &DbUpdater::updateDSDetailsCR_slot, queued);
    connect(this, &SharedCachingWorker::updateDLPDetailsCR_signal, u, &DbUpdater::updateDLPDetailsCR_slot, queued);
    connect(this, &SharedCachingWorker::updateCurrentExtractedSize_signal, u,
        &DbUpdater::updateCurrentExtractedSize_slot, queued);
    connect(this, &SharedCachingWorker::insertSizeEstmate_signal, u, &DbUpdater::insertSizeEstmate_slot, queued);
    connect(this, &SharedCachingWorker::deleteSizeEstmate_signal, u, &DbUpdater::deleteSizeEstmate_slot, queued);

    m_updater->start(QThread::InheritPriority);
}

SharedCachingWorker::~SharedCachingWorker()
{
    // Writes still queued are applied before the writer stops: a call queued behind them marks the end. The
    // semaphore is shared, since a writer that misses the wait still runs the call later.
    auto drained = std::make_shared<QSemaphore>();
    DbUpdater *updater = m_updater.get();
    queue([&] {
        QMetaObject::invokeMethod(
            updater,
            [drained, updater] {
                sanitizerAcquire(updater);
                drained->release();
            },
            Qt::QueuedConnection);
    });
    drained->tryAcquire(1, DrainWaitMs);
    m_updater->stopAndWait();
}

bool SharedCachingWorker::isTracked(const QString &dataId) const
{
    const QMutexLocker lock(&m_trackingMutex);
    return m_activeDataIds.contains(dataId) || m_finishedCounts.contains(dataId);
}

void SharedCachingWorker::trackAndInsertRequest(const ScanRequest &request)
{
    QStringList trimmed;
    {
        const QMutexLocker lock(&m_trackingMutex);
        if (m_activeDataIds.contains(request.data_id)) {
            updateCachedRequest(request);
            return;
        }
        m_activeDataIds.insert(request.data_id);
        const int limit = m_trackingLimit.load(std::memory_order_relaxed);
        if (m_finishedDataIds.size() > qsizetype(limit) + TrimSlack) {
            const qsizetype count = m_finishedDataIds.size() - limit;
            for (qsizetype i = 0; i < count; ++i) {
                const QString &id = m_finishedDataIds.at(i);
                const auto counted = m_finishedCounts.find(id);
                if (--counted.value() == 0)
                    m_finishedCounts.erase(counted);
                // A finished id tracked again is in flight: its record is the new request's.
                if (!m_activeDataIds.contains(id))
                    trimmed.append(id);
            }
            m_finishedDataIds.remove(0, count);
        }
    }
    if (!trimmed.isEmpty())
        removeCached(trimmed);
    insertCachedRequest(request);
}

void SharedCachingWorker::markRequestFinished(const QString &dataId)
{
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
    return m_db->getCachedRequest(dataId, &request, &error);
}

bool SharedCachingWorker::getCachedResults(
    const QString &lookupId, const QString &, QList<ScanResult> &results, quint16 instanceId, QString &error)
{
    return m_db->getCachedResults(lookupId, &results, qint16(instanceId), &error);
}

void SharedCachingWorker::clearCache()
{
    m_db->clearInstanceState();
}

void SharedCachingWorker::insertUntrackedRequest(const ScanRequest &request)
{
    insertCachedRequest(request);
}

void SharedCachingWorker::updateCachedRequest(const ScanRequest &request)
{
    queue([&] { Q_EMIT updateCachedRequest_signal(request); });
}

void SharedCachingWorker::removeCached(const QStringList &dataIds)
{
    QString error;
    m_db->removeCachedRequests(dataIds.join(QLatin1Char(',')), &error);
}

void SharedCachingWorker::updateFiletypeCR(const QString &dataId, const QString &filetypeDetails)
{
    if (isTracked(dataId))
        queue([&] { Q_EMIT updateFiletypeCR_signal(dataId, filetypeDetails); });
}

void SharedCachingWorker::updateDSDetailsCR(const QString &dataId, const QString &details)
{
    if (isTracked(dataId))
        queue([&] { Q_EMIT updateDSDetailsCR_signal(dataId, details); });
}

void SharedCachingWorker::updateDLPDetailsCR(const QString &dataId, const QString &details)
{
    if (isTracked(dataId))
        queue([&] { Q_EMIT updateDLPDetailsCR_signal(dataId, details); });
}

void SharedCachingWorker::updateCachedScanResults(
    const QString &dataId, const QList<ScanResult> &scanResults, uchar avEngineCount)
{
    queue([&] { Q_EMIT updateCachedScanResults_signal(dataId, scanResults, avEngineCount); });
}

void SharedCachingWorker::setCachedLatestProcessedName(const QString &dataId, const QString &name)
{
    if (isTracked(dataId))
        queue([&] { Q_EMIT setCachedLatestProcessedName_signal(dataId, name); });
}

void SharedCachingWorker::increaseCachedExtractedNum(const QString &archiveId)
{
    if (isTracked(archiveId))
        queue([&] { Q_EMIT increaseCachedExtractedNum_signal(archiveId); });
}

void SharedCachingWorker::updateCachedDownloadProgress(const QString &dataId, int progress)
{
    if (isTracked(dataId))
        queue([&] { Q_EMIT updateCachedDownloadProgress_signal(dataId, progress); });
}

void SharedCachingWorker::updateCurrentExtractedSize(
    qulonglong rowId, const QString &dataId, qulonglong currentExtractedSize)
{
    queue([&] { Q_EMIT updateCurrentExtractedSize_signal(rowId, dataId, currentExtractedSize); });
}

void SharedCachingWorker::insertSizeEstmate(qulonglong rowId, const QString &dataId, qulonglong size)
{
    queue([&] { Q_EMIT insertSizeEstmate_signal(rowId, dataId, size); });
}

void SharedCachingWorker::deleteSizeEstmate(qulonglong rowId, const QString &dataId)
{
    queue([&] { Q_EMIT deleteSizeEstmate_signal(rowId, dataId); });
}

void SharedCachingWorker::updateCachedCallbackStatus(const QString &dataId, int callbackStatus)
{
    if (isTracked(dataId))
        queue([&] { Q_EMIT updateCachedCallbackStatus_signal(dataId, callbackStatus); });
}

void SharedCachingWorker::updateCachedSanitizedCallbackStatus(const QString &dataId, int status)
{
    if (isTracked(dataId))
        queue([&] { Q_EMIT updateCachedSanitizedCallbackStatus_signal(dataId, status); });
}

void SharedCachingWorker::updateCachedSanitizedCallbackRetry(const QString &dataId, int retry)
{
    if (isTracked(dataId))
        queue([&] { Q_EMIT updateCachedSanitizedCallbackRetry_signal(dataId, retry); });
}

void SharedCachingWorker::updateCacheOnFileDownloaded(const ScanRequest &request)
{
    if (isTracked(request.data_id))
        queue([&] { Q_EMIT updateCacheOnFileDownloaded_signal(request); });
}

void SharedCachingWorker::updateCachedParentDataId(
    const QString &dataId, qulonglong requestId, const QString &parentDataId)
{
    if (isTracked(dataId))
        queue([&] { Q_EMIT updateCachedParentDataId_signal(dataId, requestId, parentDataId); });
}

} // namespace vek::core
