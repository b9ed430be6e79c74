#pragma once

#include "common/rest/configdb.h"

#include <QHash>
#include <QObject>
#include <QReadWriteLock>
#include <QStringList>

#include <optional>

namespace vek::core {

// The skip list, blacklist and whitelist of "/admin/config/skip", keyed by file hash in lower case, for
// readers on any thread. Every delivered value replaces all three tables at once.
class Skiplist : public QObject, public rest::ConfigDb::Listener
{
    Q_OBJECT

public:
    struct SkipEntry
    {
        QString comment;
        QStringList engines;
    };

    Skiplist();
    ~Skiplist() override;

    // The hash as stored: in lower case. Nothing when the hash is not listed.
    std::optional<SkipEntry> skipEntry(const QString &hash) const;
    std::optional<QString> whitelistComment(const QString &hash) const;
    std::optional<QString> blacklistComment(const QString &hash) const;

    void onConfig(const QString &key, const QVariantMap &value) override;
    QStringList keys() const override;

private:
    QHash<QString, SkipEntry> m_skip;
    QHash<QString, QString> m_whitelist;
    QHash<QString, QString> m_blacklist;
    mutable QReadWriteLock m_lock;
};

} // namespace vek::core
