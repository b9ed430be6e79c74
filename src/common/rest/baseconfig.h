#pragma once

#include "common/base/clock.h"
#include "common/base/dbprivate.h"

#include <QHash>
#include <QMap>
#include <QObject>
#include <QReadWriteLock>
#include <QString>
#include <QVariantList>

namespace vek::rest {

// The key of an external scanner or action: the SHA-256 text of its "command", as stored with it.
QString commandHash(const QVariantMap &item);

// The settings database: the stored JSON text of every settings path, kept through the "setup" named
// commands and served from a cache. "/admin/config/ssl" is stored per server instance, every other path
// is shared by the installation; the external scanners and actions live in tables of their own and are
// presented as one object holding the item list. Also reads and writes the shared secrets.
//
// Any thread may call any operation; the lock guards the cache, the generations and the change times and
// is never held while a command runs. Every stored write and every invalidation of a path bumps its
// generation; a read or write enters its text into the cache only while the generation it started with is
// still current, so a text that raced with another write never stays cached.
// The base is named in full so that a cast by name answers to "vek::sql::DbPrivate".
class BaseConfig : public QObject, public vek::sql::DbPrivate
{
    Q_OBJECT

public:
    static constexpr int ExpectedSchemaVersion = 68;

    explicit BaseConfig(const Clock *clock = Clock::system(), QObject *parent = nullptr);
    ~BaseConfig() override;

    // A null text when nothing is stored or the read failed; `readFailed` tells the two apart.
    QString fetchParameter(const QString &key, bool *readFailed = nullptr);
    // True when the text is stored; an update counts only when it changed a row.
    bool addParameter(const QString &key, const QString &value);
    bool updateParameter(const QString &key, const QString &value);
    void invalidate(const QString &key);
    QMap<QString, qint64> lastChangeTimes() const;
    // One path's time, read under the lock: a copy of the map shared with a writer on another thread is not
    // safe to read once the lock is left. 0 when the path was not changed here.
    qint64 lastChangeTime(const QString &key) const;

    QString getSecret(const QString &name);
    bool setSecret(const QString &name, const QString &secret);
    bool testDbConnection();

private:
    QString fetchExternalItems(const QString &key);
    bool addExternalItem(const QString &key, const QString &itemJson);
    bool updateExternalItem(const QString &key, const QString &itemJson);
    // After a stored item change: the change time and the re-read list.
    void refreshExternalItems(const QString &key, quint64 started, qint64 now);
    quint64 generation(const QString &key) const;
    // After a stored write that began at generation `started`: the change time, and the text cached while
    // nothing else changed the path meanwhile, otherwise dropped (a null text is dropped too).
    void finishWrite(const QString &key, const QString &text, quint64 started, qint64 now);
    qint64 now() const;

    struct StoreCommand
    {
        QString command;
        QVariantList arguments;
    };
    StoreCommand storeCommand(const char *verb, const QString &key, const QString &value, qint64 time) const;

    const Clock *m_clock;
    mutable QReadWriteLock m_lock;
    QMap<QString, QString> m_cache;
    QHash<QString, quint64> m_generations;
    QMap<QString, qint64> m_lastChangeTimes;
};

} // namespace vek::rest
