/*
 * Turns the delivered lists of external actions and scanners into lookup tables keyed by command
 * hash. onConfig picks the list and its table by the configuration key, and rebuild replaces that
 * whole table under its write lock. The two lookups take the matching read lock, so a reader gets
 * an entry from either the old table or the new one, never from a half-filled one.
 */
#include "core/services/externalconfighandler.h"

#include "common/base/sanitizerannotations.h"
#include "common/log/log.h"
#include "common/rest/baseconfig.h"

#include <QReadLocker>
#include <QVariantList>
#include <QWriteLocker>

namespace vek::core {

namespace {

const char *const Category = "core.workflow";
const QString ActionsKey = QStringLiteral("/admin/config/external/actions");
const QString ScannersKey = QStringLiteral("/admin/config/external/scanners");
const QString CmdHash = QStringLiteral("cmd_hash");

// Keyed by the hash of the command itself: a delivered "cmd_hash" could name another command's hash.
QMap<QString, QVariant> commandTable(const QString &key, const QVariantList &items)
{
    QMap<QString, QVariant> table;
    for (const QVariant &element : items) {
        const QVariantMap item = element.toMap();
        const QString hash = rest::commandHash(item);
        const QString id = item.value(QStringLiteral("id")).toString();
        // A mismatch is only logged: the item is still stored, under the computed hash, and a
        // lookup by the delivered one misses it.
        if (item.contains(CmdHash) && item.value(CmdHash).toString() != hash) {
            VEK_LOG_WARNING(4717, Category, "External command hash does not match its command", { "config_key", key },
                { "id", id }, { "cmd_hash", item.value(CmdHash).toString() }, { "computed_hash", hash });
        }
        QVariantMap entry;
        entry.insert(QStringLiteral("id"), id);
        // The name becomes a key of its own: id "7", name "scan" and command "run -a" give {"id":
        // "7", "scan": "run -a"}.
        entry.insert(item.value(QStringLiteral("name")).toString(), item.value(QStringLiteral("command")).toString());
        // Of two items with the same hash, the later one replaces the earlier.
        table.insert(hash, entry);
    }
    return table;
}

QVariant lookUp(QReadWriteLock &lock, const QMap<QString, QVariant> &table, const QString &cmdHash)
{
    QReadLocker locker(&lock);
    const SanitizerLockScope ordering(&lock);
    // Returned by value, so the caller's result stays valid after the lock is released and the
    // table rebuilt.
    return table.value(cmdHash);
}

void rebuild(QReadWriteLock &lock, QMap<QString, QVariant> &table, const QString &key, const QVariantList &items)
{
    QWriteLocker locker(&lock);
    const SanitizerLockScope ordering(&lock);
    table = commandTable(key, items);
}

} // namespace

ExternalConfigHandler::ExternalConfigHandler() = default;

ExternalConfigHandler::~ExternalConfigHandler() = default;

QVariant ExternalConfigHandler::externalScanner(const QString &cmdHash) const
{
    return lookUp(m_scannersLock, m_scanners, cmdHash);
}

QVariant ExternalConfigHandler::externalAction(const QString &cmdHash) const
{
    return lookUp(m_actionsLock, m_actions, cmdHash);
}

void ExternalConfigHandler::onConfig(const QString &key, const QVariantMap &value)
{
    // A value without its list reads as an empty list and so empties the table.
    if (key == ActionsKey)
        rebuild(m_actionsLock, m_actions, key, value.value(QStringLiteral("external_actions")).toList());
    else if (key == ScannersKey)
        rebuild(m_scannersLock, m_scanners, key, value.value(QStringLiteral("external_scanners")).toList());
}

QStringList ExternalConfigHandler::keys() const
{
    return { ActionsKey, ScannersKey };
}

} // namespace vek::core
