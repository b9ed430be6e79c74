#pragma once

#include "common/rest/configfeature.h"
#include "common/rest/user.h"

#include "common/rest/uservalidator.h"

#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <atomic>

namespace vek {
class ServiceRegistry;
}
namespace vek::schemaconfig {
class SchemaConfig;
}

namespace vek::rest {

// The users of the REST interface, kept as rows of the "setup" schema and reached only through its named
// commands; nothing is kept in memory. Look-ups answer the empty user (id 0) when nothing matches or the
// command fails. Ids above 65535 cannot travel in a command and are refused before one is sent.
class UserFeature : public ConfigFeature
{
    Q_OBJECT

public:
    // Cost of a new password hash.
    static constexpr int DefaultPasswordIterations = 600000;

    explicit UserFeature(ServiceRegistry *registry, QObject *parent = nullptr);
    ~UserFeature() override;

    void firstSetup(Extension::ExtensionManager *extensions, BaseConfig *database, ConfigDb *configDb) override;

    // The new id, 0 with `error` set.
    quint64 addUser(const User &user, QString &error);
    bool updateUser(const User &user, QString &error);
    User getUserById(quint64 id);
    User getUserByApiKey(const QString &apiKey);
    // A bare name, or a directory name, "/" and a user name; the one matching user.
    User getUserByName(const QString &name);
    // The same match; 0 unless exactly one user matches.
    quint64 getUserIdByName(const QString &name);
    User getUserByNameUnderDirectory(const QString &name, quint64 directoryId);
    // Cached directory users are left out.
    QList<User> getAllUsers();
    quint64 countUserInRole(quint64 roleId);
    // Removes one user; a local user's API key is cleared first.
    bool changeUserState(quint64 id);
    bool changeUserStateByDirectoryId(quint64 directoryId);

    // Validation by the type of the user's directory, then the role check; the new id, or 0 with `error`.
    quint64 validateNewUser(const QVariantMap &data, QString &error);
    // Validates, applies and stores a modification of the stored user.
    bool validateUserModification(quint64 id, const QVariantMap &modifications, QString &error);
    // Checks the clear password held in the user's details and trims the history for the new entry.
    bool checkPasswordPolicy(const QVariantMap &policy, User &user, QString &error);
    // Every role of the user exists.
    bool validateUserRoles(const User &user, QString &error);

    // The stored form "pbkdf2-sha256$<iterations>$<64 hex digits>" of a password and its salt.
    QString hashPassword(const QString &password, const QString &salt) const;
    // Whether the clear text is the user's password. A match against a hash of the old plain SHA-256 form
    // stores the new form in its place (and in the history) before answering.
    bool verifyPassword(const User &user, const QString &password);
    // Digits of "0123456789ABCDEF" from the system's secure generator.
    static QString randomHexString(int length);

    virtual QString defaultAdministratorPassword() const;
    virtual QString defaultAdministratorName() const;

    void setPasswordIterations(int iterations) { m_passwordIterations = iterations; }

protected:
    QVariantMap getEntity(EntityType type, quint64 id) override;
    bool removeEntity(EntityType type, quint64 id, QString *error) override;
    QVariantList listEntities(EntityType type) override;
    quint64 addEntity(EntityType type, const QVariantMap &data, QString *error) override;
    bool updateEntity(EntityType type, quint64 id, const QVariantMap &data, QString *error) override;

private:
    struct DirectoryInfo
    {
        bool found = false;
        QString name;
        qint32 type = 0;
    };

    // The name and type of a directory, read without decrypting its secrets: every user read needs them.
    DirectoryInfo directoryInfo(quint64 id);
    // The same through the directory feature; not found without one.
    DirectoryInfo storedDirectory(quint64 id);
    // A user by id, with the bare name as stored when asked.
    User userById(quint64 id, QString *storedName);
    // Whether the clear text matches a stored hash of either form.
    bool passwordMatches(const QString &stored, const QString &salt, const QString &password) const;
    // The field ids of the policy item of the schema; worked out once per schema engine.
    QStringList policyFieldIds(const schemaconfig::SchemaConfig *schema);
    // The check against the stored policy document; true when none is stored.
    bool checkStoredPasswordPolicy(User &user, QString &error);
    User basicUserFromRow(const QVariantList &row);
    User userFromRow(const QVariantList &row);
    Rights rightsForUser(const User &user);
    // The rows of a look-up; false (logged with the id and message) when the command failed.
    bool query(
        const QString &command, const QVariantList &arguments, QVariantList &rows, int msgid, const char *message);
    // Every match of a bare name, or the one of the named directory; complete users unless basic.
    QList<User> usersByName(const QString &name, bool basic, int msgid);
    void createDefaultAdministrator();
    bool apiKeyTaken(const QString &apiKey, quint64 ownId);

    LdapUserValidator m_ldapValidator;
    ServiceRegistry *m_registry;
    std::atomic<int> m_passwordIterations { DefaultPasswordIterations };
    QMutex m_schemaMutex;
    const schemaconfig::SchemaConfig *m_schemaSource = nullptr;
    QStringList m_policyFieldIds;
};

} // namespace vek::rest
