#pragma once

#include "common/base/dbprivate.h"
#include "common/base/tripledescipher.h"

#include <QMap>
#include <QObject>
#include <QReadWriteLock>
#include <QString>
#include <QVariantMap>

namespace vek::rest {

// One stored asymmetric key with its private key decrypted.
struct AsymmetricKey
{
    quint64 id = 0;
    QString name;
    QString description; // not filled from the database
    QString privateKey; // PEM
    quint64 number = 0; // the row's fourth column, carried unchanged
};

class AsymmetricKeyManagerTestAccess;

// The codes of the failures of the operations that use the keys.
extern const QMap<int, QString> asymmetricKeyErrors;

// An in-memory copy of the stored asymmetric keys that follows the database's change notifications and
// answers the choices of the policy's key selector. Notifications arrive on the database module's thread
// while the selector is read on its caller's.
class AsymmetricKeyManager : public QObject, public sql::DbPrivate
{
    Q_OBJECT

public:
    // secret: Base64 text of the 24 key bytes under which the private keys are stored; handed over by the
    // host from its configuration and never logged.
    explicit AsymmetricKeyManager(const QString &secret);
    ~AsymmetricKeyManager() override;

    // Books the insert and delete notifications, then loads every key.
    void init(Extension::ExtensionManager *extensionManager) override;

    // {"values": [0, id...], "labels": ["None", name...]} in ascending id order.
    QVariantMap selectorValues() const;

    void loadAll();
    void loadKey(quint64 id);

    void onExtensionEvent(const QVariantMap *event) override;

private:
    friend class AsymmetricKeyManagerTestAccess;

    // False for a row that lacks a column; the key is left untouched then.
    bool keyFromRow(const QVariant &row, AsymmetricKey *key) const;

    QMap<quint64, AsymmetricKey> m_keys;
    mutable QReadWriteLock m_lock;
    TripleDesCipher m_cipher;
};

} // namespace vek::rest
