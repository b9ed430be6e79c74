/*
 * Finds scan requests in memory, then in the caching worker, then in the database, and adds size
 * estimates to those that need them. Active requests and size estimates sit in two tables, each
 * with a table lock and a lock per entry; the table lock is taken first and held while the entry
 * is used. The retention setting arrives as a queued signal, sets the reminder timer and is passed
 * in milliseconds to the database facade.
 */
#include "core/scan/scandb.h"

#include "common/base/globalasset.h"
#include "core/scan/cachingworker.h"
#include "core/scan/cachingworkerfactory.h"
#include "core/scan/scandbprivate.h"

#include <QReadLocker>
#include <QWriteLocker>

namespace vek::core {

namespace {

// Converts the setting; the reminder period is a separate constant, so either can change without
// the other.
constexpr qint64 MsPerHour = 3600000;

} // namespace

// Takes ownership of the facade alone; the registry and the asset stay plain pointers. The limit
// waits here until init hands it to the worker.
ScanDb::ScanDb(std::unique_ptr<ScanDbPrivate> scanDbPrivate, ServiceRegistry *registry, int trackingLimit,
    GlobalAsset *globalAsset)
    : m_scanDbPrivate(std::move(scanDbPrivate))
    , m_registry(registry)
    , m_trackingLimit(trackingLimit)
    , m_globalAsset(globalAsset)
{
    // Queued: a settings write delivers the range from the writer's thread.
    connect(this, &ScanDb::modifyCleanupRange_signal, this, &ScanDb::setCleanupRange_slot, Qt::QueuedConnection);
    connect(&m_retentionTimer, &QTimer::timeout, this, &ScanDb::remindCleanup_slot);
}

ScanDb::~ScanDb() = default;

// The worker is built on the facade, so the facade is initialised first.
void ScanDb::init()
{
    m_scanDbPrivate->initWithRegistry(m_registry);
    m_scanDbPrivate->checkWebhookSchema();
    m_cachingWorker.reset(createCachingWorker(m_registry, m_scanDbPrivate.get()));
    m_cachingWorker->setTrackingLimit(m_trackingLimit);
    connect(m_scanDbPrivate.get(), &ScanDbPrivate::connectionFailedPermanently_signal, this,
        &ScanDb::connectionFailedPermanently_signal);
}

// Returns a heap copy that the caller must delete, or null for an empty or unknown id. Changing
// the copy does not affect the active table.
ScanRequest *ScanDb::getCachedRequest(const QString &dataId)
{
    if (dataId.isEmpty())
        return nullptr;

    std::unique_ptr<ScanRequest> copy;
    {
        const QReadLocker tableLock(&m_activeRequestsLock);
        const auto it = m_activeRequests.find(dataId);
        if (it != m_activeRequests.end()) {
            // The table lock is still held here, which keeps removeActiveRequest from destroying
            // the entry during the copy.
            const QReadLocker entryLock(&it->second->lock);
            copy = std::make_unique<ScanRequest>(*it->second->request);
        }
    }
    // The worker does not exist before init, and such lookups go straight to the database. The
    // result and error of the call are ignored: a pointer left null is what leads to the next
    // source.
    if (!copy && m_cachingWorker) {
        ScanRequest *cached = nullptr;
        QString error;
        m_cachingWorker->getCachedRequest(dataId, cached, error);
        copy.reset(cached);
    }
    if (!copy) {
        ScanRequest *stored = nullptr;
        QString error;
        m_scanDbPrivate->getRequestByDataId(dataId, &stored, &error);
        copy.reset(stored);
    }
    if (!copy)
        return nullptr;
    // Sizes are filled in for verdict 255 alone; any other request is returned as it was found.
    if (copy->verdict != 255)
        return copy.release();

    bool found = false;
    {
        const QReadLocker tableLock(&m_sizeEstimatesLock);
        const auto it = m_sizeEstimates.find(copy->request_id);
        if (it != m_sizeEstimates.end()) {
            const QReadLocker entryLock(&it->second->lock);
            copy->current_extracted_size = it->second->currentExtractedSize;
            copy->estimated_size = it->second->estimatedSize;
            found = true;
        }
    }
    // Both sizes start at 0, so a query that sets neither leaves 0 in the copy.
    if (!found) {
        quint64 estimated = 0;
        quint64 current = 0;
        m_scanDbPrivate->getEstimatedSize(copy->request_id, qint16(copy->instance_id), &estimated, &current);
        copy->estimated_size = estimated;
        copy->current_extracted_size = current;
    }
    return copy.release();
}

void ScanDb::setRequestResult(const QString &, quint16, quint16) { }

// Changes the active entry in place and does nothing for an id that is not active. The worker and
// the database are not told.
void ScanDb::setRequestBlocked(const QString &dataId, const bool &blocked, const QSet<quint16> &details)
{
    const QReadLocker tableLock(&m_activeRequestsLock);
    const auto it = m_activeRequests.find(dataId);
    if (it == m_activeRequests.end())
        return;
    // A write lock on the entry under a read lock on the table lets other requests be read or
    // changed meanwhile.
    const QWriteLocker entryLock(&it->second->lock);
    it->second->request->blocked = blocked;
    it->second->request->blocked_reason = details;
}

quint16 ScanDb::instanceId() const
{
    return m_scanDbPrivate->instanceId();
}

void ScanDb::addActiveRequest(const ScanRequest &request)
{
    auto entry = std::make_unique<ActiveScanRequest>();
    entry->request = std::make_unique<ScanRequest>(request);
    const QWriteLocker tableLock(&m_activeRequestsLock);
    // Replaces and destroys an earlier entry with the same id. Nobody can be using it, since entry
    // locks are held only under the table lock.
    m_activeRequests[request.data_id] = std::move(entry);
}

void ScanDb::removeActiveRequest(const QString &dataId)
{
    const QWriteLocker tableLock(&m_activeRequestsLock);
    m_activeRequests.erase(dataId);
}

// Both values are replaced together in a new entry, so a reader never sees one old and one new.
void ScanDb::setSizeEstimate(quint64 requestId, quint64 estimatedSize, quint64 currentExtractedSize)
{
    auto entry = std::make_unique<SizeEstimate>();
    entry->estimatedSize = estimatedSize;
    entry->currentExtractedSize = currentExtractedSize;
    const QWriteLocker tableLock(&m_sizeEstimatesLock);
    m_sizeEstimates[requestId] = std::move(entry);
}

void ScanDb::removeSizeEstimate(quint64 requestId)
{
    const QWriteLocker tableLock(&m_sizeEstimatesLock);
    m_sizeEstimates.erase(requestId);
}

// The key needs no check because keys() registers just one. A missing value reads as 0 and
// switches retention off.
void ScanDb::onConfig(const QString &, const QVariantMap &value)
{
    Q_EMIT modifyCleanupRange_signal(value.value(QStringLiteral("cleanuprange")).toLongLong());
}

QStringList ScanDb::keys() const
{
    return { SettingsKey };
}

void ScanDb::setCleanupRange_slot(qlonglong range)
{
    // Beyond the bound the retention in ms would wrap, possibly into a short one; such a range keeps every
    // request, as retention off does.
    const bool fits = range >= -ScanDbPrivate::MaxRetentionHours && range <= ScanDbPrivate::MaxRetentionHours;
    if (range != 0 && fits) {
        m_retentionTimer.start(RetentionReminderMs);
        // 2 hours are passed on as 7,200,000 ms.
        m_scanDbPrivate->requestCleanup(range * MsPerHour);
    } else {
        m_retentionTimer.stop();
        m_scanDbPrivate->requestCleanup(-1);
    }
}

void ScanDb::remindCleanup_slot()
{
    m_scanDbPrivate->scheduleCleanup();
}

void ScanDb::checkSizeOverThreshold_slot()
{
    // The asset is optional and may be null.
    if (m_globalAsset)
        m_globalAsset->setSizeOverThreshold(false);
}

} // namespace vek::core
