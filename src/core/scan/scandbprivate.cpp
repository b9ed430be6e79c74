/*
 * Reads scan requests from the "scan" schema and checks schema versions at start-up. A lookup by
 * data id takes two steps: one command turns the id into a request id, a source and an instance
 * id, and getRequest() then lets the source choose the commands and the row layout from a fixed
 * table. The lookups share invokeLogged(), so a failed command is logged in one place and the
 * method above it only has to give up. Instance state is cleared before the clean-up timer starts,
 * and the timer is stopped before the object goes.
 */
#include "core/scan/scandbprivate.h"

#include "common/base/exception.h"
#include "common/log/log.h"
#include "core/scan/scanmetatypes.h"
#include "core/scan/scanrowconversion.h"

namespace vek::core {

namespace {

const char *const Category = "core.db";

struct SourceRow
{
    const char *source;
    const char *requestCommand;
    const char *parentCommand; // null: the source has no parent to look up
    // Read with batchRequest(), which needs neither a parent nor a child count.
    bool batch;
};

// "batched" and "extracted" read the same file row and differ only in where the parent's data id
// comes from. A new source needs a row here, or getRequest() answers null for it.
const SourceRow Sources[] = {
    { "batch", "scan.getBatch", nullptr, true },
    { "batched", "scan.getFile", "scan.getBatchParentDataId", false },
    { "extracted", "scan.getFile", "scan.getArchiveParentDataId", false },
    { "rest", "scan.getFile", nullptr, false },
};

const SourceRow *sourceRow(const QString &source)
{
    for (const SourceRow &row : Sources) {
        if (source == QLatin1String(row.source))
            return &row;
    }
    return nullptr;
}

} // namespace

ScanDbPrivate::ScanDbPrivate(const Clock *clock)
    : CoreDbPrivate(QStringLiteral("scan"), ScanSchemaVersion, clock)
{
    registerScanMetaTypes();
}

ScanDbPrivate::~ScanDbPrivate()
{
    // A step running on the application thread calls cleanupBefore() until this returns.
    stopCleanup();
}

void ScanDbPrivate::initWithRegistry(ServiceRegistry *registry)
{
    CoreDbPrivate::initWithRegistry(registry);
    subscribe(QStringLiteral("on_connection_failed_permanently"));
}

bool ScanDbPrivate::start()
{
    // The outcome is not looked at: a failed clear is logged, and the start goes on with the
    // base's answer.
    clearInstanceState();
    return CoreDbPrivate::start();
}

void ScanDbPrivate::checkCachedScanSchema()
{
    checkSchema(QStringLiteral("cached_scan"), CachedScanSchemaVersion);
}

void ScanDbPrivate::checkWebhookSchema()
{
    checkSchema(QStringLiteral("webhook"), WebhookSchemaVersion);
}

// A negative stored version means absent, while 0 is a real version. With 8 expected, a stored -1
// writes 8, and a stored 7 throws; "webhook" expects 0, so a stored 0 passes.
void ScanDbPrivate::checkSchema(const QString &schema, int expectedVersion)
{
    const int stored = schemaVersion(schema);
    if (stored < 0) {
        // The cast limits expected versions to 0 to 255.
        setSchemaVersion(static_cast<quint8>(expectedVersion), schema);
        return;
    }
    if (stored != expectedVersion)
        throw Exception(QStringLiteral("Schema version doesn't match expected version, expected = %1, actually = %2")
                            .arg(expectedVersion)
                            .arg(stored));
}

void ScanDbPrivate::onExtensionEvent(const QVariantMap *event)
{
    if (event->value(QStringLiteral("event")).toString() == QLatin1String("on_connection_failed_permanently"))
        emit connectionFailedPermanently_signal();
}

// Only a failure of the first command fills `error`. When no row comes back, or getRequest() gives
// null, the answer is false with `error` untouched.
bool ScanDbPrivate::getRequestByDataId(const QString &dataId, ScanRequest **request, QString *error)
{
    *request = nullptr;
    QVariant results;
    if (!invokeLogged(QStringLiteral("scan.getRequestIdByDataId"), { dataId }, &results, error, 4237,
            "Failed to get request by dataid"))
        return false;
    const QVariantList rows = results.toList();
    if (rows.isEmpty()) {
        VEK_LOG_DEBUG(4445, Category, "No scan result from database");
        return false;
    }
    const QVariantList row = rows.first().toList();
    if (row.isEmpty()) {
        VEK_LOG_WARNING(4446, Category, "No result from row");
        return false;
    }
    // A row cut short gives an empty source through value(), which no table row matches, so the
    // lookup ends in null.
    std::unique_ptr<ScanRequest> found
        = getRequest(row.value(0).toULongLong(), row.value(1).toString(), static_cast<qint16>(row.value(2).toUInt()));
    if (!found) {
        VEK_LOG_WARNING(4447, Category, "Failed to parse scan result from database");
        return false;
    }
    *request = found.release();
    return true;
}

std::unique_ptr<ScanRequest> ScanDbPrivate::getRequest(quint64 requestId, const QString &source, qint16 instanceId)
{
    const SourceRow *layout = sourceRow(source);
    if (!layout)
        return nullptr;

    const QVariantList arguments { QVariant::fromValue<qulonglong>(requestId), QVariant::fromValue<short>(instanceId) };
    QVariant results;
    if (!invokeLogged(
            QLatin1String(layout->requestCommand), arguments, &results, nullptr, 4451, "Failed to get scan request"))
        return nullptr;
    const QVariantList rows = results.toList();
    if (rows.isEmpty())
        return nullptr;
    const QVariantList row = rows.first().toList();
    if (layout->batch)
        return scanrows::batchRequest(row);

    QString parentDataId;
    if (layout->parentCommand) {
        QVariant parentResults;
        if (!invokeLogged(QLatin1String(layout->parentCommand), arguments, &parentResults, nullptr, 4452,
                "Failed to get parent request data id"))
            return nullptr;
        const QVariantList parentRow = scanrows::firstRow(parentResults);
        // A file whose source calls for a parent counts as not found without one.
        if (parentRow.isEmpty())
            return nullptr;
        parentDataId = parentRow.first().toString();
    }

    std::unique_ptr<ScanRequest> request = scanrows::fileRequest(row, parentDataId);
    // -1 stands for a count not yet known. If the update fails as well, the field stays -1 and the
    // request is still returned.
    if (request->extracted_num == -1)
        request->extracted_num = updateNumberOfDirectChildren(requestId);
    return request;
}

bool ScanDbPrivate::invokeLogged(const QString &command, const QVariantList &arguments, QVariant *results,
    QString *error, quint64 msgid, const char *message)
{
    // Kept locally so that the log has the reason even when the caller passes a null `error`.
    QString failure;
    if (invoke(command, arguments, results, &failure))
        return true;
    VEK_LOG_ERROR(msgid, Category, message, { "error", failure });
    if (error)
        *error = failure;
    return false;
}

int ScanDbPrivate::updateNumberOfDirectChildren(quint64 requestId)
{
    QVariant results;
    if (!invokeLogged(QStringLiteral("scan.updateNumberOfDirectChildren"),
            { QVariant::fromValue<qulonglong>(requestId) }, &results, nullptr, 4450,
            "Failed to update number of direct children"))
        return -1;
    const QVariantList row = scanrows::firstRow(results);
    return row.isEmpty() ? -1 : row.first().toInt();
}

} // namespace vek::core
