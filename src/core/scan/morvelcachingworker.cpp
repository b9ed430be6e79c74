/*
 * Keeps scan requests as records in a shared cache, keyed by data id, and works on them through an
 * extension. The public writers build a map of fields and pass it through setFields(),
 * deleteFields() or write(), and from there to invokeSharedCache(), which wraps it with a module
 * name and command number and judges the reply by its "rc". Writers report a failure to the log
 * only, while the two getters return it as false. The calls run on the caller's thread; nothing is
 * queued here.
 */
#include "core/scan/morvelcachingworker.h"

#include "common/base/exception.h"
#include "common/base/extensionmanager.h"
#include "common/log/debugtext.h"
#include "common/log/log.h"
#include "core/scan/cachedrequestrecord.h"

namespace vek::core {

namespace {

constexpr const char *Category = "core.caching";

const QString &keyKey()
{
    static const QString key = QStringLiteral("key");
    return key;
}

// The record key a request names, for the log: data ids only, never field values.
QString loggedKey(const QVariantMap &input)
{
    const auto key = input.constFind(keyKey());
    // A command names one record under "key" or several under "keys"; the ids a and b are logged
    // as "a,b".
    if (key != input.constEnd())
        return key->toString();
    return input.value(QStringLiteral("keys")).toStringList().join(QLatin1Char(','));
}

} // namespace

MorvelCachingWorker::MorvelCachingWorker(Extension::ExtensionManager *extensions, quint16 instanceId)
    : m_extensions(extensions)
    , m_instanceId(instanceId)
{
}

MorvelCachingWorker::~MorvelCachingWorker() = default;

bool MorvelCachingWorker::invokeSharedCache(const QVariantMap &input, int mid, QVariant &results, QString &error) const
{
    const QVariantMap request { { QStringLiteral("module"), QStringLiteral("cshrd") }, { QStringLiteral("mid"), mid },
        { QStringLiteral("input"), input } };
    // Declared before the lambda, which captures it by reference and so dumps what the reply holds
    // when the lambda is called.
    QVariantMap reply;
    // Records carry callback URLs and user data: their values show at the dump level only.
    const auto dumpValues = [&] {
        VEK_LOG_DUMP(4924, Category, "Shared cache values", { "mid", QString::number(mid) },
            { "input", Log::debugText(request) }, { "output", Log::debugText(reply) });
    };
    // Starts as a failure, so an exception that skips the assignment below ends in false.
    qint64 rc = -1;
    try {
        // A missing extension host takes the same path as a call that throws.
        if (!m_extensions)
            throw Exception(QStringLiteral("No extension manager"));
        m_extensions->invoke(request, &reply);
        // The whole integer: a code below -32768 is still a failure.
        rc = reply.value(QStringLiteral("rc")).toLongLong();
        // Zero and above mean success; a reply with no "rc" entry reads as 0.
        if (rc < 0) {
            error = reply.value(QStringLiteral("error")).toString();
            VEK_LOG_WARNING(4925, Category, "invoke failed", { "mid", QString::number(mid) },
                { "key", loggedKey(input) }, { "rc", QString::number(rc) }, { "error", error });
            dumpValues();
        } else {
            // The caller's results are set on success only. Without an "output" entry they become
            // an invalid variant, which the getters read as empty.
            const QVariantMap output = reply.value(QStringLiteral("output")).toMap();
            results = output.value(QStringLiteral("results"));
        }
    } catch (const Exception &e) {
        // The reason goes into this entry only; error stays as the caller passed it.
        VEK_LOG_DEBUG(4926, Category, "Failed to invoke extension", { "reason", e.message() },
            { "mid", QString::number(mid) }, { "key", loggedKey(input) });
        dumpValues();
    }
    return rc >= 0;
}

// The common end of commands whose answer is not needed. The caller's own message id and text show
// in the log which operation failed.
void MorvelCachingWorker::write(int mid, const QVariantMap &input, quint64 msgid, const char *message) const
{
    QVariant results;
    QString error;
    if (!invokeSharedCache(input, mid, results, error))
        VEK_LOG_ERROR(msgid, Category, message, { "error", error });
}

// Sends just the fields given, so a caller can change one without reading the record first.
void MorvelCachingWorker::setFields(
    const QString &dataId, const QVariantMap &fields, quint64 msgid, const char *message) const
{
    write(SetFieldsMid, { { keyKey(), dataId }, { QStringLiteral("value"), fields } }, msgid, message);
}

// Removes single fields by name; whole records go through removeCached().
void MorvelCachingWorker::deleteFields(
    const QString &dataId, const QStringList &fields, quint64 msgid, const char *message) const
{
    write(DeleteFieldsMid, { { keyKey(), dataId }, { QStringLiteral("fields"), fields } }, msgid, message);
}

// No list of tracked requests is kept here: this does the same as insertUntrackedRequest().
void MorvelCachingWorker::trackAndInsertRequest(const ScanRequest &request)
{
    insertCachedRequest(request);
}

void MorvelCachingWorker::updateTrackedRequest(const ScanRequest &request)
{
    updateCachedRequest(request);
}

// Insert and update send the same command and differ only in the fields that cachedrecord chooses
// for them.
void MorvelCachingWorker::insertCachedRequest(const ScanRequest &request)
{
    setFields(request.data_id, cachedrecord::insertFields(request), 4927, "Failed to insert new cached scan request");
}

bool MorvelCachingWorker::getCachedRequest(const QString &dataId, ScanRequest *&request, QString &error)
{
    // Cleared first, so that every false return leaves a null pointer and not an old one.
    request = nullptr;
    QVariant results;
    if (!invokeSharedCache({ { keyKey(), dataId } }, ReadRecordMid, results, error)) {
        VEK_LOG_ERROR(4929, Category, "Failed to get cached request", { "error", error });
        return false;
    }
    const QVariantMap record = results.toMap();
    // An empty record counts as not found: false as for a failure, but with no log entry and error
    // untouched.
    if (record.isEmpty())
        return false;
    // The caller owns the new object and must delete it; no pointer to it is kept here.
    request = new ScanRequest(cachedrecord::requestFromRecord(record));
    return true;
}

// Only the data id selects the record; the first text and the instance number are unused.
bool MorvelCachingWorker::getCachedResults(
    const QString &, const QString &dataId, QList<ScanResult> &results, quint16, QString &error)
{
    QVariant value;
    const QVariantMap input { { keyKey(), dataId }, { QStringLiteral("fields"), QStringList { "scan_results" } } };
    if (!invokeSharedCache(input, ReadFieldsMid, value, error)) {
        VEK_LOG_ERROR(4930, Category, "Failed to get cached results", { "error", error });
        return false;
    }
    // The field holds the whole result list as one text, in the form updateCachedScanResults()
    // stores.
    const QList<ScanResult> read = cachedrecord::resultsFromText(value.toString());
    // Appends, so entries already in the caller's list stay. The return value looks at what was
    // read: a list of 2 with nothing read keeps its 2 entries and gives false.
    results.append(read);
    return !read.isEmpty();
}

void MorvelCachingWorker::insertUntrackedRequest(const ScanRequest &request)
{
    insertCachedRequest(request);
}

void MorvelCachingWorker::updateCachedRequest(const ScanRequest &request)
{
    setFields(request.data_id, cachedrecord::updateFields(request), 4933, "Failed to update cached scan request");
}

// One command serves the whole list, under "keys" instead of "key"; loggedKey() depends on that
// name.
void MorvelCachingWorker::removeCached(const QStringList &dataIds)
{
    write(RemoveMid, { { QStringLiteral("keys"), dataIds } }, 4934, "Failed to remove cached scan requests");
}

void MorvelCachingWorker::updateFiletypeCR(const QString &dataId, const QString &filetypeDetails)
{
    setFields(dataId, { { QStringLiteral("filetype_details"), filetypeDetails } }, 4937,
        "Failed to update filetype on cached scan request");
}

void MorvelCachingWorker::updateDSDetailsCR(const QString &dataId, const QString &details)
{
    setFields(dataId, { { QStringLiteral("sanitized_details"), details } }, 4938,
        "Failed to update sanitization details on cached scan request");
}

void MorvelCachingWorker::updateDLPDetailsCR(const QString &dataId, const QString &details)
{
    setFields(dataId, { { QStringLiteral("dlp_details"), details } }, 4942,
        "Failed to update dlp details on cached scan request");
}

// The full list goes into one field, so callers must pass all results and not just new ones. The
// count follows in a second command, sent even if the first failed; between the two a reader can
// see new results beside the old count.
void MorvelCachingWorker::updateCachedScanResults(
    const QString &dataId, const QList<ScanResult> &scanResults, uchar avEngineCount)
{
    setFields(dataId, { { QStringLiteral("scan_results"), cachedrecord::resultsText(scanResults) } }, 4943,
        "Failed to insert cached scan results");
    setFields(dataId, { { QStringLiteral("av_engine_count"), int(avEngineCount) } }, 4944,
        "Failed to update av engine count on cached scan request");
}

void MorvelCachingWorker::setCachedLatestProcessedName(const QString &dataId, const QString &name)
{
    setFields(dataId, { { QStringLiteral("latest_processed_name"), name } }, 4945,
        "Failed to set cached latest process name");
}

// One command asks for the addition. With a read and a write here instead, two callers that both
// read 4 would both store 5, and one extracted file would be missing from the count.
void MorvelCachingWorker::increaseCachedExtractedNum(const QString &archiveId)
{
    write(IncrementMid,
        { { keyKey(), archiveId }, { QStringLiteral("field"), QStringLiteral("extracted_num") },
            { QStringLiteral("increment"), qlonglong(1) } },
        4946, "Failed to increase cached extracted number");
}

void MorvelCachingWorker::updateCachedDownloadProgress(const QString &dataId, int progress)
{
    setFields(dataId, { { QStringLiteral("download_progress"), progress } }, 4947,
        "Failed to update cached download progress");
}

// The row id is unused because records are found by data id; the same holds for the other methods
// with an unnamed number.
void MorvelCachingWorker::updateCurrentExtractedSize(qulonglong, const QString &dataId, qulonglong currentExtractedSize)
{
    setFields(
        dataId, { { QStringLiteral("current_size"), currentExtractedSize } }, 4949, "Failed to update current size");
}

void MorvelCachingWorker::insertSizeEstmate(qulonglong, const QString &dataId, qulonglong size)
{
    setFields(
        dataId, { { QStringLiteral("estimate_size"), size } }, 4950, "Failed to insert estimated extraction size");
}

// Removes the estimate together with the running size written by updateCurrentExtractedSize(), so
// neither outlasts the other. The cached scan results stay.
void MorvelCachingWorker::deleteSizeEstmate(qulonglong, const QString &dataId)
{
    deleteFields(dataId, { QStringLiteral("estimate_size"), QStringLiteral("current_size") }, 4951,
        "Failed to delete estimated extraction size");
}

void MorvelCachingWorker::updateCachedCallbackStatus(const QString &dataId, int callbackStatus)
{
    setFields(dataId, { { QStringLiteral("callback_status"), callbackStatus } }, 4939,
        "Failed to update cached callback status");
}

// Has a field of its own, so the status of the sanitized callback does not overwrite that of the
// ordinary one.
void MorvelCachingWorker::updateCachedSanitizedCallbackStatus(const QString &dataId, int status)
{
    setFields(dataId, { { QStringLiteral("sanitized_callback_status"), status } }, 4940,
        "Failed to update cached sanitized callback status");
}

void MorvelCachingWorker::updateCachedSanitizedCallbackRetry(const QString &dataId, int retry)
{
    setFields(dataId, { { QStringLiteral("sanitized_callback_retry"), retry } }, 4941,
        "Failed to update cached sanitized callback retry");
}

// Uses a third set of fields, apart from those for insert and update.
void MorvelCachingWorker::updateCacheOnFileDownloaded(const ScanRequest &request)
{
    setFields(request.data_id, cachedrecord::fileDownloadedFields(request), 4936,
        "Failed to update cached scan request on file downloaded");
}

void MorvelCachingWorker::updateCachedParentDataId(const QString &dataId, qulonglong, const QString &parentDataId)
{
    setFields(
        dataId, { { QStringLiteral("parent_data_id"), parentDataId } }, 4948, "Failed to update cached parent data Id");
}

// Deletes the result text only; "av_engine_count" keeps its value.
void MorvelCachingWorker::deleteCachedScanResults(qulonglong, const QString &dataId)
{
    deleteFields(dataId, { QStringLiteral("scan_results") }, 4952, "Failed to delete cached scan results");
}

// The fields written here and the names deleted by removeCachedSanitizedFile() both come from
// cachedrecord and must match: a field added to the first alone would survive the removal.
void MorvelCachingWorker::addCachedSanitizedFile(const QString &dataId, const SanitizedFileInfo &file)
{
    setFields(dataId, cachedrecord::sanitizedFileFields(file), 4953, "Failed to add sanitized file to cache");
}

void MorvelCachingWorker::removeCachedSanitizedFile(const QString &dataId)
{
    deleteFields(dataId, cachedrecord::sanitizedFileFieldNames(), 4954, "Failed to delete cached scan results");
}

// Needs the same match with the names that removeCachedDlpFile() deletes.
void MorvelCachingWorker::addCachedDlpFile(const QString &dataId, const DlpFileInfo &file)
{
    setFields(dataId, cachedrecord::dlpFileFields(file), 4955, "Failed to add sanitized file to cache");
}

void MorvelCachingWorker::removeCachedDlpFile(const QString &dataId)
{
    deleteFields(dataId, cachedrecord::dlpFileFieldNames(), 4956, "Failed to delete cached scan results");
}

void MorvelCachingWorker::updateSanitizeClassification(const QString &dataId, int classification)
{
    setFields(dataId, { { QStringLiteral("_sanitize_classification"), classification } }, 5121,
        "Failed to update sanitize classification");
}

// Both ids travel in one command. With two, a reader in between could find the new request id
// beside the old data id.
void MorvelCachingWorker::updateWorstDataId(
    const QString &dataId, qulonglong worstRequestId, const QString &worstDataId)
{
    setFields(dataId,
        { { QStringLiteral("worst_request_id"), worstRequestId }, { QStringLiteral("worst_data_id"), worstDataId } },
        5122, "Failed to update worst data id");
}

} // namespace vek::core
