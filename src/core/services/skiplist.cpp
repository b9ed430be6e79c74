/*
 * Turns a delivered configuration value into three hash tables and answers lookups from them.
 * onConfig fills the tables under the write lock, while the three lookups share one template that
 * takes the read lock. Results are copies, so they stay valid after a later delivery.
 */
#include "core/services/skiplist.h"

#include "common/base/sanitizerannotations.h"

#include <QReadLocker>
#include <QWriteLocker>

namespace vek::core {

namespace {

const QString SettingsKey = QStringLiteral("/admin/config/skip");
const QString Comment = QStringLiteral("comment");

// A QVariantMap iterates in key order, so of keys that differ only in case the last one wins.
QHash<QString, QString> commentTable(const QVariantMap &section)
{
    // An item without a comment is still inserted, with an empty string, so a listed hash stays
    // distinct from an absent one.
    QHash<QString, QString> table;
    for (auto it = section.cbegin(); it != section.cend(); ++it)
        table.insert(it.key().toLower(), it->toMap().value(Comment).toString());
    return table;
}

template <typename T> std::optional<T> lookUp(QReadWriteLock &lock, const QHash<QString, T> &table, const QString &hash)
{
    QReadLocker locker(&lock);
    const SanitizerLockScope ordering(&lock);
    // The hash is compared as given: a key delivered as "AB12" is stored as "ab12", and looking up
    // "AB12" finds nothing.
    const auto it = table.constFind(hash);
    if (it == table.constEnd())
        return std::nullopt;
    return *it;
}

} // namespace

Skiplist::Skiplist() = default;

Skiplist::~Skiplist() = default;

std::optional<Skiplist::SkipEntry> Skiplist::skipEntry(const QString &hash) const
{
    return lookUp(m_lock, m_skip, hash);
}

std::optional<QString> Skiplist::whitelistComment(const QString &hash) const
{
    return lookUp(m_lock, m_whitelist, hash);
}

std::optional<QString> Skiplist::blacklistComment(const QString &hash) const
{
    return lookUp(m_lock, m_blacklist, hash);
}

void Skiplist::onConfig(const QString &key, const QVariantMap &value)
{
    if (key != SettingsKey)
        return;
    // Held until all three tables are filled, so no lookup sees a half-built table. Two separate
    // lookups may still fall on either side of a delivery.
    QWriteLocker locker(&m_lock);
    const SanitizerLockScope ordering(&m_lock);
    m_skip.clear();
    // A missing section converts to an empty map, which empties its table instead of keeping the
    // old entries.
    const QVariantMap skip = value.value(QStringLiteral("skip")).toMap();
    for (auto it = skip.cbegin(); it != skip.cend(); ++it) {
        const QVariantMap entry = it->toMap();
        m_skip.insert(it.key().toLower(),
            { entry.value(Comment).toString(), entry.value(QStringLiteral("engines")).toStringList() });
    }
    m_blacklist = commentTable(value.value(QStringLiteral("blacklist")).toMap());
    m_whitelist = commentTable(value.value(QStringLiteral("whitelist")).toMap());
}

QStringList Skiplist::keys() const
{
    return { SettingsKey };
}

} // namespace vek::core
