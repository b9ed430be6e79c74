#pragma once

#include "common/base/dbprivate.h"
#include "common/base/tripledescipher.h"
#include "common/rest/entitytype.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace vek::rest {

class BaseConfig;
class ConfigDb;

// Base of the entity features: the public operations log and audit what is done for a user around the
// five type-specific operations of the derived feature; the first set-up shares the field-encryption key
// between the server instances of one database.
// The base is named in full so that a cast by name answers to "vek::sql::DbPrivate".
class ConfigFeature : public QObject, public vek::sql::DbPrivate
{
    Q_OBJECT

public:
    // The shared secret that carries the field-encryption key (Base64 of its 24 bytes).
    static constexpr const char *KeySecretName = "xpqgx_fbul_nho";

    explicit ConfigFeature(QObject *parent = nullptr);
    ~ConfigFeature() override;

    virtual void firstSetup(Extension::ExtensionManager *extensions, BaseConfig *database, ConfigDb *configDb);
    virtual QVariantMap get(EntityType type, quint64 id);
    virtual bool remove(QString *error, EntityType type, quint64 id, const QString &user);
    virtual QVariantList list(EntityType type);
    // The new id, 0 when refused.
    virtual quint64 add(EntityType type, const QVariantMap &data, QString *error, const QString &user);
    virtual bool update(EntityType type, quint64 id, const QVariantMap &data, QString *error, const QString &user);

    // Field encryption; both throw vek::Exception when the feature does not encrypt.
    QByteArray encrypt(const QString &text) const;
    QString decrypt(const QByteArray &data) const;
    // The entity's "name", or its id in decimal when it has none.
    QString itemName(EntityType type, quint64 id);

protected:
    virtual QVariantMap getEntity(EntityType type, quint64 id) = 0;
    virtual bool removeEntity(EntityType type, quint64 id, QString *error) = 0;
    virtual QVariantList listEntities(EntityType type) = 0;
    virtual quint64 addEntity(EntityType type, const QVariantMap &data, QString *error) = 0;
    virtual bool updateEntity(EntityType type, quint64 id, const QVariantMap &data, QString *error) = 0;
    virtual bool isEncryptionEnabled() const;
    virtual QString auxiliaryText() const;

    void auditChanges(EntityType type, quint64 id, const QVariantMap &data, const QString &item, const QString &user,
        const QVariantMap &previous, const QString &action);

    BaseConfig *database = nullptr;
    ConfigDb *configDb = nullptr;
    QString m_keyPath;
    TripleDesCipher cipher;

private:
    void synchroniseKey();
    void writeKeyFile(const QByteArray &key);
    void publishKey();
};

// 32 lower-case hexadecimal digits of a new random UUID.
QString randomHexUuid();

} // namespace vek::rest
