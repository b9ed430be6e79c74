/*
 * Maps the CachingWorker interface onto numbered requests to the shared-cache module, reached
 * through the extension manager. The private helpers layer the work: setFields, deleteFields and
 * write carry the log id and text of the calling operation, while invokeSharedCache takes just the
 * input map and the request number. The two lookups report success and an error text, but the
 * updates return nothing, so their callers cannot tell whether a change reached the cache.
 */
#pragma once

#include "core/scan/cachingworker.h"

#include <QVariant>
#include <QVariantMap>

namespace vek::Extension {
class ExtensionManager;
}

namespace vek::core {

// The scan-request cache in the shared-cache module "cshrd": one record of named fields per data id. Each
// operation is one or two module requests on the calling thread; the worker keeps no state, takes no lock
// and never retries.
class MorvelCachingWorker : public CachingWorker
{
    Q_OBJECT

public:
    // These numbers are the mid argument of invokeSharedCache, and the module has to know them by
    // the same values. The sequence skips 1013, so they cannot be derived by counting up.
    static constexpr int ReadFieldsMid = 1010;
    static constexpr int SetFieldsMid = 1011;
    static constexpr int RemoveMid = 1012;
    static constexpr int ReadRecordMid = 1014;
    static constexpr int DeleteFieldsMid = 1015;
    static constexpr int IncrementMid = 1016;

    // The manager is kept as a plain pointer, so it must outlive the worker.
    MorvelCachingWorker(Extension::ExtensionManager *extensions, quint16 instanceId);
    ~MorvelCachingWorker() override;

    quint16 instanceId() const { return m_instanceId; }

    void trackAndInsertRequest(const ScanRequest &request) override;
    void updateTrackedRequest(const ScanRequest &request) override;
    void insertCachedRequest(const ScanRequest &request) override;
    // ScanDb passes in a null pointer, ignores the returned bool and deletes whatever is left in
    // request. It must therefore stay null on a miss, or point to a heap object that is the
    // caller's to delete.
    bool getCachedRequest(const QString &dataId, ScanRequest *&request, QString &error) override;
    // Inside the body the instanceId parameter hides the accessor of that name; the worker's own
    // number is m_instanceId.
    bool getCachedResults(const QString &lookupId, const QString &dataId, QList<ScanResult> &results,
        quint16 instanceId, QString &error) override;
    void insertUntrackedRequest(const ScanRequest &request) override;
    void updateCachedRequest(const ScanRequest &request) override;
    void removeCached(const QStringList &dataIds) override;
    void updateFiletypeCR(const QString &dataId, const QString &filetypeDetails) override;
    void updateDSDetailsCR(const QString &dataId, const QString &details) override;
    void updateDLPDetailsCR(const QString &dataId, const QString &details) override;
    // A uchar count ends at 255: a caller passing 256 would store 0.
    void updateCachedScanResults(
        const QString &dataId, const QList<ScanResult> &scanResults, uchar avEngineCount) override;
    void setCachedLatestProcessedName(const QString &dataId, const QString &name) override;
    void increaseCachedExtractedNum(const QString &archiveId) override;
    void updateCachedDownloadProgress(const QString &dataId, int progress) override;
    void updateCurrentExtractedSize(qulonglong rowId, const QString &dataId, qulonglong currentExtractedSize) override;
    // The spelling is fixed by the base class; renaming it here alone fails to compile because of
    // override.
    void insertSizeEstmate(qulonglong rowId, const QString &dataId, qulonglong size) override;
    void deleteSizeEstmate(qulonglong rowId, const QString &dataId) override;
    void updateCachedCallbackStatus(const QString &dataId, int callbackStatus) override;
    void updateCachedSanitizedCallbackStatus(const QString &dataId, int status) override;
    void updateCachedSanitizedCallbackRetry(const QString &dataId, int retry) override;
    void updateCacheOnFileDownloaded(const ScanRequest &request) override;
    void updateCachedParentDataId(const QString &dataId, qulonglong requestId, const QString &parentDataId) override;
    void deleteCachedScanResults(qulonglong rowId, const QString &dataId) override;
    void addCachedSanitizedFile(const QString &dataId, const SanitizedFileInfo &file) override;
    void removeCachedSanitizedFile(const QString &dataId) override;
    void addCachedDlpFile(const QString &dataId, const DlpFileInfo &file) override;
    void removeCachedDlpFile(const QString &dataId) override;
    void updateSanitizeClassification(const QString &dataId, int classification) override;
    void updateWorstDataId(const QString &dataId, qulonglong worstRequestId, const QString &worstDataId) override;

private:
    // One module request; false on a negative return code or an exception of the extension host.
    bool invokeSharedCache(const QVariantMap &input, int mid, QVariant &results, QString &error) const;
    // A write whose failure is logged at ERROR with the operation's own id and message.
    void write(int mid, const QVariantMap &input, quint64 msgid, const char *message) const;
    void setFields(const QString &dataId, const QVariantMap &fields, quint64 msgid, const char *message) const;
    void deleteFields(const QString &dataId, const QStringList &fields, quint64 msgid, const char *message) const;

    // The const helpers can still call non-const functions of the manager, since only the pointer
    // is const there.
    Extension::ExtensionManager *m_extensions; // not owned
    quint16 m_instanceId;
};

} // namespace vek::core
