/*
 * Serves quarantine lookups from stored procedures and keeps the cloud-upload queue in memory. An
 * id enters the queue through mergeFailedUploads, is listed by pendingUploadIds, is flagged by
 * markUploading and is settled by finishUpload, which removes it or sets it waiting again. Ids
 * read from the database do not enter the queue by themselves; a caller has to merge them. The
 * queue and the cloud switch have separate mutexes, and no queue operation here consults the
 * switch.
 */
#include "core/scan/quarantinedbprivate.h"

#include "common/log/debugtext.h"
#include "common/log/log.h"

#include <QRegularExpression>

namespace vek::core {

namespace {

const char *const Category = "core.quarantine";

// Fills the record from the first row of "quarantine.getQuarantinedFileByFileId".
void fillFromRow(const QVariantList &row, QuarantinedFile *file)
{
    // Anchored as a whole: "$" alone would also accept a trailing line break.
    static const QRegularExpression sha256Pattern(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{64}")));
    // value() yields an invalid QVariant past the end of the row, so a short row gives empty
    // strings instead of an out-of-range access.
    const auto text = [&row](int column) { return row.value(column).toString(); };

    file->fileId = text(0);
    file->column1 = text(1);
    file->column2 = text(2);
    file->column3 = text(3);
    file->column4 = text(4);
    file->flag = row.value(5).toInt() != 0;
    file->number = row.value(7).toLongLong();
    file->sha256 = text(6);
    file->column8 = text(8);
    // Assigned even when the row is too short, in which case the struct's default of 0xFFFF
    // becomes 0. The cast keeps the low 16 bits: 65537 would become 1.
    file->column10 = static_cast<quint16>(row.value(10).toUInt());
    file->column9 = static_cast<quint16>(row.value(9).toUInt());
    // Skipping empty parts turns "7,,9" into two ids and an empty column into an empty list, not a
    // list holding one empty string.
    file->cloudRequestIds = text(11).split(QLatin1Char(','), Qt::SkipEmptyParts);
    // Each optional column is read only when the row has it: an older row ends earlier.
    if (row.size() > 12)
        file->column12 = row.at(12).toString();
    if (row.size() > 13)
        file->column13 = static_cast<quint16>(row.at(13).toUInt());
    // Needs file->sha256 set above. Upper-case digits do not match, nor does any length other than
    // 64.
    file->hasSha256Id = sha256Pattern.match(file->sha256).hasMatch();
}

} // namespace

QuarantineDbPrivate::QuarantineDbPrivate(const Clock *clock)
    : StorageDbPrivate(QStringLiteral("quarantine"), QuarantineSchemaVersion, clock)
{
}

QuarantineDbPrivate::~QuarantineDbPrivate() = default;

void QuarantineDbPrivate::getNotAnalyzedFileIds(QStringList &ids)
{
    QVariant results;
    QString error;
    // Signed 16 bits, as every other schema receives the instance id.
    const QVariantList arguments { QVariant::fromValue(static_cast<qint16>(instanceId())) };
    // A failure is logged but does not end the method; an unset result converts to an empty list,
    // and then nothing is appended.
    if (!invoke(QStringLiteral("quarantine.getNotAnalyzedFileIds"), arguments, &results, &error))
        VEK_LOG_WARNING(4325, Category, "Could not get file ids that are not submitted to cloud", { "reason", error });
    const QVariantList rows = results.toList();
    VEK_LOG_INFO(4326, Category, "Get not analyze file ids from SQL", { "results", Log::debugText(rows) });
    for (const QVariant &row : rows)
        ids.append(row.toList().value(0).toString());
}

// A failed query and an unknown file both return false; only the log tells them apart.
bool QuarantineDbPrivate::getQuarantinedFileByFileId(const QString &fileId, QuarantinedFile *file, bool anyInstance)
{
    // Instance 0 asks for any instance. The cast wraps large numbers: 40000 is sent as -25536.
    const qint16 instance = anyInstance ? 0 : static_cast<qint16>(instanceId());
    QVariant results;
    QString error;
    if (!invoke(QStringLiteral("quarantine.getQuarantinedFileByFileId"),
            QVariantList { QVariant::fromValue(instance), fileId }, &results, &error)) {
        VEK_LOG_ERROR(
            1144, Category, "Error checking if file with id is present", { "fileId", fileId }, { "error", error });
        return false;
    }
    const QVariantList rows = results.toList();
    if (rows.isEmpty()) {
        VEK_LOG_DEBUG(1145, Category, "No file found with given id", { "fileId", fileId },
            { "result", Log::debugText(false) },
            { "quarantinedFile", Log::debugText(static_cast<const void *>(file)) });
        return false;
    }
    // A null file makes this a plain existence check.
    if (file) {
        fillFromRow(rows.first().toList(), file);
        // Further rows contribute nothing but their request id in column 11; the other fields keep
        // the values of the first row. With "a,b" in the first row and "c" in the second, the list
        // ends as a, b, c.
        for (qsizetype i = 1; i < rows.size(); ++i) {
            const QString requestId = rows.at(i).toList().value(11).toString();
            if (!requestId.isEmpty())
                file->cloudRequestIds.append(requestId);
        }
    }
    return true;
}

// The lock spans the whole map, so other threads see the queue before or after the merge, never
// halfway.
void QuarantineDbPrivate::mergeFailedUploads(const QVariantMap &failures)
{
    const QMutexLocker locker(&m_uploadCacheMutex);
    for (auto failure = failures.cbegin(); failure != failures.cend(); ++failure) {
        const int count = failure.value().toInt();
        const auto cached = m_uploadCache.find(failure.key());
        if (cached == m_uploadCache.end()) {
            // Kept whatever its count: the next failed upload gives it up.
            m_uploadCache.insert(failure.key(), { count, false });
            continue;
        }
        // Counts add up: 1 cached and 2 merged make 3, which drops the file even while its upload
        // is running. The finishUpload that follows then finds no entry and logs an error.
        cached->failedUploads += count;
        if (cached->failedUploads >= MaxFailedUploads)
            m_uploadCache.erase(cached);
    }
}

// Listing reserves nothing: an id is returned again on each call until markUploading flags it.
void QuarantineDbPrivate::pendingUploadIds(QStringList &ids) const
{
    const QMutexLocker locker(&m_uploadCacheMutex);
    for (auto entry = m_uploadCache.cbegin(); entry != m_uploadCache.cend(); ++entry) {
        if (!entry->uploading)
            ids.append(entry.key());
    }
}

void QuarantineDbPrivate::markUploading(const QString &fileId)
{
    const QMutexLocker locker(&m_uploadCacheMutex);
    const auto cached = m_uploadCache.find(fileId);
    if (cached == m_uploadCache.end()) {
        VEK_LOG_ERROR(4324, Category, "Not found file id in cache quarantine", { "fileId", fileId },
            { "cache", Log::debugText(m_uploadCache.keys()) });
        return;
    }
    cached->uploading = true;
}

void QuarantineDbPrivate::finishUpload(const QString &fileId, const QString &state)
{
    const QMutexLocker locker(&m_uploadCacheMutex);
    const auto cached = m_uploadCache.find(fileId);
    if (cached == m_uploadCache.end()) {
        VEK_LOG_ERROR(4320, Category, "Not found file id in cache quarantine", { "fileId", fileId });
        return;
    }
    if (state == QLatin1String("FINISHED")) {
        VEK_LOG_DEBUG(4321, Category, "Remove file id from cache quarantine", { "fileId", fileId });
        m_uploadCache.erase(cached);
        return;
    }
    // The count rises before the comparison, so from 0 the first and second failures put the file
    // back in the waiting state and the third drops it. An entry merged in with 5 goes to 6 and is
    // dropped at once.
    if (++cached->failedUploads < MaxFailedUploads) {
        cached->uploading = false;
        VEK_LOG_DEBUG(4323, Category, "Mark quarantine file as not analyzing", { "fileId", fileId });
        return;
    }
    VEK_LOG_DEBUG(4322, Category,
        "Remove file id from cache quarantine since total failed uploading is exceeded maximum", { "fileId", fileId });
    m_uploadCache.erase(cached);
}

// Files being uploaded are forgotten too; their later finishUpload logs an unknown id and changes
// nothing.
void QuarantineDbPrivate::clearUploadCache()
{
    const QMutexLocker locker(&m_uploadCacheMutex);
    m_uploadCache.clear();
}

QMap<QString, QuarantineUploadState> QuarantineDbPrivate::uploadCache() const
{
    const QMutexLocker locker(&m_uploadCacheMutex);
    // The copy is made while the lock is held, and later changes to the queue do not show in it.
    return m_uploadCache;
}

void QuarantineDbPrivate::setCloudUploadEnabled(bool enabled)
{
    const QMutexLocker locker(&m_cloudUploadMutex);
    m_cloudUploadEnabled = enabled;
}

bool QuarantineDbPrivate::isCloudUploadEnabled() const
{
    const QMutexLocker locker(&m_cloudUploadMutex);
    return m_cloudUploadEnabled;
}

} // namespace vek::core
