/*
 * Serves settings texts from a cache in front of the database commands. A read that misses the
 * cache notes the path's generation, runs its command without the lock, and caches the text only
 * if the generation has not moved. A stored write notes the generation before its command too and
 * ends in finishWrite, which records the change time, bumps the generation and keeps or drops the
 * text. The two external item paths branch off to commands of their own and re-read the whole list
 * after a change. Shared secrets and the connection test bypass the cache.
 */
#include "common/rest/baseconfig.h"

#include "common/base/commonfunctions.h"
#include "common/base/sanitizerannotations.h"
#include "common/log/log.h"
#include "common/rest/configdb.h"
#include "common/rest/settingsecrets.h"

#include <QCryptographicHash>
#include <QReadLocker>
#include <QVariantList>
#include <QWriteLocker>

namespace vek::rest {

namespace {

const char *const Category = "common.rest.db";

// Qt's lockers, with the ordering the lock gives marked for ThreadSanitizer builds.
struct ReadScope
{
    explicit ReadScope(QReadWriteLock *lock)
        : locker(lock)
        , order(lock)
    {
    }
    // Declared before the marker, so the lock is taken before the marker is built and released
    // after it is destroyed; swapping the members would put the marker outside the locked span.
    QReadLocker locker;
    SanitizerLockScope order;
};

struct WriteScope
{
    explicit WriteScope(QReadWriteLock *lock)
        : locker(lock)
        , order(lock)
    {
    }
    // Same member order as in ReadScope, for the same reason.
    QWriteLocker locker;
    SanitizerLockScope order;
};

struct ItemCommands
{
    QString fetch;
    QString add;
    QString update;
};

// The commands of an external item path; null for any other path.
const ItemCommands *itemCommands(const QString &key)
{
    // Static, so the returned pointers stay valid after the call; callers also use a non-null
    // result as the test for an item path.
    static const ItemCommands scanners { QStringLiteral("setup.fetchExternalScanners"),
        QStringLiteral("setup.addExternalScanner"), QStringLiteral("setup.updateExternalScanner") };
    static const ItemCommands actions { QStringLiteral("setup.fetchExternalActions"),
        QStringLiteral("setup.addExternalAction"), QStringLiteral("setup.updateExternalAction") };
    if (key == QLatin1String("/admin/config/external/scanners"))
        return &scanners;
    if (key == QLatin1String("/admin/config/external/actions"))
        return &actions;
    return nullptr;
}

bool isPerInstance(const QString &key)
{
    return key == QLatin1String("/admin/config/ssl");
}

// Column 0 of row 0; invalid when the reply has no row.
QVariant firstValue(const QVariant &results)
{
    // A reply is a list of rows, each a list of columns.
    const QVariantList rows = results.toList();
    return rows.isEmpty() ? QVariant() : rows.first().toList().value(0);
}

// Reads the first value of an update's reply as its row count: a reply of [[1]] gives true, while
// [[0]] and a reply without rows give false.
bool changedRows(const QVariant &results)
{
    const QVariant value = firstValue(results);
    return value.isValid() && value.toLongLong() >= 1;
}

// New entries reach the store without an id: the database gives them one.
bool isNewItem(const QVariantMap &item)
{
    return item.value(QStringLiteral("id")).toString().isEmpty();
}

// The arguments as the dump of a failed command shows them: stored settings with their secret members
// masked, a shared secret masked whole.
QVariant dumpedArguments(const QString &command, const QVariant &arguments)
{
    // A copy, so masking changes what the dump shows and not the arguments of the command.
    QVariantList list = arguments.toList();
    // setSecret passes the name at index 0 and the secret at index 1, so the name stays readable
    // in the dump.
    const bool sharedSecret = command == QLatin1String("setup.setSecret");
    for (int i = 0; i < list.size(); ++i) {
        QVariant &argument = list[i];
        if (sharedSecret && i == 1)
            argument = maskedSettingSecret();
        else if (argument.typeId() == QMetaType::QString)
            argument = maskSettingSecretsText(argument.toString());
        else
            argument = maskSettingSecrets(argument);
    }
    return list;
}

} // namespace

// Only the command enters the hash, so renaming an item leaves it unchanged.
QString commandHash(const QVariantMap &item)
{
    return hashString(item.value(QStringLiteral("command")).toString(), QCryptographicHash::Sha256);
}

BaseConfig::BaseConfig(const Clock *clock, QObject *parent)
    : QObject(parent)
    , sql::DbPrivate(QStringLiteral("setup"), ExpectedSchemaVersion, clock)
    , m_clock(clock ? clock : Clock::system())
{
    setArgumentMask(&dumpedArguments);
}

BaseConfig::~BaseConfig() = default;

// Builds the command name from the verb and the kind of path: "add" with "/admin/config/ssl" gives
// setup.addPrivateParameter with instance, key and value, and with any other path
// setup.addSharedParameter with key, value and time. The argument order differs between the two
// kinds, so both must match their commands.
BaseConfig::StoreCommand BaseConfig::storeCommand(
    const char *verb, const QString &key, const QString &value, qint64 time) const
{
    // Per-instance rows carry the instance, shared rows the change time.
    if (isPerInstance(key)) {
        return { QStringLiteral("setup.%1PrivateParameter").arg(QLatin1String(verb)),
            { QVariant::fromValue(qint16(instanceId())), key, value } };
    }
    return { QStringLiteral("setup.%1SharedParameter").arg(QLatin1String(verb)),
        { key, value, QVariant::fromValue(quint64(time)) } };
}

// Milliseconds since the epoch, the unit of the change times and of the time stored with shared
// rows.
qint64 BaseConfig::now() const
{
    return m_clock->now().toMSecsSinceEpoch();
}

QString BaseConfig::fetchParameter(const QString &key, bool *readFailed)
{
    if (readFailed)
        *readFailed = false;
    quint64 started = 0;
    {
        ReadScope scope(&m_lock);
        const auto it = m_cache.constFind(key);
        if (it != m_cache.constEnd())
            return *it;
        // Read under the same lock as the cache miss, so no write can slip in between the two. An
        // unknown path reads as 0 without being inserted, which a read lock requires.
        started = m_generations.value(key);
    }

    QString text;
    if (itemCommands(key)) {
        text = fetchExternalItems(key);
        if (text.isNull()) {
            // Never cached: the next read asks again.
            if (readFailed)
                *readFailed = true;
            return text;
        }
    } else {
        QVariantList arguments;
        if (isPerInstance(key))
            arguments.append(QVariant::fromValue(qint16(instanceId())));
        arguments.append(key);
        QVariant results;
        QString error;
        if (!invoke(isPerInstance(key) ? QStringLiteral("setup.fetchPrivateParameter")
                                       : QStringLiteral("setup.fetchSharedParameter"),
                arguments, &results, &error)) {
            VEK_LOG_WARNING(
                4106, Category, "Fetch baseconfig failed from database", { "key", key }, { "error", error });
            if (readFailed)
                *readFailed = true;
            return QString();
        }
        text = firstValue(results).toString();
        // No row and an empty stored text end alike: a null text, with readFailed left false.
        // Neither is cached, so the next read asks the database again.
        if (text.isEmpty()) {
            VEK_LOG_INFO(4107, Category, "Fetch baseconfig failed, no affected rows", { "key", key });
            return QString();
        }
    }

    // A write or an invalidation that came in while the command ran makes this text possibly stale.
    WriteScope scope(&m_lock);
    // If this read began at generation 4 and a write finished meanwhile, the generation is now 5
    // and the text is returned but not cached. The second test keeps the entry of a concurrent
    // read that got here first.
    if (m_generations.value(key) == started && !m_cache.contains(key))
        m_cache.insert(key, text);
    return text;
}

bool BaseConfig::addParameter(const QString &key, const QString &value)
{
    if (itemCommands(key))
        return addExternalItem(key, value);

    // Must be read before the command runs; taken afterwards, it would hide a write that raced
    // with this one.
    const quint64 started = generation(key);
    const qint64 time = now();
    const StoreCommand store = storeCommand("add", key, value, time);
    QString error;
    if (!invoke(store.command, store.arguments, nullptr, &error)) {
        VEK_LOG_WARNING(4102, Category, "Insert baseconfig failed from database", { "key", key },
            { "value", maskSettingSecretsText(value) }, { "error", error });
        return false;
    }
    finishWrite(key, value, started, time);
    return true;
}

bool BaseConfig::updateParameter(const QString &key, const QString &value)
{
    if (itemCommands(key)) {
        // The same call serves new and existing items: one without an id is added, one with an id
        // is updated.
        return isNewItem(jsonToVariantMap(value)) ? addExternalItem(key, value) : updateExternalItem(key, value);
    }

    const quint64 started = generation(key);
    const qint64 time = now();
    const StoreCommand store = storeCommand("update", key, value, time);
    QVariant results;
    QString error;
    if (!invoke(store.command, store.arguments, &results, &error)) {
        VEK_LOG_WARNING(4104, Category, "Update baseconfig failed from database", { "key", key },
            { "value", maskSettingSecretsText(value) }, { "error", error });
        return false;
    }
    // The command ran but matched nothing, so the cache, the generation and the change time stay
    // as they were.
    if (!changedRows(results)) {
        VEK_LOG_INFO(4105, Category, "Update baseconfig failed, no affected rows");
        return false;
    }
    finishWrite(key, value, started, time);
    return true;
}

void BaseConfig::invalidate(const QString &key)
{
    WriteScope scope(&m_lock);
    m_cache.remove(key);
    // Bumped even when nothing was cached, so that a read already running cannot put its older
    // text back. The change time stays, since nothing was written here.
    ++m_generations[key];
}

QMap<QString, qint64> BaseConfig::lastChangeTimes() const
{
    ReadScope scope(&m_lock);
    return m_lastChangeTimes;
}

qint64 BaseConfig::lastChangeTime(const QString &key) const
{
    ReadScope scope(&m_lock);
    return m_lastChangeTimes.value(key, 0);
}

// The key must be one of the two item paths, as the command lookup is used without a null check. A
// null text means that the command failed; an empty table still gives an object with an empty
// list.
QString BaseConfig::fetchExternalItems(const QString &key)
{
    QVariant results;
    QString error;
    if (!invoke(itemCommands(key)->fetch, QVariantList(), &results, &error)) {
        VEK_LOG_WARNING(
            4898, Category, "Fetch external items failed from database", { "config_key", key }, { "error", error });
        return QString();
    }
    QVariantList items;
    const QVariantList rows = results.toList();
    for (const QVariant &row : rows) {
        // Columns are taken by position: id, name, command, hash. Reordering them in the fetch
        // command would mix up the members without an error.
        const QVariantList columns = row.toList();
        items.append(QVariantMap { { QStringLiteral("id"), columns.value(0).toString() },
            { QStringLiteral("name"), columns.value(1).toString() },
            { QStringLiteral("command"), columns.value(2).toString() },
            { QStringLiteral("cmd_hash"), columns.value(3).toString() } });
    }
    return variantMapToJson({ { ConfigDb::externalItemPaths().value(key).toString(), items } });
}

bool BaseConfig::addExternalItem(const QString &key, const QString &itemJson)
{
    const QVariantMap item = jsonToVariantMap(itemJson);
    // No id is passed, and the hash is computed here rather than taken from the item's own
    // "cmd_hash".
    const QVariantList arguments { item.value(QStringLiteral("name")), item.value(QStringLiteral("command")),
        commandHash(item) };
    const quint64 started = generation(key);
    QString error;
    if (!invoke(itemCommands(key)->add, arguments, nullptr, &error)) {
        VEK_LOG_WARNING(4895, Category, "Insert external item failed from database", { "config_key", key },
            { "value", itemJson }, { "error", error });
        return false;
    }
    refreshExternalItems(key, started, now());
    return true;
}

bool BaseConfig::updateExternalItem(const QString &key, const QString &itemJson)
{
    const QVariantMap item = jsonToVariantMap(itemJson);
    // The list presents the id as text, so it is turned back into a number here; text that is not
    // a number becomes 0.
    const QVariantList arguments { item.value(QStringLiteral("id")).toInt(),
        item.value(QStringLiteral("name")).toString(), item.value(QStringLiteral("command")).toString(),
        commandHash(item) };
    const quint64 started = generation(key);
    QVariant results;
    QString error;
    if (!invoke(itemCommands(key)->update, arguments, &results, &error)) {
        VEK_LOG_WARNING(4896, Category, "Update external item failed from database", { "config_key", key },
            { "value", itemJson }, { "error", error });
        return false;
    }
    if (!changedRows(results)) {
        VEK_LOG_INFO(4897, Category, "Update external item failed, no affected rows", { "config_key", key });
        return false;
    }
    refreshExternalItems(key, started, now());
    return true;
}

// `started` is the generation from before the item command, not from before the re-read, so a
// change that raced with either one keeps the list out of the cache.
void BaseConfig::refreshExternalItems(const QString &key, quint64 started, qint64 now)
{
    {
        // Records the change before the re-read, so that it is visible while that command runs.
        // The inner block must end first: finishWrite takes the same lock, which is not recursive,
        // and would otherwise wait forever.
        WriteScope scope(&m_lock);
        m_lastChangeTimes.insert(key, now);
    }
    // A failed list read is never cached.
    finishWrite(key, fetchExternalItems(key), started, now);
}

quint64 BaseConfig::generation(const QString &key) const
{
    ReadScope scope(&m_lock);
    return m_generations.value(key);
}

void BaseConfig::finishWrite(const QString &key, const QString &text, quint64 started, qint64 now)
{
    WriteScope scope(&m_lock);
    m_lastChangeTimes.insert(key, now);
    // Creates the entry at 0 for a path not seen before, matching what generation() reported for
    // it. Example: two writes both start at 4. The first to finish finds 4, caches its text and
    // leaves 5; the second finds 5, drops the entry and leaves 6.
    quint64 &current = m_generations[key];
    // Another write or an invalidation came in while this one ran: which text the database kept last is
    // not known here, so the next read asks it.
    if (current == started && !text.isNull())
        m_cache.insert(key, text);
    else
        m_cache.remove(key);
    // Bumped in both cases, so that reads begun before this point cannot cache what they fetched.
    ++current;
}

// A failed command and an unknown name both give a null text; only the log tells them apart.
QString BaseConfig::getSecret(const QString &name)
{
    QVariant results;
    QString error;
    if (!invoke(QStringLiteral("setup.getSecret"), QVariantList { name }, &results, &error)) {
        VEK_LOG_WARNING(4365, Category, "Query shared secret failed from database", { "error", error });
        return QString();
    }
    if (results.toList().isEmpty()) {
        VEK_LOG_INFO(4366, Category, "Query shared secret failed");
        return QString();
    }
    return firstValue(results).toString();
}

bool BaseConfig::setSecret(const QString &name, const QString &secret)
{
    QString error;
    if (!invoke(QStringLiteral("setup.setSecret"), QVariantList { name, secret }, nullptr, &error)) {
        VEK_LOG_WARNING(4367, Category, "Set shared secret failed", { "error", error });
        return false;
    }
    return true;
}

// Only whether the command runs counts; its reply is not looked at.
bool BaseConfig::testDbConnection()
{
    QString error;
    if (!invoke(QStringLiteral("setup.testDbConnection"), QVariantList(), nullptr, &error)) {
        VEK_LOG_WARNING(4369, Category, "Query failed from database", { "error", error });
        return false;
    }
    return true;
}

} // namespace vek::rest
