#pragma once

#include "common/base/eventloopthread.h"
#include "core/scan/scanrequest.h"
#include "core/scan/scanresult.h"

#include <QList>
#include <QString>

namespace vek::core {

class ScanDbPrivate;

// The writer thread of the shared-database cache worker: runs the queued cache writes through the scan
// database facade one at a time, in the order they were emitted. Results and errors of the commands are
// dropped; the facade logs its own failures.
class DbUpdater : public EventLoopThread
{
    Q_OBJECT

public:
    explicit DbUpdater(ScanDbPrivate *scanDbPrivate);
    ~DbUpdater() override;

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
    ScanDbPrivate *m_db; // not owned
};

} // namespace vek::core
