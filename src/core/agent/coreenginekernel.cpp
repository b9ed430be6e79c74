/*
 * Turns typed calls into numbered requests to one module through modulecall, with arguments and
 * replies packed into QVariantMaps. setup() has to come first: it stores the host that the member
 * operations read back through extensionManager(), then books the log event. From then on the
 * module's log records reach onModuleLog, which filters them and passes them to the core's logger.
 * The static invoke and book take the host as an argument instead.
 */
#include "core/agent/coreenginekernel.h"

#include "common/log/log.h"
#include "core/agent/modulecall.h"

namespace vek::core {

namespace {

const QString Module = QStringLiteral("ekm");

constexpr quint16 ScanPreferencesMid = 1208;
constexpr quint16 TargetVersionMid = 1210;
constexpr quint16 EngineStatusEvent = 1221;
constexpr quint16 EngineFailureEvent = 1222;
constexpr quint16 ModuleLogEvent = 2301;

} // namespace

CoreEngineKernel::CoreEngineKernel(const QVariantMap &configuration)
    : ModuleClient(configuration)
{
}

CoreEngineKernel::~CoreEngineKernel() = default;

bool CoreEngineKernel::invoke(
    Extension::ExtensionManager *host, quint16 mid, const QVariantMap &input, QVariantMap *output, QString *error)
{
    return modulecall::invoke(host, Module, mid, input, output, error);
}

bool CoreEngineKernel::book(Extension::ExtensionManager *host, kvs_notify_t callback, void *context, quint16 event,
    const QVariantMap &input, QString *error)
{
    // Built once, on the first booking, and shared by later calls; C++ makes this initialisation
    // thread-safe.
    static const modulecall::BookRule rule { Module, QStringLiteral("event"), -1, true };
    return modulecall::book(host, rule, callback, context, event, input, error);
}

void CoreEngineKernel::setup(Extension::ExtensionManager *host)
{
    // Must precede setupLogCallback(), which books through the stored host.
    setExtensionManager(host);
    setupLogCallback();
}

void CoreEngineKernel::setupLogCallback()
{
    QString error;
    // The context is null because onModuleLog is static and ignores it.
    if (book(extensionManager(), &CoreEngineKernel::onModuleLog, nullptr, ModuleLogEvent, QVariantMap(), &error))
        return;
    // The failure ends here as a warning, since setup() returns nothing to its caller.
    VEK_LOG_WARNING(4726, QStringLiteral("core.config"), "Failed to setup module log callback", { "error", error },
        { "event", QString::number(ModuleLogEvent) });
}

void CoreEngineKernel::onModuleLog(const QVariantMap *record, void *)
{
    const int rc = record->value(QStringLiteral("rc"), 0).toInt();
    // A missing rc counts as 0, so records with 0 or 2 go on while -1 and 1 are dropped.
    if (rc < 0 || rc == 1)
        return;
    const QVariant logInfo = record->value(QStringLiteral("log_info"));
    if (logInfo.typeId() != QMetaType::QVariantMap)
        return;
    const QVariantMap info = logInfo.toMap();
    const qint32 level = info.value(QStringLiteral("log_level")).toInt();
    const quint64 id = info.value(QStringLiteral("log_id")).toULongLong();

    Log::Logger *logger = Log::Logger::instance();
    // Asked before the parameters are converted, so that a rejected record costs no string
    // building.
    if (!logger->admits(id, level))
        return;
    const QVariantMap parameters = info.value(QStringLiteral("log_parameters")).toMap();
    Log::LogParams fields;
    fields.reserve(parameters.size());
    // QVariantMap iterates in key order, so the fields are logged sorted by name, not in the order
    // the module added them.
    for (auto it = parameters.cbegin(); it != parameters.cend(); ++it)
        fields.append({ it.key(), it.value().toString() });
    logger->log(level, id, info.value(QStringLiteral("log_module")).toString(),
        info.value(QStringLiteral("log_message")).toString(), std::move(fields));
}

bool CoreEngineKernel::handleScanPreferences(const QString &engineId, const QString &prefIn,
    const QString &prefSchemaVersion, quint64 timeout, QVariantMap *output, QString *error)
{
    // The version becomes a double, so "2.10" is sent as 2.1, the same as "2.1", and "1.2.3" is
    // sent as 0.
    const QVariantMap input {
        { QStringLiteral("engine_id"), engineId },
        { QStringLiteral("timeout"), QVariant::fromValue<quint64>(timeout) },
        { QStringLiteral("pref_in"), prefIn },
        // toDouble answers 0 for a text that is not a number.
        { QStringLiteral("pref_schema_version"), prefSchemaVersion.toDouble() },
    };
    return invoke(extensionManager(), ScanPreferencesMid, input, output, error);
}

bool CoreEngineKernel::setEngineTargetVersion(const QString &engineId, const QString &targetVersion, QString *error)
{
    // Only receives the reply; callers get the result and the error text.
    QVariantMap output;
    return invoke(extensionManager(), TargetVersionMid,
        { { QStringLiteral("engine_id"), engineId }, { QStringLiteral("target_version"), targetVersion } }, &output,
        error);
}

bool CoreEngineKernel::bookEvent1221(kvs_notify_t callback, void *context, QString *error)
{
    return book(extensionManager(), callback, context, EngineStatusEvent, QVariantMap(), error);
}

bool CoreEngineKernel::bookEvent1222(kvs_notify_t callback, void *context, QString *error)
{
    return book(extensionManager(), callback, context, EngineFailureEvent, QVariantMap(), error);
}

} // namespace vek::core
