/*
 * Writes audit records and ages them out through named database commands. Changes flow from
 * configurationChanges(), which compares, masks and logs them, as rows that write() accepts, packs
 * into JSON and hands to insertLog(). Retention starts at onConfig(), which may run on another
 * thread and so only emits a signal; the queued slot then sets the hourly timer and passes the
 * retention to the base class. The base calls back into cleanupBefore() to delete in batches, so
 * the destructor has to stop that work first. Database failures are logged here and not reported
 * to the caller.
 */
#include "common/audit/auditlog.h"

#include "common/base/commonfunctions.h"
#include "common/base/sanitizerannotations.h"
#include "common/log/log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QTimer>

namespace vek::audit {

namespace {

const char *const DbCategory = "common.audit.db";
const char *const ConfigCategory = "audit.config";
const QString Masked = QStringLiteral("***");
constexpr int CleanupStepMs = 500;
constexpr int CleanupBatch = 100;

const QSet<QString> &userSecrets()
{
    static const QSet<QString> names { QStringLiteral("password"), QStringLiteral("api_key"),
        QStringLiteral("reset_password_token") };
    return names;
}

// Names are compared exactly, case included.
const QSet<QString> &directorySecrets()
{
    static const QSet<QString> names { QStringLiteral("password"), QStringLiteral("client_id"),
        QStringLiteral("client_secret"), QStringLiteral("redirect_url"), QStringLiteral("private_key"),
        QStringLiteral("idp_redirect_url"), QStringLiteral("sp_post_url") };
    return names;
}

bool isContainer(const QVariant &value)
{
    // The match is on the exact type, so a QStringList does not count as a container.
    const int type = value.typeId();
    return type == QMetaType::QVariantMap || type == QMetaType::QVariantList;
}

// Call it only after isContainer(): a value that is neither map nor list would come out as an
// empty array.
QString compactJson(const QVariant &value)
{
    return value.typeId() == QMetaType::QVariantMap ? variantMapToJson(value.toMap())
                                                    : variantListToJson(value.toList());
}

// Masks the secret names of directory settings in maps at any depth, lists included: connection
// settings may come as lists of servers, each with its own credentials.
QVariant maskDirectorySecrets(const QVariant &value)
{
    return maskMembers(value, directorySecrets(), Masked);
}

// Masks the value in place where the type keeps secrets under that name, and returns its log text.
QString maskedText(const QString &type, const QString &name, QVariant &value)
{
    if (type == QLatin1String("user")) {
        if (userSecrets().contains(name))
            value = Masked;
        // A map or list gives an empty log text here, unlike the other types, which log it as
        // JSON.
        return isContainer(value) ? QString() : value.toString();
    }
    if (type == QLatin1String("directory") || type == QLatin1String("LDAP")) {
        // The value's own name has to be checked here, because maskDirectorySecrets() sees only
        // names inside maps. A "password" text becomes "***" directly, while a list of servers
        // keeps its shape and has just the secret members of each map replaced.
        value = directorySecrets().contains(name) ? QVariant(Masked) : maskDirectorySecrets(value);
        return isContainer(value) ? compactJson(value) : value.toString();
    }
    return isContainer(value) ? compactJson(value) : value.toString();
}

} // namespace

AuditLog::AuditLog(bool passive, const Clock *clock)
    : QObject(nullptr)
    , sql::DbPrivate(QStringLiteral("audit"), 3, clock)
    , m_clock(clock ? clock : Clock::system())
    , m_cleanupTimer(new QTimer(this))
    , m_passive(passive)
{
    m_cleanupTimer->setInterval(int(CleanupReminderMs));
    // Queued because the slot starts and stops m_cleanupTimer, and a QTimer may only be used from
    // the thread it lives on.
    connect(this, &AuditLog::modifyCleanupRange_signal, this, &AuditLog::setupCleanupRange_slot, Qt::QueuedConnection);
    // Without this connection a passive log's timer may still be started by a setting, but its
    // timeouts do nothing.
    if (!passive)
        connect(m_cleanupTimer, &QTimer::timeout, this, &AuditLog::remindCleanup_slot);
}

// This cannot be left to the base destructor: by then the cleanupBefore() override is already
// gone.
AuditLog::~AuditLog()
{
    // A step running on the application thread calls cleanupBefore() until this returns.
    stopCleanup();
    m_cleanupTimer->stop();
}

void AuditLog::init(Extension::ExtensionManager *extensionManager)
{
    DbPrivate::init(extensionManager);
    if (!m_passive)
        startCleanupTimer(CleanupStepMs);
}

void AuditLog::insertLog(const QString &category, const QString &type, const QString &action, int code,
    const QString &details, const QString &user)
{
    // The order is the command's, not this method's: details and the time in milliseconds since
    // the epoch come before the code.
    const QVariantList arguments { QVariant::fromValue(qint16(instanceId())), category, type, action, details,
        QVariant::fromValue(qint64(m_clock->now().toMSecsSinceEpoch())), QVariant::fromValue(qint32(code)), user };
    QString error;
    if (!invoke(QStringLiteral("audit.insertLog"), arguments, nullptr, &error))
        VEK_LOG_WARNING(828, DbCategory, "Can't write audit log item", { "error", error });
}

void AuditLog::write(
    const QString &type, const QString &action, const QString &user, const QList<QVariantList> &changes)
{
    if (changes.isEmpty()) {
        VEK_LOG_DEBUG(1811, ConfigCategory, "Trying to write audit without modification", { "type", type },
            { "action", action }, { "user", user });
        return;
    }
    // The details are an array of rows: item "ldap" with "port" changed from 389 to 636 gives
    // [["ldap port",389,636]].
    QJsonArray rows;
    for (const QVariantList &row : changes)
        rows.append(QJsonArray::fromVariantList(row));
    const QString details = QString::fromUtf8(QJsonDocument(rows).toJson(QJsonDocument::Compact));
    insertLog(QStringLiteral("config"), type, action, 0, details, user);
}

QList<QVariantList> AuditLog::configurationChanges(const QString &type, quint64 id, QVariantMap newValues,
    const QString &item, const QString &user, QVariantMap oldValues, const QString &action)
{
    QList<QVariantList> rows;
    for (auto it = newValues.cbegin(); it != newValues.cend(); ++it) {
        const QString &name = it.key();
        // A parameter without an old value yields an invalid QVariant, so it counts as changed
        // when the new value is valid. Names found only in oldValues are not visited and give no
        // row.
        QVariant oldValue = oldValues.value(name);
        QVariant newValue = it.value();
        // Compare before masking: afterwards an old and a new password would both be "***" and the
        // change would be lost.
        if (oldValue == newValue)
            continue;
        // Both calls also mask the variables themselves, so they must come before the row is built
        // from them.
        const QString oldText = maskedText(type, name, oldValue);
        const QString newText = maskedText(type, name, newValue);
        VEK_LOG_INFO(1810, ConfigCategory, "Configuration change", { "type", type }, { "action", action },
            { "id", QString::number(id) }, { "item", item }, { "parameter", name }, { "old", oldText },
            { "new", newText }, { "user", user });
        rows.append(QVariantList { QStringLiteral("%1 %2").arg(item, name), oldValue, newValue });
    }
    return rows;
}

void AuditLog::clearRecentLogs(const QString &category, const QString &type, const QString &action)
{
    const QVariantList arguments { QVariant::fromValue(qint32(instanceId())), category, type, action };
    QString error;
    if (!invoke(QStringLiteral("audit.clearRecentLogs"), arguments, nullptr, &error))
        VEK_LOG_WARNING(4800, DbCategory, "Can't remove recent audit log items", { "error", error });
}

QStringList AuditLog::keys() const
{
    return { QStringLiteral("/admin/config/auditlog") };
}

void AuditLog::onConfig(const QString &, const QVariantMap &value)
{
    // Only a JSON number counts: a text or a boolean would convert ("24", or true as one hour).
    const QVariant configured = value.value(QStringLiteral("cleanuprange"));
    const int type = configured.typeId();
    const bool number = type == QMetaType::Double || type == QMetaType::LongLong || type == QMetaType::Int
        || type == QMetaType::ULongLong || type == QMetaType::UInt;
    bool ok = false;
    // Anything that is not a number, a missing entry included, ends as 0, which the slot takes as
    // clean-up off.
    qlonglong range = number ? configured.toLongLong(&ok) : 0;
    if (!ok)
        range = 0;
    {
        // Queued to the audit log's thread through Qt's event queue, which ThreadSanitizer cannot see.
        const SanitizerCallerHop hop(this);
        emit modifyCleanupRange_signal(range);
    }
}

void AuditLog::setupCleanupRange_slot(qlonglong range)
{
    // Counterpart of the hop in onConfig().
    sanitizerAcquire(this);
    qint64 retention = -1;
    // A range beyond the arithmetic would keep every record anyway, as the clean-up being off does.
    if (range >= 1 && range <= MaxCleanupRange) {
        // Starting a running timer restarts it, so a newly delivered range begins a fresh hour.
        m_cleanupTimer->start();
        // Hours to milliseconds, as the reminder interval is exactly one hour: 24 becomes
        // 86400000.
        retention = range * CleanupReminderMs;
    } else {
        m_cleanupTimer->stop();
    }
    // Called for both outcomes, so that switching off (-1) reaches the base class too.
    requestCleanup(retention);
}

// Records keep growing older while the setting stays the same, hence the hourly repeat.
void AuditLog::remindCleanup_slot()
{
    scheduleCleanup();
}

// Returns false when nothing is left to delete or after the delete-all command, whether or not
// that succeeded. Returns true after a batch that deleted something and after one that gave no
// result.
bool AuditLog::cleanupBefore(qint64 point)
{
    VEK_LOG_DEBUG(4061, DbCategory, "Cleanup audit", { "in_start_point", QString::number(point) });
    const QVariant instance = QVariant::fromValue(qint16(instanceId()));
    QVariant results;
    QString error;
    if (point == 0) {
        if (!invoke(QStringLiteral("audit.clearall"), QVariantList { instance }, &results, &error))
            VEK_LOG_WARNING(4375, DbCategory, "Could not delete all records", { "reason", error });
        return false;
    }
    // The return value is not checked: a failure that leaves no result row is caught below, where
    // the error text is logged.
    invoke(QStringLiteral("audit.clear"), QVariantList { instance, QVariant::fromValue(point), CleanupBatch }, &results,
        &error, nullptr, true);
    const QVariantList rows = results.toList();
    const QVariantList row = rows.isEmpty() ? QVariantList() : rows.first().toList();
    if (row.isEmpty()) {
        VEK_LOG_WARNING(4062, DbCategory, "Could not delete records", { "reason", error });
        return true;
    }
    // The first column of the first row is the deleted count. [[37]] returns true although the
    // batch was not full; it takes a later call answering [[0]] to end the clean-up.
    if (row.first().toULongLong() == 0) {
        VEK_LOG_DEBUG(4063, DbCategory, "No more records to delete");
        return false;
    }
    return true;
}

} // namespace vek::audit
