/*
 * Supplies the do-nothing behaviour for a deployment whose mode uses no shared cache. Callers can
 * report each change to a scan request without asking which mode they run in, since an empty body
 * costs no more than a virtual call. The base keeps no state of its own, so its operations may
 * come in any order and none affects a later one. A subclass that leaves an operation out silently
 * inherits the empty body.
 */
#include "core/scan/cachingworker.h"

namespace vek::core {

// No parent is set, so Qt's object tree does not delete the worker; whoever receives it must.
CachingWorker::CachingWorker()
    : QObject(nullptr)
{
}

CachingWorker::~CachingWorker() = default;

void CachingWorker::trackAndInsertRequest(const ScanRequest &) { }

void CachingWorker::markRequestFinished(const QString &) { }

void CachingWorker::updateTrackedRequest(const ScanRequest &) { }

void CachingWorker::setTrackingLimit(int) { }

void CachingWorker::insertCachedRequest(const ScanRequest &) { }

// `request` stays as it was passed in, so a caller has to set the pointer to null beforehand; a
// stale value would look like a found record.
bool CachingWorker::getCachedRequest(const QString &, ScanRequest *&, QString &)
{
    return true;
}

// Nothing is cleared or appended: a list passed in with two entries comes back with the same two.
bool CachingWorker::getCachedResults(const QString &, const QString &, QList<ScanResult> &, quint16, QString &)
{
    return true;
}

void CachingWorker::clearCache() { }

void CachingWorker::insertUntrackedRequest(const ScanRequest &) { }

void CachingWorker::updateCachedRequest(const ScanRequest &) { }

void CachingWorker::removeCached(const QStringList &) { }

void CachingWorker::updateFiletypeCR(const QString &, const QString &) { }

void CachingWorker::updateDSDetailsCR(const QString &, const QString &) { }

void CachingWorker::updateDLPDetailsCR(const QString &, const QString &) { }

void CachingWorker::updateCachedScanResults(const QString &, const QList<ScanResult> &, uchar) { }

void CachingWorker::setCachedLatestProcessedName(const QString &, const QString &) { }

void CachingWorker::increaseCachedExtractedNum(const QString &) { }

void CachingWorker::updateCachedDownloadProgress(const QString &, int) { }

void CachingWorker::updateCurrentExtractedSize(qulonglong, const QString &, qulonglong) { }

void CachingWorker::insertSizeEstmate(qulonglong, const QString &, qulonglong) { }

void CachingWorker::deleteSizeEstmate(qulonglong, const QString &) { }

void CachingWorker::updateCachedCallbackStatus(const QString &, int) { }

void CachingWorker::updateCachedSanitizedCallbackStatus(const QString &, int) { }

void CachingWorker::updateCachedSanitizedCallbackRetry(const QString &, int) { }

void CachingWorker::updateCacheOnFileDownloaded(const ScanRequest &) { }

void CachingWorker::updateCachedParentDataId(const QString &, qulonglong, const QString &) { }

void CachingWorker::deleteCachedScanResults(qulonglong, const QString &) { }

void CachingWorker::addCachedSanitizedFile(const QString &, const SanitizedFileInfo &) { }

void CachingWorker::removeCachedSanitizedFile(const QString &) { }

void CachingWorker::addCachedDlpFile(const QString &, const DlpFileInfo &) { }

void CachingWorker::removeCachedDlpFile(const QString &) { }

void CachingWorker::updateSanitizeClassification(const QString &, int) { }

void CachingWorker::updateWorstDataId(const QString &, qulonglong, const QString &) { }

} // namespace vek::core
