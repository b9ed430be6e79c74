#include "core/scan/dbupdater.h"

#include "common/base/sanitizerannotations.h"
#include "core/scan/scandbprivate.h"

namespace vek::core {

DbUpdater::DbUpdater(ScanDbPrivate *scanDbPrivate)
    : m_db(scanDbPrivate)
{
}

DbUpdater::~DbUpdater() = default;

void DbUpdater::update_slot(const ScanRequest &in_scan_request)
{
    sanitizerAcquire(this);
    QString error;
    m_db->updateCachedRequest(in_scan_request, &error);
}

void DbUpdater::updateCacheOnFileDownloaded_slot(const ScanRequest &scanRequest)
{
    sanitizerAcquire(this);
    QString error;
    m_db->updateCacheOnFileDownloaded(scanRequest, &error);
}

void DbUpdater::updateCachedScanResults_slot(
    const QString &dataId, const QList<ScanResult> &scanResults, uchar avEngineCount)
{
    sanitizerAcquire(this);
    QString error;
    for (const ScanResult &result : scanResults)
        m_db->insertCachedResult(result, &error);
    m_db->updateAVEngineCount(dataId, avEngineCount, &error);
}

void DbUpdater::setCachedLatestProcessedName_slot(const QString &dataId, const QString &name)
{
    sanitizerAcquire(this);
    QString error;
    m_db->setCachedLatestProcessedName(dataId, name, &error);
}

void DbUpdater::updateCachedCallbackStatus_slot(const QString &in_data_id, int in_callback_status)
{
    sanitizerAcquire(this);
    QString error;
    m_db->updateCachedCallbackStatus(in_data_id, in_callback_status, &error);
}

void DbUpdater::updateCachedSanitizedCallbackStatus_slot(const QString &in_data_id, int in_sanitized_callback_status)
{
    sanitizerAcquire(this);
    QString error;
    m_db->updateCachedSanitizedCallbackStatus(in_data_id, in_sanitized_callback_status, &error);
}

void DbUpdater::updateCachedSanitizedCallbackRetry_slot(const QString &in_data_id, int in_sanitized_callback_retry)
{
    sanitizerAcquire(this);
    QString error;
    m_db->updateCachedSanitizedCallbackRetry(in_data_id, in_sanitized_callback_retry, &error);
}

void DbUpdater::increaseCachedExtractedNum_slot(const QString &archiveId)
{
    sanitizerAcquire(this);
    QString error;
    m_db->increaseCachedExtractedNum(archiveId, &error);
}

void DbUpdater::updateCachedDownloadProgress_slot(const QString &dataId, int progress)
{
    sanitizerAcquire(this);
    QString error;
    m_db->updateDownloadProgress(dataId, progress, &error);
}

void DbUpdater::updateCachedParentDataId_slot(const QString &, qulonglong requestId, const QString &parentDataId)
{
    sanitizerAcquire(this);
    QString error;
    m_db->setCachedParentDataId(requestId, parentDataId, &error);
}

void DbUpdater::updateFiletypeCR_slot(const QString &dataId, const QString &filetypeDetails)
{
    sanitizerAcquire(this);
    QString error;
    m_db->updateFileTypeCachedRequest(dataId, filetypeDetails, &error);
}

void DbUpdater::updateDSDetailsCR_slot(const QString &dataId, const QString &details)
{
    sanitizerAcquire(this);
    QString error;
    m_db->updateDSDetails(dataId, details, &error);
}

void DbUpdater::updateDLPDetailsCR_slot(const QString &dataId, const QString &details)
{
    sanitizerAcquire(this);
    QString error;
    m_db->updateDLPDetails(dataId, details, &error);
}

void DbUpdater::updateCurrentExtractedSize_slot(qulonglong rowId, const QString &, qulonglong currentExtractedSize)
{
    sanitizerAcquire(this);
    m_db->updateCurrentSize(rowId, currentExtractedSize);
}

void DbUpdater::insertSizeEstmate_slot(qulonglong rowId, const QString &, qulonglong size)
{
    sanitizerAcquire(this);
    m_db->insertEstimatedSize(rowId, size);
}

void DbUpdater::deleteSizeEstmate_slot(qulonglong rowId, const QString &)
{
    sanitizerAcquire(this);
    m_db->deleteEstimatedSize(rowId);
    m_db->deleteCachedScanResults(rowId);
}

void DbUpdater::removeCached_slot(const QString &in_data_ids)
{
    sanitizerAcquire(this);
    QString error;
    m_db->removeCachedRequests(in_data_ids, &error);
}

void DbUpdater::deleteCachedScanResults_slot(qulonglong in_request_id, const QString &)
{
    sanitizerAcquire(this);
    m_db->deleteCachedScanResults(in_request_id);
}

} // namespace vek::core
