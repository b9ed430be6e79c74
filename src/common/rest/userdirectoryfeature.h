#pragma once

#include "common/rest/configfeature.h"
#include "common/rest/userdirectory.h"

#include <QList>
#include <QMutex>
#include <QString>

#include <functional>
#include <memory>

namespace vek {
class ServiceRegistry;
}

namespace vek::rest {

class SsoManager;

// The user directories, kept as rows of the "setup" schema; only their display order is held in memory
// (and in the settings value "/admin/userdirectory", shared by the server instances). Secret fields of
// LDAP, Active Directory and single sign-on directories are stored as Base64 of their ciphertext.
class UserDirectoryFeature : public ConfigFeature
{
    Q_OBJECT

public:
    static constexpr const char *OrderPath = "/admin/userdirectory";

    UserDirectoryFeature(ServiceRegistry *registry, const QString &dataDirectory, QObject *parent = nullptr);
    ~UserDirectoryFeature() override;

    void firstSetup(Extension::ExtensionManager *extensions, BaseConfig *database, ConfigDb *configDb) override;

    // False, `out` untouched, when there is no such directory; a directory outside the order is found.
    bool getDirectoryById(UserDirectory &out, quint64 id);
    // The directories of the order list, in its order, secret fields in clear.
    QList<UserDirectory> listAllDirectories();
    // The enabled single sign-on directory the database module reports as active.
    bool getActiveDirectory(UserDirectory &out);
    // Listed single sign-on directories whose role configuration names the role.
    quint64 countDirectoriesUsingRole(quint64 roleId);

    // Storage of a record; the new id (appended to the order), 0 with `error` set when refused.
    quint64 addDirectory(const UserDirectory &directory, QString &error);
    bool updateDirectory(const UserDirectory &directory, QString &error);

    // Validates the change by the stored directory's type and stores it. A single sign-on directory is
    // validated whole: the stored one with the change merged in, its type and role option unchanged; with
    // notifySsoManager the stored change then goes to the single sign-on manager.
    bool modifyDirectory(quint64 id, const QVariantMap &data, QString &error, bool notifySsoManager);

protected:
    QVariantMap getEntity(EntityType type, quint64 id) override;
    bool removeEntity(EntityType type, quint64 id, QString *error) override;
    QVariantList listEntities(EntityType type) override;
    quint64 addEntity(EntityType type, const QVariantMap &data, QString *error) override;
    bool updateEntity(EntityType type, quint64 id, const QVariantMap &data, QString *error) override;
    bool isEncryptionEnabled() const override;
    void onExtensionEvent(const QVariantMap *event) override;

    quint64 createDirectory(const QVariantMap &data, QString &error);
    // Error texts of refusals after the id was found in the order are REST error bodies.
    bool removeDirectory(quint64 id, QString &error);
    // The stored single sign-on directory as a request object with the change merged in; "idp" and "sp"
    // are merged entry by entry, and "allow_local_user" falls back to false unless the change gives it.
    static QVariantMap mergeDirectoryData(const UserDirectory &stored, const QVariantMap &data);
    static QVariantMap mergeSubMap(QVariantMap stored, const QVariantMap &changes);
    // "FORBIDDEN" when the type or the role option would change or a role map is missing.
    static QString checkSsoModification(const UserDirectory &stored, const QVariantMap &merged);

    // Changes the order list and stores the result. Changes are serialised up to the store, so that an
    // older copy of the list is never saved over a newer one.
    void changeDirectoryOrder(const std::function<void(QList<qint64> &order)> &change);
    void saveDirectoryOrder(const QList<qint64> &order);
    QList<qint64> reloadDirectoryOrder();

    ServiceRegistry *registry;
    QList<qint64> directoryOrder;
    QMutex orderMutex;

private:
    // The registry's single sign-on manager for an OpenID Connect or SAML directory, else null.
    SsoManager *ssoManagerFor(int directoryType) const;
    // Null for a type name outside the table.
    std::unique_ptr<EntityValidator> validatorFor(int directoryType) const;
    void createDefaultLocalDirectory();
    void createSystemDirectory();
    UserDirectory directoryFromRow(const QVariantList &row) const;
    // The first row of a command that answers one directory; false (logged) when there is none.
    bool firstDirectoryRow(const QString &command, const QVariantList &arguments, QVariantList &row, int failedId,
        const char *failed, int missingId, const char *missing, quint64 id = 0);
    void encryptField(QVariantMap &map, const QString &key) const;
    void decryptField(QVariantMap &map, const QString &key) const;
    // The secret fields of the directory's type, each passed through `apply`.
    void forSecretFields(
        UserDirectory &directory, void (UserDirectoryFeature::*apply)(QVariantMap &, const QString &) const) const;

    // Held from a change of the order list until its copy is stored, by a reload from its read of the
    // stored text until the list is replaced, and by a notification's check whether the write was ours.
    QMutex m_orderSaveMutex;
};

} // namespace vek::rest
