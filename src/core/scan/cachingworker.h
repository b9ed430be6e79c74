/*
 * Lets the scan code report the life of a request through one set of virtual calls, whatever cache
 * stands behind them. A request goes in whole, is then changed piecemeal by data id as results,
 * progress, callback states and output files come in, and can be removed again. The two reads keep
 * failure apart from absence: the return value and error text tell of failure, the output alone
 * tells whether something was found. createCachingWorker() picks the implementation, so its
 * callers hold only this type.
 */
#pragma once

#include "core/scan/cachefileinfo.h"
#include "core/scan/scanrequest.h"
#include "core/scan/scanresult.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

namespace vek::core {

// The scan-request cache that other instances of a shared deployment read. This base caches nothing: every
// write does nothing and both reads answer true with their outputs untouched, so a lookup finds nothing.
// The order of the operations is the interface.
class CachingWorker : public QObject
{
    Q_OBJECT

public:
    CachingWorker();
    // Owners delete a worker through this type, so destruction has to stay virtual for a subclass
    // to release its own resources.
    ~CachingWorker() override;

    // The reference is sure to be good only during the call; an override that writes later has to
    // copy the request.
    virtual void trackAndInsertRequest(const ScanRequest &request);
    virtual void markRequestFinished(const QString &dataId);
    virtual void updateTrackedRequest(const ScanRequest &request);
    virtual void setTrackingLimit(int limit);
    virtual void insertCachedRequest(const ScanRequest &request);
    // On success a found request is a new record the caller owns.
    virtual bool getCachedRequest(const QString &dataId, ScanRequest *&request, QString &error);
    // True must not be read as a hit: this base gives it for an unknown id too.
    virtual bool getCachedResults(
        const QString &lookupId, const QString &dataId, QList<ScanResult> &results, quint16 instanceId, QString &error);
    virtual void clearCache();
    virtual void insertUntrackedRequest(const ScanRequest &request);
    virtual void updateCachedRequest(const ScanRequest &request);
    virtual void removeCached(const QStringList &dataIds);
    virtual void updateFiletypeCR(const QString &dataId, const QString &filetypeDetails);
    virtual void updateDSDetailsCR(const QString &dataId, const QString &details);
    virtual void updateDLPDetailsCR(const QString &dataId, const QString &details);
    // The engine count is a `uchar`, so a caller's 256 would arrive as 0.
    virtual void updateCachedScanResults(
        const QString &dataId, const QList<ScanResult> &scanResults, uchar avEngineCount);
    virtual void setCachedLatestProcessedName(const QString &dataId, const QString &name);
    virtual void increaseCachedExtractedNum(const QString &archiveId);
    virtual void updateCachedDownloadProgress(const QString &dataId, int progress);
    virtual void updateCurrentExtractedSize(qulonglong rowId, const QString &dataId, qulonglong currentExtractedSize);
    virtual void insertSizeEstmate(qulonglong rowId, const QString &dataId, qulonglong size);
    virtual void deleteSizeEstmate(qulonglong rowId, const QString &dataId);
    virtual void updateCachedCallbackStatus(const QString &dataId, int callbackStatus);
    virtual void updateCachedSanitizedCallbackStatus(const QString &dataId, int status);
    virtual void updateCachedSanitizedCallbackRetry(const QString &dataId, int retry);
    virtual void updateCacheOnFileDownloaded(const ScanRequest &request);
    virtual void updateCachedParentDataId(const QString &dataId, qulonglong requestId, const QString &parentDataId);
    virtual void deleteCachedScanResults(qulonglong rowId, const QString &dataId);
    virtual void addCachedSanitizedFile(const QString &dataId, const SanitizedFileInfo &file);
    virtual void removeCachedSanitizedFile(const QString &dataId);
    // Unlike SanitizedFileInfo, DlpFileInfo has no `converted_to`, so the two are not
    // interchangeable.
    virtual void addCachedDlpFile(const QString &dataId, const DlpFileInfo &file);
    virtual void removeCachedDlpFile(const QString &dataId);
    virtual void updateSanitizeClassification(const QString &dataId, int classification);
    virtual void updateWorstDataId(const QString &dataId, qulonglong worstRequestId, const QString &worstDataId);
};

} // namespace vek::core
