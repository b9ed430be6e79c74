#pragma once

#include "core/scan/coredbprivate.h"
#include "core/scan/scanrequest.h"
#include "core/scan/scanresult.h"

#include <QList>
#include <QObject>
#include <QString>

#include <memory>

namespace vek::core {

// The database facade of scan data: requests and results of the "scan" schema, the request cache that
// the instances of a shared deployment keep in the "cached_scan" schema, the start-up clear of what a
// stopped instance left and the timed retention of old requests. Operations may run on any thread at
// once; they keep no state between calls. None throws but the schema checks.
// The base is named in full so that a cast by name answers to "vek::core::CoreDbPrivate".
class ScanDbPrivate : public QObject, public vek::core::CoreDbPrivate
{
    Q_OBJECT

public:
    static constexpr int ScanSchemaVersion = 39;
    static constexpr int CachedScanSchemaVersion = 8;
    static constexpr int WebhookSchemaVersion = 0;

    explicit ScanDbPrivate(const Clock *clock = Clock::system());
    ~ScanDbPrivate() override;

    // The base's start-up, then the subscription to "on_connection_failed_permanently".
    void initWithRegistry(ServiceRegistry *registry) override;
    // Clears what this instance left behind, then starts the clean-up timer.
    bool start() override;

    // Throw vek::Exception when the stored version differs; an absent one is stored.
    void checkCachedScanSchema();
    void checkWebhookSchema();

    // Requests of the "scan" schema. The request out-parameter is set to null first and receives a new
    // record, which the caller owns.
    bool getRequestByDataId(const QString &dataId, ScanRequest **request, QString *error);
    // Null for an unknown source (compared case-sensitively), a failed command or no row.
    std::unique_ptr<ScanRequest> getRequest(quint64 requestId, const QString &source, qint16 instanceId);
    // The new count, or -1.
    int updateNumberOfDirectChildren(quint64 requestId);

    // The request cache ("cached_scan"). Each runs its command once; a failure is logged with the command's
    // error, which `error` receives, and answers false.
    bool insertCachedRequest(const ScanRequest &request, QString *error);
    bool updateCachedRequest(const ScanRequest &request, QString *error);
    bool updateCacheOnFileDownloaded(const ScanRequest &request, QString *error);
    bool updateFileTypeCachedRequest(const QString &dataId, const QString &filetypeDetails, QString *error);
    bool updateDSDetails(const QString &dataId, const QString &details, QString *error);
    bool updateDLPDetails(const QString &dataId, const QString &details, QString *error);
    bool updateAVEngineCount(const QString &dataId, uchar count, QString *error);
    bool setCachedParentDataId(quint64 requestId, const QString &parentDataId, QString *error);
    // dataIds: the data ids joined with ",".
    bool removeCachedRequests(const QString &dataIds, QString *error);
    bool setCachedLatestProcessedName(const QString &dataId, const QString &name, QString *error);
    bool increaseCachedExtractedNum(const QString &archiveDataId, QString *error);
    bool updateDownloadProgress(const QString &dataId, int progress, QString *error);
    void insertCachedResult(const ScanResult &result, QString *error);
    bool deleteEstimatedSize(quint64 requestId);
    bool deleteCachedScanResults(quint64 requestId);
    bool insertEstimatedSize(quint64 requestId, quint64 size);
    bool updateCurrentSize(quint64 requestId, quint64 size);
    bool updateCachedCallbackStatus(const QString &dataId, int status, QString *error);
    bool updateCachedSanitizedCallbackStatus(const QString &dataId, int status, QString *error);
    bool updateCachedSanitizedCallbackRetry(const QString &dataId, int retry, QString *error);

    // True also when no row came back; the request out-parameter then stays null.
    bool getCachedRequest(const QString &dataId, ScanRequest **request, QString *error);
    // Appends one record per row, without clearing the list first.
    bool getCachedResults(const QString &dataId, QList<ScanResult> *results, qint16 instanceId, QString *error);
    // Both outputs stay unchanged when no row came back.
    bool getEstimatedSize(quint64 requestId, qint16 instanceId, quint64 *estimatedSize, quint64 *currentSize);

    // Closes this instance's unfinished requests and clears its cache; each step runs whatever the one
    // before it gave.
    void clearInstanceState();

Q_SIGNALS:
    // The database module lost its connection for good.
    void connectionFailedPermanently_signal();

protected:
    void onExtensionEvent(const QVariantMap *event) override;
    // One retention step: at most ten passes of ten deletions, giving way after a slow one.
    bool cleanupBefore(qint64 point) override;

private:
    void checkSchema(const QString &schema, int expectedVersion);
    // Runs the command; a failure is logged at ERROR with the command's error, which `error` receives.
    bool invokeLogged(const QString &command, const QVariantList &arguments, QVariant *results, QString *error,
        quint64 msgid, const char *message);
    // A cache command, this instance's id first.
    bool runCacheCommand(
        const char *command, QVariantList arguments, QString *error, quint64 msgid, const char *message);
};

} // namespace vek::core
