/*
 * Surrounds the type-specific operations of a derived feature with logging and auditing, and keeps
 * the local field-encryption key in step with the copy in the database. Each public change calls
 * its protected counterpart and writes an audit record only after success and only for a named
 * user. The record sets the request against the entity as it was before. firstSetup has to run
 * first, since it fills in database and configDb and loads the key into the cipher.
 */
#include "common/rest/configfeature.h"

#include "common/audit/auditlog.h"
#include "common/base/exception.h"
#include "common/log/log.h"
#include "common/rest/baseconfig.h"
#include "common/rest/configdb.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QUuid>

namespace vek::rest {

namespace {

const char *const AuditCategory = "audit.config";
const char *const DbCategory = "common.rest.db";

QString typeName(EntityType type)
{
    return entityTypeNames().value(type);
}

} // namespace

ConfigFeature::ConfigFeature(QObject *parent)
    : QObject(parent)
    , sql::DbPrivate(QStringLiteral("setup"), 68)
{
}

ConfigFeature::~ConfigFeature() = default;

// Encryption is off unless a derived feature overrides this; while it is off, firstSetup leaves
// the shared key alone and encrypt and decrypt throw.
bool ConfigFeature::isEncryptionEnabled() const
{
    return false;
}

QString ConfigFeature::auxiliaryText() const
{
    return QString();
}

QVariantMap ConfigFeature::get(EntityType type, quint64 id)
{
    return getEntity(type, id);
}

QVariantList ConfigFeature::list(EntityType type)
{
    return listEntities(type);
}

QString ConfigFeature::itemName(EntityType type, quint64 id)
{
    const QString name = get(type, id).value(QStringLiteral("name")).toString();
    return name.isEmpty() ? QString::number(id) : name;
}

quint64 ConfigFeature::add(EntityType type, const QVariantMap &data, QString *error, const QString &user)
{
    const quint64 id = addEntity(type, data, error);
    if (id == 0)
        return 0;
    const QString item = itemName(type, id);
    // Operations of the system itself are neither logged nor audited.
    if (user.isEmpty())
        return id;
    VEK_LOG_INFO(1118, AuditCategory, "Configuration entity created", { "type", typeName(type) }, { "item", item },
        { "user", user });
    // The empty map of previous values keeps oldValues empty, so a creation is recorded with new
    // values only.
    auditChanges(type, id, data, item, user, QVariantMap(), QStringLiteral("create"));
    return id;
}

bool ConfigFeature::update(EntityType type, quint64 id, const QVariantMap &data, QString *error, const QString &user)
{
    // Both reads must come before updateEntity: afterwards the old values would be gone, and the
    // record names the item as it was called before a rename.
    const QString item = itemName(type, id);
    const QVariantMap previous = get(type, id);
    const bool updated = updateEntity(type, id, data, error);
    if (updated && !user.isEmpty())
        auditChanges(type, id, data, item, user, previous, QStringLiteral("edit"));
    return updated;
}

bool ConfigFeature::remove(QString *error, EntityType type, quint64 id, const QString &user)
{
    // The name has to be fetched while the entity still exists.
    const QString item = itemName(type, id);
    const bool removed = removeEntity(type, id, error);
    if (removed && !user.isEmpty()) {
        VEK_LOG_INFO(1117, AuditCategory, "Configuration entity removed", { "type", typeName(type) }, { "item", item },
            { "user", user });
        configDb->writeAudit(
            typeName(type), QStringLiteral("delete"), user, { QVariantList { item, QVariant(), QVariant() } });
    }
    return removed;
}

// Collects values only for the keys in the request, so fields the caller did not send stay out of
// the record. For a key such as "role_id" the object is looked up under "role" and its name takes
// the place of the id.
void ConfigFeature::auditChanges(EntityType type, quint64 id, const QVariantMap &data, const QString &item,
    const QString &user, const QVariantMap &previous, const QString &action)
{
    static const QString idSuffix = QStringLiteral("_id");
    static const QString nameKey = QStringLiteral("name");
    QVariantMap newValues;
    QVariantMap oldValues;
    QVariantMap current;
    bool currentRead = false;
    for (auto it = data.cbegin(); it != data.cend(); ++it) {
        const QString &key = it.key();
        QVariant newValue = it.value();
        QVariant oldValue = previous.value(key);
        // A reference is recorded by the names of the objects it points to, not by ids.
        if (key.endsWith(idSuffix)) {
            const QString reference = QString(key).remove(idSuffix);
            // The entity is read again at most once, and only when the request holds a reference:
            // the request has just the new id, while the entity as read back holds the object with
            // its name.
            if (!currentRead) {
                current = get(type, id);
                currentRead = true;
            }
            const QVariantMap before = previous.value(reference).toMap();
            const QVariantMap after = current.value(reference).toMap();
            // A reference without a named object is recorded as an explicit null.
            oldValue = before.contains(nameKey) ? before.value(nameKey) : QVariant::fromValue(nullptr);
            newValue = after.contains(nameKey) ? after.value(nameKey) : QVariant::fromValue(nullptr);
        }
        newValues.insert(key, newValue);
        // A key the entity did not have before gets no old value at all, which keeps it distinct
        // from one whose old value was null.
        if (previous.contains(key))
            oldValues.insert(key, oldValue);
    }
    const QString name = typeName(type);
    configDb->writeAudit(name, action, user,
        configDb->auditLog()->configurationChanges(name, id, newValues, item, user, oldValues, action));
}

// The check comes before the shortcut, so even an empty text throws when encryption is off. Empty
// text becomes empty bytes without the cipher, and decrypt turns them back into empty text.
QByteArray ConfigFeature::encrypt(const QString &text) const
{
    if (!isEncryptionEnabled())
        throw Exception(QStringLiteral("Trying to encrypt when encryption is disabled"));
    return text.isEmpty() ? QByteArray() : cipher.encryptString(text);
}

QString ConfigFeature::decrypt(const QByteArray &data) const
{
    if (!isEncryptionEnabled())
        throw Exception(QStringLiteral("Trying to decrypt when encryption is disabled"));
    return data.isEmpty() ? QString() : cipher.decrypt(data);
}

// m_keyPath has to be set before this runs: with an empty path the key is neither loaded nor
// shared, even when encryption is on.
void ConfigFeature::firstSetup(Extension::ExtensionManager *extensions, BaseConfig *database, ConfigDb *configDb)
{
    init(extensions);
    this->database = database;
    this->configDb = configDb;
    if (!isEncryptionEnabled() || m_keyPath.isEmpty())
        return;
    synchroniseKey();
}

// The first instance to start makes the key and publishes it; later instances take the published key over.
void ConfigFeature::synchroniseKey()
{
    const QString secret = database->getSecret(QLatin1String(KeySecretName));
    if (!secret.isEmpty()) {
        // Aborting on errors makes a damaged secret fail instead of being decoded with its stray
        // characters skipped. The size check then refuses valid Base64 of another length; the
        // expected 24 bytes take 32 characters.
        const auto decoded = QByteArray::fromBase64Encoding(secret.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (decoded && decoded.decoded.size() == TripleDesCipher::KeySize) {
            writeKeyFile(decoded.decoded);
        } else {
            VEK_LOG_ERROR(4333, DbCategory, "Shared secret is not a field key", { "m_keyPath", m_keyPath });
            // A key made now would be one that no other instance has, and what it encrypts could be read
            // nowhere else; only this instance's own key file may stand in.
            const QFileInfo keyFile(m_keyPath);
            if (!keyFile.exists() && !keyFile.isSymLink())
                throw Exception(QStringLiteral("The shared field-encryption key is not a whole key, and there is no "
                                               "key file to use instead: %1")
                                    .arg(m_keyPath));
        }
    }
    // This must follow writeKeyFile, or the cipher would hold the key the file had before, and
    // must precede publishKey, which reads the key from this file.
    cipher.loadOrCreateKeyFile(m_keyPath);
    // Only an absent secret is filled in; one that is present but malformed is left as it stands.
    if (secret.isEmpty())
        publishKey();
}

// Writes to a temporary file that commit() renames over m_keyPath. If an earlier step fails, the
// temporary file is discarded and an existing key file stays. A failure is logged, not thrown.
void ConfigFeature::writeKeyFile(const QByteArray &key)
{
    // Replaced whole or not at all, and private from the first byte.
    QSaveFile file(m_keyPath);
    if (!file.open(QIODevice::WriteOnly)) {
        VEK_LOG_WARNING(4329, DbCategory, "Can not open secret file", { "m_keyPath", m_keyPath });
    } else if (file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) && file.write(key) == key.size()
        && file.commit()) {
        return;
    }
    VEK_LOG_WARNING(
        4330, DbCategory, "Can not write to secret file", { "m_keyPath", m_keyPath }, { "error", file.errorString() });
}

void ConfigFeature::publishKey()
{
    QFile file(m_keyPath);
    if (!file.open(QIODevice::ReadOnly))
        VEK_LOG_WARNING(4331, DbCategory, "Can not open secret file", { "m_keyPath", m_keyPath });
    const QByteArray key = file.isOpen() ? file.read(TripleDesCipher::KeySize) : QByteArray();
    if (!database->setSecret(QLatin1String(KeySecretName), QString::fromLatin1(key.toBase64())))
        VEK_LOG_WARNING(4332, DbCategory, "Can not set secret to database", { "m_keyPath", m_keyPath });
}

QString randomHexUuid()
{
    return QString::fromLatin1(QUuid::createUuid().toRfc4122().toHex());
}

} // namespace vek::rest
