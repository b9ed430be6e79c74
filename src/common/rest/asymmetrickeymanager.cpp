/*
 * Keeps an in-memory key map in step with the database. After init() has loaded every row,
 * onExtensionEvent() fetches a single key on an insert, drops one on a delete and reloads
 * everything after a lost connection. Rows pass through keyFromRow(), which decrypts the private
 * key, before they enter m_keys. Both loaders hold the write lock during their database command,
 * so selectorValues() waits until it ends.
 */
#include "common/rest/asymmetrickeymanager.h"

#include "common/base/commonfunctions.h"
#include "common/base/sanitizerannotations.h"
#include "common/log/log.h"

#include <QReadLocker>
#include <QVariantList>
#include <QWriteLocker>

namespace vek::rest {

const QMap<int, QString> asymmetricKeyErrors {
    { -1, QStringLiteral("Encryption key not found.") },
    { -2, QStringLiteral("Failed to read private key.") },
    { -3, QStringLiteral("Failed to encrypt data.") },
};

namespace {

const char *const DbCategory = "common.db";
const QString Inserted = QStringLiteral("on_asymmetric_key_inserted");
const QString Deleted = QStringLiteral("on_asymmetric_key_deleted");
constexpr int ColumnCount = 4;

} // namespace

AsymmetricKeyManager::AsymmetricKeyManager(const QString &secret)
    : sql::DbPrivate(QStringLiteral("setup"), 68)
{
    m_cipher.setKeyFromBase64(secret);
}

AsymmetricKeyManager::~AsymmetricKeyManager() = default;

void AsymmetricKeyManager::init(Extension::ExtensionManager *extensionManager)
{
    DbPrivate::init(extensionManager);
    // Subscribing before the load leaves no gap between the two in which a change could go
    // unnoticed.
    subscribe(Inserted);
    subscribe(Deleted);
    loadAll();
}

QVariantMap AsymmetricKeyManager::selectorValues() const
{
    // The two lists are parallel, so each append to one needs its partner in the other: keys 3 "a"
    // and 7 "b" give values 0, 3, 7 and labels None, a, b.
    QVariantList values { QVariant::fromValue<quint64>(0) };
    QVariantList labels { QStringLiteral("None") };
    QReadLocker locker(&m_lock);
    const SanitizerLockScope scope(&m_lock);
    for (const AsymmetricKey &key : m_keys) {
        values.append(QVariant::fromValue<quint64>(key.id));
        labels.append(key.name);
    }
    return { { QStringLiteral("values"), values }, { QStringLiteral("labels"), labels } };
}

void AsymmetricKeyManager::loadAll()
{
    // The lock is held across the command so that readers never see a cache older than a reload under way.
    QWriteLocker locker(&m_lock);
    const SanitizerLockScope scope(&m_lock);
    QVariant results;
    QString error;
    // A failed command returns before the clear, so the keys loaded earlier stay available.
    if (!invoke(QStringLiteral("setup.getAllAsymmetricKeys"), QVariantList(), &results, &error)) {
        VEK_LOG_ERROR(4521, DbCategory, "Get all webhook certificates failed", { "error", error });
        return;
    }
    m_keys.clear();
    for (const QVariant &row : results.toList()) {
        AsymmetricKey key;
        if (keyFromRow(row, &key))
            m_keys.insert(key.id, key);
    }
}

void AsymmetricKeyManager::loadKey(quint64 id)
{
    QWriteLocker locker(&m_lock);
    const SanitizerLockScope scope(&m_lock);
    QVariant results;
    QString error;
    if (!invoke(QStringLiteral("setup.getAsymmetricKeyById"), QVariantList { QVariant::fromValue<quint64>(id) },
            &results, &error)) {
        VEK_LOG_ERROR(4522, DbCategory, "Get webhook certificate by id failed", { "error", error });
        return;
    }
    // No row when the key went away meanwhile (or the id was 0).
    AsymmetricKey key;
    // On an empty result value(0) yields an invalid QVariant, whose list has no columns, so
    // keyFromRow() refuses it and the map stays as it was. An insert for an id already present
    // replaces its entry, which makes a repeated notification harmless.
    if (keyFromRow(results.toList().value(0), &key))
        m_keys.insert(key.id, key);
}

void AsymmetricKeyManager::onExtensionEvent(const QVariantMap *event)
{
    const QString name = event->value(QStringLiteral("event")).toString();
    // Notifications may have been missed while the connection was down. Only a full reload also
    // drops keys deleted in that time.
    if (name == QLatin1String("on_lost_connection")) {
        loadAll();
        return;
    }
    if (name != Inserted && name != Deleted)
        return;
    const QString payload = event->value(QStringLiteral("payload")).toString();
    if (payload.isEmpty()) {
        VEK_LOG_ERROR(4531, "common.rest.db", "Payload is empty", { "event", name });
        return;
    }
    // A missing or non-numeric id becomes 0 here.
    const quint64 id = jsonToVariantMap(payload).value(QStringLiteral("asymmetric_key_id")).toULongLong();
    if (name == Inserted) {
        loadKey(id);
        return;
    }
    // Locked only on the delete path: loadKey() takes m_lock itself, and the lock is not
    // recursive, so holding it across that call would deadlock.
    QWriteLocker locker(&m_lock);
    const SanitizerLockScope scope(&m_lock);
    m_keys.remove(id);
}

bool AsymmetricKeyManager::keyFromRow(const QVariant &row, AsymmetricKey *key) const
{
    const QVariantList columns = row.toList();
    // Columns are read by position, and the count is checked before the first write to key.
    // Columns beyond the fourth are ignored.
    if (columns.size() < ColumnCount)
        return false;
    key->id = columns.at(0).toULongLong();
    key->name = columns.at(1).toString();
    key->privateKey = m_cipher.decrypt(QByteArray::fromBase64(columns.at(2).toString().toUtf8()));
    key->number = columns.at(3).toULongLong();
    return true;
}

} // namespace vek::rest
