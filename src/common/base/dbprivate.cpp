#include "common/base/dbprivate.h"

#include "common/base/exception.h"
#include "common/base/extensionmanager.h"
#include "common/base/sanitizerannotations.h"
#include "common/log/debugtext.h"
#include "common/log/log.h"

#include <QCoreApplication>
#include <QMutexLocker>
#include <QThread>
#include <QTimer>

namespace vek::sql {

namespace {

const char *const Category = "common.db";
constexpr int InvokeMid = 1010;
constexpr int BookMid = 1011;

const QString &moduleKey()
{
    static const QString key = QStringLiteral("module");
    return key;
}

const QString &dbpgName()
{
    static const QString name = QStringLiteral("dbpg");
    return name;
}

const QString &inputKey()
{
    static const QString key = QStringLiteral("input");
    return key;
}

const QString &argumentsKey()
{
    static const QString key = QStringLiteral("arguments");
    return key;
}

struct ErrorNameRow
{
    int rc;
    const char *name;
};

const ErrorNameRow ErrorNames[] = {
    { -307, "UNIQUE" },
};

// Count and types of the arguments, never their values: they carry credentials and tokens.
QString argumentShape(const QVariant &arguments)
{
    if (!arguments.isValid())
        return QStringLiteral("0");
    if (arguments.metaType().id() != QMetaType::QVariantList)
        return QStringLiteral("1 (%1)").arg(QLatin1String(arguments.typeName()));
    const QVariantList list = arguments.toList();
    QStringList types;
    types.reserve(list.size());
    for (const QVariant &value : list)
        types.append(value.isValid() ? QLatin1String(value.typeName()) : QLatin1String("invalid"));
    return QStringLiteral("%1 (%2)").arg(list.size()).arg(types.join(QLatin1String(", ")));
}

QString requestShape(const QVariantMap &request)
{
    const QVariantMap input = request.value(inputKey()).toMap();
    return QStringLiteral("module: %1, mid: %2, command: %3, arguments: %4, low_priority: %5")
        .arg(request.value(moduleKey()).toString(), request.value(QStringLiteral("mid")).toString(),
            input.value(QStringLiteral("command")).toString(), argumentShape(input.value(argumentsKey())),
            input.value(QStringLiteral("low_priority")).toBool() ? QStringLiteral("true") : QStringLiteral("false"));
}

QString replyShape(const QVariantMap &reply)
{
    if (reply.isEmpty())
        return QStringLiteral("empty");
    return QStringLiteral("rc: %1, error: %2")
        .arg(reply.value(QStringLiteral("rc")).toString(), reply.value(QStringLiteral("error")).toString());
}

// The request or the reply with the arguments it holds in `part` ("input", or the "output" of a module that
// echoes them) passed through the facade's mask.
QVariantMap maskedArguments(QVariantMap map, const QString &part, const QString &command, DbPrivate::ArgumentMask mask)
{
    const auto partIt = map.find(part);
    if (!mask || partIt == map.end())
        return map;
    QVariantMap inner = partIt->toMap();
    const auto argumentsIt = inner.find(argumentsKey());
    if (argumentsIt == inner.end())
        return map;
    *argumentsIt = mask(command, *argumentsIt);
    *partIt = inner;
    return map;
}

// The full request and reply, for the dump level only.
void logValues(
    const QString &command, const QVariantMap &request, const QVariantMap &reply, DbPrivate::ArgumentMask mask)
{
    VEK_LOG_DUMP(4120, Category, "Named command values", { "command", command },
        { "input", Log::debugText(maskedArguments(request, QStringLiteral("input"), command, mask)) },
        { "output", Log::debugText(maskedArguments(reply, QStringLiteral("output"), command, mask)) });
}

// A reply holds a handful of keys: comparing each for equality (lengths first) costs less than the ordered
// comparisons of a lookup.
const QVariant *replyEntry(const QVariantMap &reply, const QString &key)
{
    for (auto it = reply.cbegin(); it != reply.cend(); ++it) {
        if (it.key() == key)
            return &it.value();
    }
    return nullptr;
}

// The "results" of the reply's "output", moved out: the reply is the caller's alone.
QVariant takeRows(QVariantMap &reply)
{
    static const QString outputKey = QStringLiteral("output");
    static const QString resultsKey = QStringLiteral("results");
    if (!replyEntry(reply, outputKey))
        return QVariant();
    QVariant &output = *reply.find(outputKey);
    if (output.metaType() != QMetaType::fromType<QVariantMap>())
        return output.toMap().value(resultsKey);
    auto &outputMap = *static_cast<QVariantMap *>(output.data());
    const auto rows = outputMap.find(resultsKey);
    return rows == outputMap.end() ? QVariant() : std::move(*rows);
}

// The request map of a named command, built once per thread and refilled for each command: building the two
// maps anew cost as much as the module's own answer to a short command. A map that someone else still shares
// (a module kept a copy) is never written to but built afresh, and a command run while this thread's map is in
// use (from within a module's call) gets a map of its own. The arguments are let go when the command ends.
class CommandRequest
{
public:
    CommandRequest(const QString &command, QVariant &&arguments, bool lowPriority)
    {
        Slot &slot = threadSlot();
        if (slot.busy) {
            m_own.build();
            m_slot = &m_own;
        } else {
            if (!slot.input)
                slot.build();
            slot.busy = true;
            m_slot = &slot;
        }
        m_slot->command->setValue(command);
        m_slot->lowPriority->setValue(lowPriority);
        *m_slot->arguments = std::move(arguments);
    }

    ~CommandRequest()
    {
        if (m_slot == &m_own)
            return;
        if (m_slot->isExclusive())
            m_slot->arguments->clear();
        else
            m_slot->build();
        m_slot->busy = false;
    }

    const QVariantMap &map() const { return m_slot->request; }
    const QVariant &arguments() const { return *m_slot->arguments; }

private:
    Q_DISABLE_COPY(CommandRequest)

    struct Slot
    {
        QVariantMap request;
        // The values inside `request`; a map in a variant sits in the variant's own storage, so they stay
        // where they are while neither map is copied.
        const QVariantMap *input = nullptr;
        QVariant *arguments = nullptr;
        QVariant *command = nullptr;
        QVariant *lowPriority = nullptr;
        bool busy = false;

        void build()
        {
            static const QString commandKey = QStringLiteral("command");
            static const QString lowPriorityKey = QStringLiteral("low_priority");
            static const QString midKey = QStringLiteral("mid");
            request = QVariantMap { { inputKey(),
                                        QVariantMap { { argumentsKey(), QVariant() }, { commandKey, QString() },
                                            { lowPriorityKey, false } } },
                { midKey, InvokeMid }, { moduleKey(), dbpgName() } };
            auto *inputMap = static_cast<QVariantMap *>(request.find(inputKey())->data());
            input = inputMap;
            arguments = &*inputMap->find(argumentsKey());
            command = &*inputMap->find(commandKey);
            lowPriority = &*inputMap->find(lowPriorityKey);
        }

        // Checked without touching either map, since a write to a shared one would copy it.
        bool isExclusive() const { return input && request.isDetached() && input->isDetached(); }
    };

    static Slot &threadSlot()
    {
        thread_local Slot slot;
        return slot;
    }

    Slot m_own;
    Slot *m_slot = nullptr;
};

} // namespace

// Lives as long as the timer's connection; a tick reaches the facade only while the facade exists.
struct DbPrivate::CleanupTicker
{
    explicit CleanupTicker(DbPrivate *facade)
        : owner(facade)
    {
    }

    void tick()
    {
        QMutexLocker locker(&mutex);
        if (owner)
            owner->onCleanupTimeout();
    }

    QMutex mutex; // held while a tick runs, so that the facade is not destroyed under it
    DbPrivate *owner;
    QTimer *timer = nullptr; // lives on the application object's thread
};

DbPrivate::DbPrivate(const QString &schemaName, int expectedVersion, const Clock *clock)
    : m_schemaName(schemaName)
    , m_expectedVersion(expectedVersion)
    , m_clock(clock ? clock : Clock::system())
{
}

DbPrivate::~DbPrivate()
{
    stopCleanup();
}

void DbPrivate::init(Extension::ExtensionManager *extensionManager)
{
    m_extensionManager = extensionManager;
    m_dbpg = extensionManager ? extensionManager->handle(dbpgName()) : Extension::ExtensionManager::Handle();
    const QVariant result = extensionManager ? extensionManager->setupResult(dbpgName()) : QVariant();
    if (!result.isValid())
        throw Exception(QStringLiteral("Invalid config result"));
    m_instanceId = static_cast<quint16>(result.toMap().value(QStringLiteral("instance_id")).toUInt());

    const int stored = schemaVersion(m_schemaName);
    if (stored < 0) {
        setSchemaVersion(static_cast<quint8>(m_expectedVersion));
        return;
    }
    if (stored != m_expectedVersion)
        throw Exception(
            QStringLiteral("Schema version doesn't match expected version, expected = %1, actually = %2. Schema = %3")
                .arg(m_expectedVersion)
                .arg(stored)
                .arg(m_schemaName));
}

bool DbPrivate::invoke(
    const QString &command, QVariant arguments, QVariant *results, QString *error, int *rc, bool lowPriority)
{
    static const QString rcKey = QStringLiteral("rc");

    const CommandRequest commandRequest(command, std::move(arguments), lowPriority);
    const QVariantMap &request = commandRequest.map();

    int code = -1;
    QVariantMap reply;
    try {
        if (!m_extensionManager)
            throw Exception(QStringLiteral("No extension manager"));
        m_dbpg.invoke(request, &reply);
        const QVariant *replyRc = replyEntry(reply, rcKey);
        code = static_cast<qint16>(replyRc ? replyRc->toInt() : 0);
        if (code < 0) {
            const QString text = reply.value(QStringLiteral("error")).toString();
            if (error)
                *error = text;
            VEK_LOG_INFO(4110, Category, "invoke failed", { "command", command },
                { "arguments", argumentShape(commandRequest.arguments()) }, { "rc", QString::number(code) },
                { "error", text });
            logValues(command, request, reply, m_argumentMask);
        } else if (results) {
            *results = takeRows(reply);
        }
    } catch (const Exception &e) {
        code = -1;
        VEK_LOG_DEBUG(4111, Category, "Failed to invoke extension", { "reason", e.message() },
            { "input", requestShape(request) }, { "output", replyShape(reply) });
        logValues(command, request, reply, m_argumentMask);
    }
    if (rc)
        *rc = code;
    return code >= 0;
}

bool DbPrivate::subscribe(const QString &event)
{
    QVariantMap request;
    request.insert(moduleKey(), dbpgName());
    request.insert(QStringLiteral("mid"), BookMid);
    request.insert(QStringLiteral("input"), QVariantMap { { QStringLiteral("event"), event } });
    QVariantMap reply;
    try {
        if (!m_extensionManager)
            throw Exception(QStringLiteral("No extension manager"));
        m_extensionManager->book(request, &DbPrivate::deliverNotification, this, &reply);
    } catch (const Exception &e) {
        VEK_LOG_INFO(4453, Category, "Failed to set notifier to extension", { "reason", e.message() },
            { "input", Log::debugText(request) }, { "output", Log::debugText(reply) });
        return false;
    }
    return true;
}

void DbPrivate::deliverNotification(const QVariantMap *notification, void *context)
{
    static_cast<DbPrivate *>(context)->onExtensionEvent(notification);
}

int DbPrivate::schemaVersion(const QString &schema)
{
    QVariant results;
    QString error;
    if (!invoke(QStringLiteral("utils.getSchemaVersion"),
            QVariantList { QVariant::fromValue(static_cast<qint16>(m_instanceId)), schema }, &results, &error)) {
        VEK_LOG_DEBUG(4112, Category, "Failed to run get schema version", { "error", error });
        return -1;
    }
    const QVariantList rows = results.toList();
    const QVariantList row = rows.isEmpty() ? QVariantList() : rows.first().toList();
    if (row.isEmpty()) {
        VEK_LOG_DEBUG(4113, Category, "No schema version found", { "schema", schema }, { "error", error });
        return -1;
    }
    return row.first().toInt();
}

void DbPrivate::setSchemaVersion(quint8 version, const QString &schema)
{
    QVariant results;
    QString error;
    if (!invoke(QStringLiteral("utils.setSchemaVersion"),
            QVariantList { QVariant::fromValue(static_cast<qint16>(m_instanceId)),
                schema.isEmpty() ? m_schemaName : schema, QVariant::fromValue(version) },
            &results, &error))
        VEK_LOG_ERROR(
            4114, Category, "Failed to run set schema version", { "schema", m_schemaName }, { "error", error });
}

void DbPrivate::errorName(int rc, QString &error)
{
    for (const ErrorNameRow &row : ErrorNames) {
        if (row.rc == rc) {
            error = QLatin1String(row.name);
            return;
        }
    }
    error = error.isEmpty() ? QStringLiteral("NOTEXISTS") : QStringLiteral("INTERNAL");
}

void DbPrivate::onExtensionEvent(const QVariantMap *) { }

bool DbPrivate::cleanupBefore(qint64)
{
    return true;
}

bool DbPrivate::startCleanupTimer(int interval)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app) {
        VEK_LOG_WARNING(4121, Category, "No application object to run the clean-up timer", { "schema", m_schemaName });
        return false;
    }
    stopCleanup();

    // Made here and pushed to the application's thread, whose event loop runs it whichever thread starts it.
    auto ticker = std::make_shared<CleanupTicker>(this);
    auto *timer = new QTimer;
    timer->setInterval(interval);
    timer->moveToThread(app->thread());
    ticker->timer = timer;
    {
        // Qt hands the connection and the start to the application's thread through its own event queue, out
        // of ThreadSanitizer's sight.
        const SanitizerCallerHop hop(timer);
        QObject::connect(timer, &QTimer::timeout, app, [ticker] { ticker->tick(); });
        QMetaObject::invokeMethod(timer, [timer] { timer->start(); });
    }
    m_ticker = std::move(ticker);
    return true;
}

void DbPrivate::stopCleanup()
{
    if (!m_ticker)
        return;
    {
        QMutexLocker locker(&m_ticker->mutex);
        m_ticker->owner = nullptr;
    }
    QTimer *timer = m_ticker->timer;
    if (timer->thread() == QThread::currentThread())
        delete timer;
    else
        timer->deleteLater();
    m_ticker.reset();
}

void DbPrivate::requestCleanup(qint64 retention)
{
    m_retention.exchange(retention);
    scheduleCleanup();
}

void DbPrivate::scheduleCleanup()
{
    QMutexLocker locker(&m_cleanupMutex);
    const qint64 retention = m_retention.load();
    const qint64 now = m_clock->now().toMSecsSinceEpoch();
    // A retention that reaches back before the epoch has no cut-off; cleaning up to 0 would remove everything.
    if (retention < 0 || retention >= now) {
        VEK_LOG_DEBUG(4116, Category, "Retention off", { "schema", m_schemaName });
        m_cleanupPoint = -1;
        m_cleanupActive.store(false);
        return;
    }
    m_cleanupPoint = now - retention;
    m_cleanupActive.store(true);
}

void DbPrivate::onCleanupTimeout()
{
    if (!m_cleanupActive.load())
        return;
    VEK_LOG_DEBUG(4117, Category, "cleanup timeout", { "Schema", m_schemaName });
    runCleanupStep();
}

void DbPrivate::runCleanupStep()
{
    qint64 cutoff;
    {
        QMutexLocker locker(&m_cleanupMutex);
        cutoff = m_cleanupPoint;
    }
    if (cutoff < 0)
        return;

    const QCoreApplication *app = QCoreApplication::instance();
    if (!(app && app->property(SkipCleanupProperty).toBool())) {
        VEK_LOG_DEBUG(
            4118, Category, "Start cleaning up", { "schema", m_schemaName }, { "point", QString::number(cutoff) });
        if (cleanupBefore(cutoff))
            return;
    }

    {
        QMutexLocker locker(&m_cleanupMutex);
        if (m_cleanupPoint != cutoff)
            return; // a newer request moved the cut-off: the next tick runs with it
        m_cleanupPoint = -1;
        // Switched off under the mutex, so a request made right now is not switched off with this pass.
        m_cleanupActive.store(false);
    }
    VEK_LOG_DEBUG(
        4119, Category, "No new start point setup", { "schema", m_schemaName }, { "point", QString::number(cutoff) });
}

} // namespace vek::sql
