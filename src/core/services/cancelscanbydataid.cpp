/*
 * Cancels a batch of scans one id at a time, each judged on its own, so one refused id does not
 * stop the ones after it. The cached request decides whether the id is known, belongs to this
 * instance and is still running. Only then is a running download stopped and the scan recorded as
 * cancelled and blocked.
 */
#include "core/services/cancelscanbydataid.h"

#include "common/base/serviceregistry.h"
#include "common/log/log.h"
#include "core/scan/scandb.h"
#include "core/services/basedownloader.h"

#include <memory>

namespace vek::core {

namespace {

constexpr const char *Category = "core.workflow";
constexpr qint32 DownloadStatusDownloading = 0;

} // namespace

bool cancelScanByDataId(ServiceRegistry *registry, const QStringList &dataIds, QString &error)
{
    if (dataIds.isEmpty())
        return true;
    ScanDb *scanDb = registry->get<ScanDb>();
    const quint16 cancelled = scanResultCodes().value(QStringLiteral("Cancelled"));
    for (const QString &dataId : dataIds) {
        const std::unique_ptr<ScanRequest> request(scanDb->getCachedRequest(dataId));
        if (!request) {
            VEK_LOG_WARNING(2652, Category, "Given dataid has not been found.", { "dataId", dataId });
            error = QStringLiteral("invalid");
            continue;
        }
        if (request->instance_id != scanDb->instanceId()) {
            error = QStringLiteral("instance_mismatched");
            continue;
        }
        // A duration of -1 marks a scan still running; 0 already counts as finished.
        if (request->duration != -1) {
            VEK_LOG_WARNING(
                2653, Category, "Given scan is already finished. Cancel is not allowed.", { "dataId", dataId });
            error = QStringLiteral("finished");
            continue;
        }
        // The downloader is asked only while the file is still being fetched. A refusal is just
        // logged, and the scan is cancelled below all the same.
        if (!request->download_url.isEmpty() && request->download_status == DownloadStatusDownloading
            && !registry->get<BaseDownloader>()->cancelDownload(dataId)) {
            VEK_LOG_WARNING(4129, Category, "Cancel download failed", { "dataId", dataId });
        }
        scanDb->setRequestResult(dataId, cancelled, cancelled);
        scanDb->setRequestBlocked(dataId, true, {});
    }
    return true;
}

} // namespace vek::core
