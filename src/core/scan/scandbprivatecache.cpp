// The request cache of shared deployments: the "cached_scan" commands of ScanDbPrivate.

#include "core/scan/scandbprivate.h"

#include "common/base/commonfunctions.h"
#include "core/scan/scanresultcodes.h"
#include "core/scan/scanrowconversion.h"

namespace vek::core {

namespace {

using scanrows::s16;
using scanrows::s64;
using scanrows::u16;
using scanrows::u32;
using scanrows::u64;
using scanrows::u8;

} // namespace

// Puts this instance's id in front, so a caller's list starts at the command's second argument: {
// dataIds } arrives as instance id, dataIds. The list is taken by value, which leaves the caller's
// own untouched. The command's answer is dropped, so true means that the command ran, not that a
// row changed.
bool ScanDbPrivate::runCacheCommand(
    const char *command, QVariantList arguments, QString *error, quint64 msgid, const char *message)
{
    arguments.prepend(s16(qint16(instanceId())));
    QVariant results;
    return invokeLogged(QLatin1String(command), arguments, &results, error, msgid, message);
}

// The arguments are matched by position alone. Swapping two of the same type, such as md5 and
// sha1, would raise no error here, so a field added to this list has to go in at the place where
// the command takes it. Sets, lists and maps travel as one JSON argument each.
bool ScanDbPrivate::insertCachedRequest(const ScanRequest &request, QString *error)
{
    const ScanRequest &r = request;
    return runCacheCommand("cached_scan.insertCachedRequest",
        { u64(r.request_id), r.request_type, r.user_agent, r.data_id, u64(r.upload_timestamp), u64(r.start_time),
            r.source, u32(r.rule_id), u32(r.user_id), r.md5, r.sha1, r.sha256, r.display_name, u64(r.size), r.workflow,
            r.metadata, u8(r.is_skip_hash), r.user_data, u8(r.open), r.callback_url, u32(r.callback_status),
            u32(r.callback_retry), r.sanitized_callback_url, u32(r.sanitized_callback_status),
            u32(r.sanitized_callback_retry), r.parent_data_id, u8(r.av_engine_count), r.download_progress,
            s64(r.downloaded_bytes), u8(r.download_status), r.download_url, r.download_error, u64(r.worst_request_id),
            r.rule, resultCodeSetToJson(r.allowed_results), u64(r.receive_data_timestamp), s64(r.hash_time),
            variantListToJson(r.signer_infos), variantMapToJson(r.engine_stat) },
        error, 4405, "Failed to insert new cached scan request");
}

// Names the request by its data id and carries no request id, unlike the insert. Cut to 8 bits, a
// verdict of 1001 would arrive as 233, which is why the width matters. It also leaves out what the
// insert alone sends, such as the hashes, the size and the rule.
bool ScanDbPrivate::updateCachedRequest(const ScanRequest &request, QString *error)
{
    const ScanRequest &r = request;
    // The verdicts go as 16 bits, as a result code does: 1001 and 1006 are overall verdicts.
    return runCacheCommand("cached_scan.updateCachedRequest",
        { r.data_id, u64(r.start_time), s64(r.duration), u16(r.verdict), u8(r.blocked),
            resultCodeSetToJson(r.blocked_reason), s64(r.scan_duration), r.action_ran, r.action_failed,
            r.extraction_details, r.vulnerability_details, r.sanitized_details, r.dlp_details, r.yara_details,
            r.metadata, r.user_data, u8(r.open), r.callback_url, u32(r.callback_status), u32(r.callback_retry),
            r.sanitized_callback_url, u32(r.sanitized_callback_status), u32(r.sanitized_callback_retry),
            r.parent_data_id, u64(r.total_extracted_num), u8(r.av_engine_count), r.download_progress,
            s64(r.downloaded_bytes), u8(r.download_status), r.download_url, r.download_error, u64(r.av_scan_time),
            u64(r.worst_request_id), variantListToJson(r.issues), r.cloud_details, u16(r.current_av_verdict),
            variantListToJson(r.signer_infos), variantMapToJson(r.engine_stat) },
        error, 4406, "Failed to update cached scan request");
}

// Names the request by request id, not by data id. download_status goes as a signed 16-bit value
// here but as 8 bits in the insert and the full update, so check the width before copying an
// argument from one list to another.
bool ScanDbPrivate::updateCacheOnFileDownloaded(const ScanRequest &request, QString *error)
{
    const ScanRequest &r = request;
    return runCacheCommand("cached_scan.updateCacheOnFileDownloaded",
        { u64(r.request_id), u64(r.size), r.md5, r.sha1, r.sha256, u16(r.verdict), s16(r.download_status),
            r.download_error, u64(r.upload_timestamp), s64(r.hash_time), u64(r.start_time) },
        error, 4407, "Failed to update cached scan request on file downloaded");
}

// The details go through as the caller's string, with no parsing or check, as they do in the two
// methods that follow.
bool ScanDbPrivate::updateFileTypeCachedRequest(const QString &dataId, const QString &filetypeDetails, QString *error)
{
    return runCacheCommand("cached_scan.updateFileTypeCachedRequest", { dataId, filetypeDetails }, error, 4408,
        "Failed to update filetype on cached scan request");
}

bool ScanDbPrivate::updateDSDetails(const QString &dataId, const QString &details, QString *error)
{
    return runCacheCommand("cached_scan.updateDSDetails", { dataId, details }, error, 4409,
        "Failed to update sanitization details on cached scan request");
}

bool ScanDbPrivate::updateDLPDetails(const QString &dataId, const QString &details, QString *error)
{
    return runCacheCommand("cached_scan.updateDLPDetails", { dataId, details }, error, 4410,
        "Failed to update dlp details on cached scan request");
}

// The count is one byte wide here, in the insert and in the full update, so 255 is the highest it
// can carry.
bool ScanDbPrivate::updateAVEngineCount(const QString &dataId, uchar count, QString *error)
{
    return runCacheCommand("cached_scan.updateAVEngineCount", { dataId, u8(count) }, error, 4411,
        "Failed to update av engine count on cached scan request");
}

// Takes the request id of the child, while the parent is given by its data id.
bool ScanDbPrivate::setCachedParentDataId(quint64 requestId, const QString &parentDataId, QString *error)
{
    return runCacheCommand("cached_scan.setCachedParentDataId", { u64(requestId), parentDataId }, error, 4412,
        "Failed to update cached parent data Id");
}

// The joined ids travel as a single string argument, so one command covers the whole batch:
// "a,b,c" is one call, not three. An empty string is not caught here and still runs the command.
bool ScanDbPrivate::removeCachedRequests(const QString &dataIds, QString *error)
{
    return runCacheCommand(
        "cached_scan.removeCachedRequest", { dataIds }, error, 4414, "Failed to remove cached scan requests");
}

bool ScanDbPrivate::setCachedLatestProcessedName(const QString &dataId, const QString &name, QString *error)
{
    return runCacheCommand("cached_scan.setCachedLatestProcessedName", { dataId, name }, error, 4415,
        "Failed to set cached latest process name");
}

// Sends the archive's id and no number, so the caller need not read the present count first.
// Nothing here recognises a repeated call for the same file.
bool ScanDbPrivate::increaseCachedExtractedNum(const QString &archiveDataId, QString *error)
{
    return runCacheCommand("cached_scan.increaseCachedExtractedNum", { archiveDataId }, error, 4416,
        "Failed to increase cached extracted number");
}

// The progress is passed on as given, with no range check.
bool ScanDbPrivate::updateDownloadProgress(const QString &dataId, int progress, QString *error)
{
    return runCacheCommand("cached_scan.updateDownloadProgress", { dataId, progress }, error, 4417,
        "Failed to update cached download progress");
}

// Returns nothing, so a caller learns of a failure only through `error`. That string is not
// cleared on success, so it has to be empty beforehand to tell the two apart.
void ScanDbPrivate::insertCachedResult(const ScanResult &result, QString *error)
{
    const ScanResult &r = result;
    runCacheCommand("cached_scan.insertResult",
        { u64(r.request_id), r.eng_id, r.engine_name, r.engine_parameters, r.engine_version, r.database_version,
            u64(r.def_time), u32(r.scan_time), u16(r.scan_result_i), r.threat_found, r.location, s64(r.wait_time) },
        error, 4418, "Failed to insert cached scan result");
}

// This method and the next three pass a null `error`: the reason for a failure reaches the log
// only, and the caller gets just false.
bool ScanDbPrivate::deleteEstimatedSize(quint64 requestId)
{
    return runCacheCommand(
        "cached_scan.deleteEstSize", { u64(requestId) }, nullptr, 4422, "Failed to delete estimated extraction size");
}

bool ScanDbPrivate::deleteCachedScanResults(quint64 requestId)
{
    return runCacheCommand("cached_scan.deleteCachedScanResults", { u64(requestId) }, nullptr, 4423,
        "Failed to delete cached scan results");
}

// Stores the estimate, while updateCurrentSize() sends the size extracted so far.
// getEstimatedSize() reads the two back together.
bool ScanDbPrivate::insertEstimatedSize(quint64 requestId, quint64 size)
{
    return runCacheCommand("cached_scan.insertEstSize", { u64(requestId), u64(size) }, nullptr, 4425,
        "Failed to insert estimated extraction size");
}

bool ScanDbPrivate::updateCurrentSize(quint64 requestId, quint64 size)
{
    return runCacheCommand(
        "cached_scan.updateCurrentSize", { u64(requestId), u64(size) }, nullptr, 4426, "Failed to update current size");
}

// The status goes as a plain int here, but as an unsigned 32-bit value in the insert and the full
// update.
bool ScanDbPrivate::updateCachedCallbackStatus(const QString &dataId, int status, QString *error)
{
    return runCacheCommand("cached_scan.updateCachedCallBackStatus", { dataId, status }, error, 4431,
        "Failed to update cached callback status");
}

bool ScanDbPrivate::updateCachedSanitizedCallbackStatus(const QString &dataId, int status, QString *error)
{
    return runCacheCommand("cached_scan.updateCachedSanitizedCallBackStatus", { dataId, status }, error, 4707,
        "Failed to update cached sanitized callback status");
}

// The plain callback's retry count has no method of its own: it reaches the cache only with
// insertCachedRequest() or updateCachedRequest().
bool ScanDbPrivate::updateCachedSanitizedCallbackRetry(const QString &dataId, int retry, QString *error)
{
    return runCacheCommand("cached_scan.updateCachedSanitizedCallBackRetry", { dataId, retry }, error, 4708,
        "Failed to update cached sanitized callback retry");
}

// The reads: only the size estimate and the results name an instance, the one given.

bool ScanDbPrivate::getCachedRequest(const QString &dataId, ScanRequest **request, QString *error)
{
    *request = nullptr;
    QVariant results;
    // Calls invokeLogged() directly because runCacheCommand() would add this instance's id, and
    // the request is looked up by data id alone.
    if (!invokeLogged(QStringLiteral("cached_scan.getCachedRequest"), { dataId }, &results, error, 4413,
            "Failed to get cached request"))
        return false;
    const QVariantList rows = results.toList();
    // Only the first row is used, and release() hands the record to the caller. A true answer with
    // a null request means not cached, while false means that the command failed.
    if (!rows.isEmpty())
        *request = scanrows::cachedRequest(rows.first().toList()).release();
    return true;
}

bool ScanDbPrivate::getCachedResults(
    const QString &dataId, QList<ScanResult> *results, qint16 instanceId, QString *error)
{
    QVariant answer;
    if (!invokeLogged(QStringLiteral("cached_scan.getResults"), { dataId, s16(instanceId) }, &answer, error, 4429,
            "Failed to get cached results"))
        return false;
    // Reached only after the command succeeded, so a failure leaves the list as it was. Two rows
    // added to a list of three make five.
    for (const QVariant &row : answer.toList())
        results->append(scanrows::cachedResult(row.toList()));
    return true;
}

// The answer is true with or without a row, so a caller must set both outputs beforehand to notice
// a missing one. A row of 5000 and 1200 gives an estimate of 5000 and a current size of 1200.
bool ScanDbPrivate::getEstimatedSize(quint64 requestId, qint16 instanceId, quint64 *estimatedSize, quint64 *currentSize)
{
    QVariant answer;
    if (!invokeLogged(QStringLiteral("cached_scan.getSizeEst"), { u64(requestId), s16(instanceId) }, &answer, nullptr,
            4424, "Failed to get estimated extraction size"))
        return false;
    const QVariantList row = scanrows::firstRow(answer);
    if (!row.isEmpty()) {
        *estimatedSize = row.value(0).toULongLong();
        *currentSize = row.value(1).toULongLong();
    }
    return true;
}

} // namespace vek::core
