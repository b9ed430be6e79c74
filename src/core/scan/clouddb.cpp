/*
 * Reads and resets cloud request rows by calling named database functions through the base's
 * invoke(), with an instance id as the first argument. init() runs the base's start first because
 * the clean-up after it already makes such a call.
 */
#include "core/scan/clouddb.h"

#include "common/log/log.h"

namespace vek::core {

namespace {
const char *const Category = "core.cloud";

// The id is sent as a signed 16-bit value, so one above 32767 turns negative: 40000 goes out as
// -25536.
QVariant instanceArgument(quint16 instanceId)
{
    return QVariant::fromValue<short>(static_cast<short>(instanceId));
}
} // namespace

CloudDb::CloudDb()
    : DbPrivate(QStringLiteral("cloud"), CloudSchemaVersion)
{
}

CloudDb::~CloudDb() = default;

void CloudDb::init(Extension::ExtensionManager *extensionManager)
{
    DbPrivate::init(extensionManager);
    cleanUpInProgressFiles();
}

void CloudDb::cleanUpInProgressFiles()
{
    QVariant results;
    QString error;
    if (!invoke(QStringLiteral("cloud.cleanUpInProgressFiles"),
            QVariantList { instanceArgument(instanceId()), cloudstate::NotAnalyzed }, &results, &error))
        VEK_LOG_WARNING(4066, Category, "Failed to cleanup in progress files", { "reason", error });
}

bool CloudDb::getRequest(const QString &dataId, CloudRequest *request, quint16 instanceId)
{
    const quint16 instance = instanceId == 0 ? this->instanceId() : instanceId;
    QVariant results;
    QString error;
    if (!invoke(QStringLiteral("cloud.getRequest"), QVariantList { instanceArgument(instance), dataId }, &results,
            &error)) {
        VEK_LOG_WARNING(3350, Category, "Error querying cloud request", { "dataId", dataId }, { "reason", error });
        return false;
    }
    // The answer is a list of rows, each a list of columns. No row is an ordinary miss: false, no
    // log entry, the record untouched.
    const QVariantList rows = results.toList();
    if (rows.isEmpty())
        return false;
    const QVariantList row = rows.first().toList();
    // value() tolerates a short row: missing columns become empty texts or 0.
    const auto text = [&row](int column) { return row.value(column).toString(); };
    request->column0 = text(0);
    request->column1 = text(1);
    request->column2 = text(2);
    request->state = text(3);
    request->column4 = row.value(4).toLongLong();
    request->column5 = text(5);
    request->column6 = text(6);
    request->column7 = text(7);
    return true;
}

} // namespace vek::core
