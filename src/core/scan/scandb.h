#pragma once

#include "common/rest/configdb.h"
#include "core/scan/scanrequest.h"
#include "core/scan/scanresult.h"
#include "core/scan/scanresultcodes.h"

#include <QList>
#include <QObject>
#include <QReadWriteLock>
#include <QString>
#include <QTimer>

#include <map>
#include <memory>

namespace vek {
class GlobalAsset;
class ServiceRegistry;
} // namespace vek

namespace vek::core {

class CachingWorker;
class ScanDbPrivate;

// The core's scan-request data service: owns the scan database facade and the request cache worker, holds
// the requests being processed and the extraction sizes of archives, finds a request by data id in memory,
// cache or database, and follows the scan history's retention setting.
class ScanDb : public QObject, public rest::ConfigDb::Listener
{
    Q_OBJECT

public:
    static constexpr QLatin1String SettingsKey { "/admin/config/scanhistory" };
    static constexpr int RetentionReminderMs = 3600000;

    ScanDb(std::unique_ptr<ScanDbPrivate> scanDbPrivate, ServiceRegistry *registry, int trackingLimit,
        GlobalAsset *globalAsset);
    ~ScanDb() override;

    // Once, after the extension modules are set up. A schema mismatch throws vek::Exception.
    void init();

    // The hosting server records a scan's result codes; the library's own body does nothing.
    virtual void setRequestResult(const QString &dataId, quint16 result, quint16 avResult);

    // A copy the caller owns, or null.
    ScanRequest *getCachedRequest(const QString &dataId);
    void setRequestBlocked(const QString &dataId, const bool &blocked, const QSet<quint16> &details);
    quint16 instanceId() const;

    // The scan pipeline's side of the two tables.
    void addActiveRequest(const ScanRequest &request);
    void removeActiveRequest(const QString &dataId);
    void setSizeEstimate(quint64 requestId, quint64 estimatedSize, quint64 currentExtractedSize);
    void removeSizeEstimate(quint64 requestId);

    ScanDbPrivate *scanDbPrivate() const { return m_scanDbPrivate.get(); }
    CachingWorker *cachingWorker() const { return m_cachingWorker.get(); }
    bool isRetentionReminderActive() const { return m_retentionTimer.isActive(); }

    void onConfig(const QString &key, const QVariantMap &value) override;
    QStringList keys() const override;

Q_SIGNALS:
    void modifyCleanupRange_signal(qlonglong range);
    void finishScanRequest_signal(vek::core::ScanVerdict verdict, bool vulnerable, bool sanitized);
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
    void connectionFailedPermanently_signal();

public Q_SLOTS:
    // Hours; 0 switches the retention off.
    void setCleanupRange_slot(qlonglong range);
    void remindCleanup_slot();
    void checkSizeOverThreshold_slot();

private:
    struct SizeEstimate
    {
        quint64 currentExtractedSize = 0;
        quint64 estimatedSize = 0;
        mutable QReadWriteLock lock;
    };
    struct ActiveScanRequest
    {
        mutable QReadWriteLock lock;
        std::unique_ptr<ScanRequest> request;
    };

    std::unique_ptr<ScanDbPrivate> m_scanDbPrivate;
    ServiceRegistry *m_registry; // not owned
    QTimer m_retentionTimer;
    mutable QReadWriteLock m_sizeEstimatesLock;
    std::map<qulonglong, std::unique_ptr<SizeEstimate>> m_sizeEstimates;
    mutable QReadWriteLock m_activeRequestsLock;
    int m_trackingLimit;
    std::map<QString, std::unique_ptr<ActiveScanRequest>> m_activeRequests;
    GlobalAsset *m_globalAsset; // not owned; may be null
    std::unique_ptr<CachingWorker> m_cachingWorker; // before the facade it writes through goes
};

} // namespace vek::core
