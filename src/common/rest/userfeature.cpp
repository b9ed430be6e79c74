/*
 * Stores and reads users through the commands of the "setup" schema and answers the entity calls
 * for users. A row read back becomes a User whose name is qualified by its directory, with the
 * rights of its roles merged in. Request data passes through validateNewUser or
 * validateUserModification, which choose the rules by directory type, check the roles and hand the
 * user to addUser or updateUser. Those two hash the clear password just before storing it, so the
 * password policy has to run earlier. Id 0 stands for "no such user", and refusals travel as text
 * in the error argument.
 */
#include "common/rest/userfeature.h"

#include "common/base/commonfunctions.h"
#include "common/base/exception.h"
#include "common/base/serviceregistry.h"
#include "common/config/coreconfigloader.h"
#include "common/log/log.h"
#include "common/rest/baseconfig.h"
#include "common/rest/featurecommon.h"
#include "common/rest/rolefeature.h"
#include "common/rest/setupcommand.h"
#include "common/rest/userdirectory.h"
#include "common/rest/userdirectoryfeature.h"
#include "common/schemaconfig/schemaconfig.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <openssl/evp.h>

#include <QMutexLocker>
#include <QSet>

namespace vek::rest {

namespace {

const char *const Category = "common.rest.db";
const QString PasswordKey = QStringLiteral("password");
const QString SaltKey = QStringLiteral("salt");
const QString OldPasswordsKey = QStringLiteral("old_passwords");
const QString ApiKeyKey = QStringLiteral("api_key");
// Start of the current stored form: prefix, iteration count, "$" and the key in hex.
// passwordMatches expects exactly three parts when it splits the whole text at "$", so the prefix
// must keep its single "$" at the end.
const QString PasswordPrefix = QStringLiteral("pbkdf2-sha256$");
const QString ApiKeyTaken
    = QStringLiteral("API keys must be unique; this API key is already assigned to an other user");
const QString SessionSettingsPath = QStringLiteral("/admin/config/session");
const QString PasswordPolicyPath = QStringLiteral("/admin/config/password");
const QString ManagementUser = QStringLiteral("SYSTEM/management");
// Written as it stands, so that every first start stores the same text.
const QString DefaultSessionSettings
    = QStringLiteral("{ \"allowCrossIpSessions\": false, \"allowDuplicateSession\": true, \"sessionTimeout\": 300000, "
                     "\"absoluteSessionTimeout\": 0 }");

// The older password form. Salt comes before password, both as UTF-8; another order would make the
// stored hashes of this form unverifiable.
QString sha256Hex(const QString &salt, const QString &password)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(salt.toUtf8() + password.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Derives 32 bytes and returns them as 64 hex digits. The salt goes in as the UTF-8 bytes of its
// text and is not decoded from hex first; changing that or the key length would stop stored
// passwords from matching.
QByteArray pbkdf2(const QString &password, const QString &salt, int iterations)
{
    const QByteArray clear = password.toUtf8();
    const QByteArray saltBytes = salt.toUtf8();
    QByteArray key(32, '\0');
    if (PKCS5_PBKDF2_HMAC(clear.constData(), clear.size(),
            reinterpret_cast<const unsigned char *>(saltBytes.constData()), saltBytes.size(), iterations, EVP_sha256(),
            key.size(), reinterpret_cast<unsigned char *>(key.data()))
        != 1)
        return QByteArray();
    return key.toHex();
}

// Matches exactly what sha256Hex produces. The newer form contains "$" and letters beyond f, so
// the two cannot be mistaken for each other.
bool isOldForm(const QString &hash)
{
    static const QRegularExpression oldForm(QStringLiteral("^[0-9a-f]{64}$"));
    return oldForm.match(hash).hasMatch();
}

} // namespace

UserFeature::UserFeature(ServiceRegistry *registry, QObject *parent)
    : ConfigFeature(parent)
    , m_registry(registry)
{
}

UserFeature::~UserFeature() = default;

void UserFeature::firstSetup(Extension::ExtensionManager *extensions, BaseConfig *database, ConfigDb *configDb)
{
    // The base class has to run first, since the lines below use the database pointer.
    ConfigFeature::firstSetup(extensions, database, configDb);
    // With a value present, neither the session settings nor the administrator is written again,
    // so later changes to them survive a restart.
    if (!this->database->fetchParameter(QStringLiteral("_/first_setup")).isEmpty())
        return;
    this->database->addParameter(SessionSettingsPath, DefaultSessionSettings);
    createDefaultAdministrator();
}

void UserFeature::createDefaultAdministrator()
{
    const QVariantMap details { { QStringLiteral("email"), QStringLiteral("admin@localhost") },
        { PasswordKey, defaultAdministratorPassword() }, { ApiKeyKey, randomHexString(36) } };
    // The password is still in clear here and the API key still among the details; addUser hashes
    // the first and moves the second to its own column.
    const User user(
        defaultAdministratorName(), QStringLiteral("Administrator"), { QStringLiteral("1") }, {}, details, 0, 1, 1, 1);
    QString error;
    addUser(user, error);
}

QString UserFeature::defaultAdministratorPassword() const
{
    // A setting, not a built-in password; empty unless the core configuration sets it.
    const auto *configuration = m_registry ? m_registry->get<core::CoreConfigLoader>() : nullptr;
    return configuration ? configuration->welcomeWizardPassword() : QString();
}

QString UserFeature::defaultAdministratorName() const
{
    return QStringLiteral("svwelcomewizard");
}

QVariantMap UserFeature::getEntity(EntityType type, quint64 id)
{
    setupcommand::checkType(type, USER);
    const User user = getUserById(id);
    // An unknown id or a failed query yields a default User with id 0, which is reported as an
    // empty map.
    return user.id == 0 ? QVariantMap() : user.toJson();
}

QVariantList UserFeature::listEntities(EntityType type)
{
    setupcommand::checkType(type, USER);
    QVariantList list;
    for (const User &user : getAllUsers())
        list.append(user.toJson());
    return list;
}

// Removal changes the state of the row instead of deleting it. The reason for a refusal goes to
// the log, and the error argument is left alone.
bool UserFeature::removeEntity(EntityType type, quint64 id, QString *)
{
    setupcommand::checkType(type, USER);
    return changeUserState(id);
}

quint64 UserFeature::addEntity(EntityType type, const QVariantMap &data, QString *error)
{
    setupcommand::checkType(type, USER);
    return withErrorText(error, [&](QString &text) { return validateNewUser(data, text); });
}

bool UserFeature::updateEntity(EntityType type, quint64 id, const QVariantMap &data, QString *error)
{
    setupcommand::checkType(type, USER);
    return withErrorText(error, [&](QString &text) { return validateUserModification(id, data, text); });
}

// Runs a command that answers a list of rows, each a list of columns. On failure it logs under the
// caller's message id and leaves rows untouched; success with no rows is still true, so callers
// test for emptiness themselves.
bool UserFeature::query(
    const QString &command, const QVariantList &arguments, QVariantList &rows, int msgid, const char *message)
{
    QVariant results;
    QString error;
    if (!invoke(command, arguments, &results, &error)) {
        VEK_LOG_WARNING(msgid, Category, message, { "error", error });
        return false;
    }
    rows = results.toList();
    return true;
}

// Reads only name and type, straight from the directory row, for use while rows are turned into
// users. An id out of range, a failed command and a row with fewer than six columns all come back
// as not found, with nothing logged here.
UserFeature::DirectoryInfo UserFeature::directoryInfo(quint64 id)
{
    DirectoryInfo info;
    QVariant results;
    QString error;
    if (!setupcommand::fitsId(id)
        || !invoke(
            "setup.getDirectoryById", QVariantList { setupcommand::id(id), setupcommand::flag(0) }, &results, &error))
        return info;
    const QVariantList row = results.toList().value(0).toList();
    if (row.size() < 6)
        return info;
    info.found = true;
    info.name = row.at(1).toString();
    info.type = UserDirectory::typeFromName(row.at(2).toString());
    return info;
}

// The same facts as directoryInfo, but obtained through the directory feature; without that
// feature no directory is found. The paths that add, change or remove a user use this one, so they
// refuse to work when it is absent.
UserFeature::DirectoryInfo UserFeature::storedDirectory(quint64 id)
{
    DirectoryInfo info;
    UserDirectory directory;
    UserDirectoryFeature *directories = storeFeature<UserDirectoryFeature>(m_registry);
    if (!directories || !directories->getDirectoryById(directory, id))
        return info;
    info.found = true;
    info.name = directory.name;
    info.type = directory.directory_type;
    return info;
}

// Fills the cheap part of a user: columns 0 id, 1 name, 2 display name, 4 state, 6 directory id
// and 8 the role ids joined by commas. Columns 3, 5 and 7 are left to userFromRow.
User UserFeature::basicUserFromRow(const QVariantList &row)
{
    User user;
    user.id = row.value(0).toULongLong();
    user.name = row.value(1).toString();
    user.display_name = row.value(2).toString();
    user.state = row.value(4).toUInt();
    user.directory_id = row.value(6).toULongLong();
    user.roles = row.value(8).toString().split(',');
    // Without a directory feature the name stays bare and the type unknown (0); a directory that cannot
    // be read leaves an empty directory name and type 0.
    user.directory_type = 0;
    if (!storeFeature<UserDirectoryFeature>(m_registry))
        return user;
    const DirectoryInfo directory = directoryInfo(user.directory_id);
    user.directory_type = directory.type;
    const bool singleSignOn = directory.type == 4 || directory.type == 5;
    // The name becomes "directory/user": name "anna" in directory "Corp" reads "Corp/anna". For
    // types 4 and 5 the display name takes the second place, so the stored name cannot be
    // recovered from the result. Code that writes the user back must fetch it separately, as
    // userById allows.
    user.name = directory.name + '/' + (singleSignOn ? user.display_name : user.name);
    return user;
}

// Completes a basic user with settings, details, API key and rights. The rights come last because
// they are worked out from the roles and id already set.
User UserFeature::userFromRow(const QVariantList &row)
{
    User user = basicUserFromRow(row);
    user.ui_settings = jsonToVariantMap(row.value(3).toString());
    user.details = jsonToVariantMap(row.value(7).toString());
    const QString apiKey = row.value(5).toString();
    // The key has its own column but travels among the details. updateUser fills the column from
    // this entry and sends it empty when the entry is missing, so leaving it out here would drop
    // the key at the next update.
    if (!apiKey.isEmpty())
        user.details.insert(ApiKeyKey, apiKey);
    user.rights = rightsForUser(user);
    return user;
}

QStringList UserFeature::policyFieldIds(const schemaconfig::SchemaConfig *schema)
{
    // The schema's item list is fixed once the engine is built; its generated selector values, which
    // would cost a role query each, are not needed here.
    QMutexLocker locker(&m_schemaMutex);
    // The cached list belongs to one schema object; a different pointer makes it be built again.
    // An empty list is cached like any other, so a schema without a "policy" item is not searched
    // on every call.
    if (schema == m_schemaSource)
        return m_policyFieldIds;
    m_policyFieldIds.clear();
    for (const QVariant &item : schema->schema(false).value(QStringLiteral("schema")).toList()) {
        const QVariantMap map = item.toMap();
        if (map.value(QStringLiteral("id")).toString() != QLatin1String("policy"))
            continue;
        for (const QVariant &field : map.value(QStringLiteral("fields")).toList())
            m_policyFieldIds.append(field.toMap().value(QStringLiteral("id")).toString());
        break;
    }
    m_schemaSource = schema;
    return m_policyFieldIds;
}

Rights UserFeature::rightsForUser(const User &user)
{
    RoleFeature *roleFeature = storeFeature<RoleFeature>(m_registry);
    if (!roleFeature)
        return Rights();
    Rights rights;
    for (const QString &roleId : user.roles) {
        const Rights granted = roleFeature->getRightsById(roleId.toULongLong());
        for (auto it = granted.cbegin(); it != granted.cend(); ++it) {
            // Creates the entry on first use, so the result is the union over all roles: if one
            // role grants "read" and another "read" and "write" for the same key, the user ends up
            // with "read" and "write" once each.
            QStringList &levels = rights[it.key()];
            levels.append(it.value());
            levels.removeDuplicates();
        }
    }
    // While the management account exists, everybody else may write every policy category they can see.
    const auto *schema = m_registry->get<schemaconfig::SchemaConfig>();
    if (!schema)
        return rights;
    const quint64 management = getUserIdByName(ManagementUser);
    // Without the account nothing is added, and the account itself keeps just what its roles
    // grant.
    if (management == 0 || management == user.id)
        return rights;
    for (const QString &field : policyFieldIds(schema)) {
        // Looked up with find and not with the index operator, so a category no role has granted
        // is not created by this step.
        auto it = rights.find(field);
        if (it != rights.end())
            it->append(QStringLiteral("write"));
    }
    return rights;
}

User UserFeature::getUserById(quint64 id)
{
    return userById(id, nullptr);
}

// Hands out the bare name of column 1 through storedName, because the returned user carries the
// qualified one. When the user is not found, storedName stays as the caller left it.
User UserFeature::userById(quint64 id, QString *storedName)
{
    QVariantList rows;
    // Checked before the conversion, so an id beyond the command's range counts as not found and
    // no query is sent.
    if (!setupcommand::fitsId(id)
        || !query("setup.getUserById", { setupcommand::id(id), setupcommand::flag(0) }, rows, 382,
            "Query user by id request failed")
        || rows.isEmpty())
        return User();
    const QVariantList row = rows.first().toList();
    if (storedName)
        *storedName = row.value(1).toString();
    return userFromRow(row);
}

User UserFeature::getUserByApiKey(const QString &apiKey)
{
    QVariantList rows;
    // Users without an API key are stored with an empty one, so an empty key identifies nobody and
    // is turned away before the query.
    if (apiKey.isEmpty()
        || !query("setup.getUserByApiKey", { apiKey, setupcommand::flag(0) }, rows, 1196,
            "Query user by apikey request failed"))
        return User();
    return rows.isEmpty() ? User() : userFromRow(rows.first().toList());
}

// Expects the bare name as stored, without a directory part.
User UserFeature::getUserByNameUnderDirectory(const QString &name, quint64 directoryId)
{
    QVariantList rows;
    if (!setupcommand::fitsId(directoryId)
        || !query("setup.getUserByNameUnderDirectory", { name, setupcommand::id(directoryId), setupcommand::flag(0) },
            rows, 4101, "Query user by name under directory request failed"))
        return User();
    return rows.isEmpty() ? User() : userFromRow(rows.first().toList());
}

// Returns one user or none. A bare name counts only when it is unique: with "anna" in directories
// A and B, "anna" finds nobody while "B/anna" finds the second. The basic flag chooses between the
// cheap and the complete reading of each row.
QList<User> UserFeature::usersByName(const QString &name, bool basic, int msgid)
{
    const auto [bare, directory] = splitUserName(name, '/');
    QVariantList rows;
    if (!query(
            "setup.getUsersByName", { bare, setupcommand::flag(0) }, rows, msgid, "Query user by name request failed"))
        return {};
    QList<User> users;
    for (const QVariant &row : rows) {
        User user = basic ? basicUserFromRow(row.toList()) : userFromRow(row.toList());
        // With a directory part: the first user of that directory, whatever the letter case of its name.
        if (directory.isEmpty())
            users.append(std::move(user));
        else if (splitUserName(user.name, '/').second == directory)
            return { user };
    }
    // With a directory part this point is reached only if no row belonged to that directory.
    if (!directory.isEmpty() || users.size() != 1)
        return {};
    return users;
}

User UserFeature::getUserByName(const QString &name)
{
    const QList<User> users = usersByName(name, false, 2091);
    return users.isEmpty() ? User() : users.first();
}

// Must read basic rows. rightsForUser calls this method, and complete rows would call
// rightsForUser again, without end.
quint64 UserFeature::getUserIdByName(const QString &name)
{
    const QList<User> users = usersByName(name, true, 379);
    return users.isEmpty() ? 0 : users.first().id;
}

QList<User> UserFeature::getAllUsers()
{
    QVariantList rows;
    QList<User> users;
    if (!query("setup.getAllUsers", { setupcommand::flag(0) }, rows, 383, "Query users request failed"))
        return users;
    for (const QVariant &row : rows) {
        User user = userFromRow(row.toList());
        // Cached rows are kept out of the list but stay in the store, where addUser can bring them
        // back.
        if (user.state != User::CachedState)
            users.append(std::move(user));
    }
    return users;
}

// Zero means no users, but also an id out of range or a failed query; the caller cannot tell these
// apart.
quint64 UserFeature::countUserInRole(quint64 roleId)
{
    QVariantList rows;
    if (!setupcommand::fitsId(roleId)
        || !query("setup.countUserInRole", { setupcommand::id(roleId) }, rows, 4843,
            "Query couting number in a role request failed"))
        return 0;
    return rows.isEmpty() ? 0 : rows.first().toList().value(0).toULongLong();
}

// Marks a user as removed. In a local directory (type 1) the API key is emptied first through the
// normal modification path, and the state is changed only after that has succeeded.
bool UserFeature::changeUserState(quint64 id)
{
    const User user = getUserById(id);
    const DirectoryInfo directory = storedDirectory(user.directory_id);
    if (!directory.found) {
        VEK_LOG_INFO(4823, Category, "Failed to remove user. Userdirectory does not exist",
            { "user_id", QString::number(id) }, { "dir_id", QString::number(user.directory_id) });
        return false;
    }
    QString error;
    if (directory.type == 1 && !validateUserModification(id, { { ApiKeyKey, QString() } }, error)) {
        VEK_LOG_WARNING(4824, Category, "Failed to remove user apikey", { "error", error });
        return false;
    }
    QVariant results;
    if (!invoke("setup.changeUserState",
            QVariantList { setupcommand::id(user.id), setupcommand::flag(1), setupcommand::flag(0) }, &results,
            &error)) {
        VEK_LOG_WARNING(
            4204, Category, "Failed to update user state", { "user_id", QString::number(id) }, { "error", error });
        return false;
    }
    // A command that ran is not enough: its first column must be 1, otherwise the removal counts
    // as failed.
    return results.toList().value(0).toList().value(0).toInt() == 1;
}

// True means that the command ran. Unlike changeUserState, it does not look at the answer, so a
// directory without users is no failure here.
bool UserFeature::changeUserStateByDirectoryId(quint64 directoryId)
{
    QVariant results;
    QString error;
    if (!setupcommand::fitsId(directoryId)
        || !invoke("setup.changeUserStateByDirectoryId",
            QVariantList { setupcommand::id(directoryId), setupcommand::flag(1), setupcommand::flag(0) }, &results,
            &error)) {
        VEK_LOG_ERROR(1883, Category, "Failed to delete users of user directory",
            { "directoryID", QString::number(directoryId) }, { "error", error });
        return false;
    }
    return true;
}

bool UserFeature::checkStoredPasswordPolicy(User &user, QString &error)
{
    // Without a policy document no check runs and the history is left as it is.
    const QString text = database ? database->fetchParameter(PasswordPolicyPath) : QString();
    // On success the user is changed as well: checkPasswordPolicy puts the shortened password
    // history into its details.
    return text.isEmpty() || checkPasswordPolicy(jsonToVariantMap(text), user, error);
}

// Chooses the rules by directory type: 1 uses the local rules and the password policy, 2 and 3 the
// LDAP rules, while 4 and 5 (single sign-on) are refused as "FORBIDDEN" and other types as
// "INVALID". Returns the id of the new user, or 0 with the reason in error.
quint64 UserFeature::validateNewUser(const QVariantMap &data, QString &error)
{
    static const QString DirectoryIdKey = QStringLiteral("directory_id");
    if (!data.contains(DirectoryIdKey)) {
        error = QStringLiteral("MISSING");
        VEK_LOG_INFO(1864, Category, "Validating new user data failed", { "error", error });
        return 0;
    }
    const DirectoryInfo directory = storedDirectory(data.value(DirectoryIdKey).toULongLong());
    if (!directory.found) {
        error = QStringLiteral("INVALID");
        VEK_LOG_INFO(1865, Category, "Validating new user data failed. Invalid user directory ID", { "error", error });
        return 0;
    }
    User user;
    switch (directory.type) {
    case 1: {
        error = LocalUserValidator().validateNew(data);
        if (!error.isEmpty())
            break;
        user = User::fromLocalUserJson(data);
        // The result can be ignored, because a refusal leaves its text in error, which is tested
        // after the switch. The check needs the clear password and therefore comes before addUser.
        checkStoredPasswordPolicy(user, error);
        break;
    }
    case 2:
    case 3:
        error = m_ldapValidator.validateNew(data);
        if (error.isEmpty())
            user = User::fromLdapUserJson(data);
        break;
    case 4:
    case 5:
        error = QStringLiteral("FORBIDDEN");
        break;
    default:
        error = QStringLiteral("INVALID");
    }
    if (error.isEmpty()) {
        VEK_LOG_DEBUG(3830, Category, "Validating user roles");
        if (validateUserRoles(user, error))
            return addUser(user, error);
    }
    VEK_LOG_INFO(1195, Category, "Validating new user data failed", { "error", error });
    return 0;
}

// Loads the stored user, applies the changes to that copy and writes the whole user back. The
// roles are checked even if the change does not touch them, since the user is stored complete.
bool UserFeature::validateUserModification(quint64 id, const QVariantMap &modifications, QString &error)
{
    // The row's own name goes back: the qualified name's user part is the display name of a single
    // sign-on user, and empty when that holds "/".
    QString storedName;
    User user = userById(id, &storedName);
    user.name = storedName;
    if (user.id == 0) {
        error = QStringLiteral("NOTEXISTS");
        VEK_LOG_INFO(
            1866, Category, "Validation of user modification data failed. User does not exist", { "error", error });
        return false;
    }
    const DirectoryInfo directory = storedDirectory(user.directory_id);
    if (!directory.found) {
        error = QStringLiteral("INVALID");
        VEK_LOG_INFO(1867, Category, "Validation of user modification data failed. Userdirectory does not exist",
            { "id", QString::number(user.directory_id) });
        return false;
    }
    switch (directory.type) {
    case 1:
        error = LocalUserValidator().validateModification(modifications);
        if (error.isEmpty())
            error = applyLocalUserModification(modifications, user);
        // addUser and updateUser store a salt beside each password, so a password without a salt
        // is a new one, still in clear. Only then does the policy apply; for other changes the
        // details hold a hash, which would be measured in place of the password.
        if (error.isEmpty() && user.details.contains(PasswordKey) && !user.details.contains(SaltKey))
            checkStoredPasswordPolicy(user, error);
        break;
    case 2:
    case 3:
        error = m_ldapValidator.validateModification(modifications);
        if (error.isEmpty())
            error = applyLdapUserModification(modifications, user);
        break;
    case 4:
    case 5:
        error = applySsoUserModification(modifications, user);
        break;
    default:
        break;
    }
    if (error.isEmpty()) {
        VEK_LOG_DEBUG(3831, Category, "Validating user roles");
        if (validateUserRoles(user, error))
            return updateUser(user, error);
    }
    VEK_LOG_INFO(1868, Category, "Validation of user modification data failed", { "error", error });
    return false;
}

// Tests the clear password and prepares the history for the hash that follows. A minimum length of
// 0 sets no limit. The first rule broken gives the error text, and the user is then left
// unchanged.
bool UserFeature::checkPasswordPolicy(const QVariantMap &policy, User &user, QString &error)
{
    static const QString MinimumKey = QStringLiteral("minimum_password_length");
    // Static, so the patterns are built once. They are tested in this order and know ASCII letters
    // only: an accented letter or a space counts as non-alphanumeric.
    static const struct
    {
        QRegularExpression pattern;
        const char *reason;
    } Classes[] = {
        { QRegularExpression(QStringLiteral("[a-z]")),
            "Must have at least 1 lowercase letter of European languages (a through z)" },
        { QRegularExpression(QStringLiteral("[A-Z]")),
            "Must have at least 1 uppercase letter of European languages (A through Z)" },
        { QRegularExpression(QStringLiteral("[0-9]")), "Must have at least 1 base 10 digits (0 through 9)" },
        { QRegularExpression(QStringLiteral("[^A-Za-z0-9]")),
            "Must have at least 1 non-alphanumeric characters (special characters): "
            "(~!@#$%^&*_-+=`|(){}[]:;\"'<>,.?/)" },
    };

    const QString password = user.details.value(PasswordKey).toString();
    const uint range = policy.value(QStringLiteral("password_history_range")).toUInt();
    const uint minimum = policy.value(MinimumKey).toUInt();
    if (minimum != 0 && uint(password.size()) < minimum) {
        error = QStringLiteral("Password must have at least %1 characters.").arg(minimum);
        return false;
    }
    if (policy.value(QStringLiteral("password_complexity")).toBool()) {
        for (const auto &characterClass : Classes) {
            if (!characterClass.pattern.match(password).hasMatch()) {
                error = QStringLiteral("The given password does not meet password policy: %1")
                            .arg(QLatin1String(characterClass.reason));
                return false;
            }
        }
    }
    QVariantList history = user.details.value(OldPasswordsKey).toList();
    if (range > 0 && !history.isEmpty()) {
        // The newest entry is at the front, so the oldest go first. With a range of 3 and five
        // stored entries, the new password is compared with the latest three.
        while (uint(history.size()) > range)
            history.removeLast();
        for (const QVariant &entry : history) {
            const QVariantMap earlier = entry.toMap();
            // Entries keep the form they were stored in.
            if (passwordMatches(earlier.value(PasswordKey).toString(), earlier.value(SaltKey).toString(), password)) {
                error = range == 1
                    ? QStringLiteral("Your new password must be different from your last password")
                    : QStringLiteral("Your new password must be different from your last %1 passwords").arg(range);
                return false;
            }
        }
    }
    // Leaves room for the entry updateUser puts in front: with a range of 3 two entries stay, and
    // the new one makes three. With a range of 0 the size test is always true, and the emptiness
    // test is what ends the loop.
    while (!history.isEmpty() && uint(history.size()) >= range)
        history.removeLast();
    // Stored even when the list is empty, because the presence of this key tells addUser and
    // updateUser to record the new hash.
    user.details.insert(OldPasswordsKey, history);
    return true;
}

bool UserFeature::validateUserRoles(const User &user, QString &error)
{
    static const QString RetrievalFailed = QStringLiteral("Error when retrieving user roles");
    if (user.roles.isEmpty()) {
        VEK_LOG_INFO(3826, Category, "User roles validation: Roles is empty");
        error = QStringLiteral("User roles must not be empty");
        return false;
    }
    if (!m_registry) {
        VEK_LOG_WARNING(3827, Category, "User roles validation: Service Registry is not initialized");
        error = RetrievalFailed;
        return false;
    }
    RoleFeature *roleFeature = storeFeature<RoleFeature>(m_registry);
    if (!roleFeature) {
        VEK_LOG_WARNING(3828, Category, "User roles validation: RoleFeature is not configured");
        error = RetrievalFailed;
        return false;
    }
    QSet<quint64> existing;
    // All role ids are read once, so the loop below needs no query for each role.
    for (const Role &role : roleFeature->getAllRoles(false))
        existing.insert(role.id);
    for (const QString &text : user.roles) {
        // Text that is not a number reads as 0 and is refused unless a role with id 0 exists.
        const quint64 roleId = text.toULongLong();
        if (!existing.contains(roleId)) {
            VEK_LOG_INFO(3829, Category, "User roles validation: User role doesn't exist",
                { "roleId", QString::number(roleId) });
            error = QStringLiteral("User role doesn't exist: %1").arg(roleId);
            return false;
        }
    }
    return true;
}

// The user's own key is no conflict. A new user passes 0, which is no holder's id, so any holder
// counts; empty keys may be shared.
bool UserFeature::apiKeyTaken(const QString &apiKey, quint64 ownId)
{
    if (apiKey.isEmpty())
        return false;
    const quint64 holder = getUserByApiKey(apiKey).id;
    return holder != 0 && holder != ownId;
}

// Expects the password in clear and the bare user name. Returns the new id, the id of a revived
// cached row, or 0 with error set.
quint64 UserFeature::addUser(const User &user, QString &error)
{
    QVariantMap details = user.details;
    if (details.contains(PasswordKey)) {
        const QString salt = randomHexUuid();
        const QString hash = hashPassword(details.value(PasswordKey).toString(), salt);
        details.insert(SaltKey, salt);
        details.insert(PasswordKey, hash);
        // The history starts with the first password itself, under the same salt and hash, so the
        // next change can be compared with it.
        if (details.contains(OldPasswordsKey))
            details.insert(OldPasswordsKey, QVariantList { QVariantMap { { SaltKey, salt }, { PasswordKey, hash } } });
    }
    // Taken out, not copied, so the key goes into its own column and not into the stored details.
    const QString apiKey = details.take(ApiKeyKey).toString();
    if (apiKeyTaken(apiKey, 0)) {
        error = ApiKeyTaken;
        return 0;
    }
    if (!setupcommand::fitsId(user.directory_id)) {
        error = QStringLiteral("NOTEXISTS");
        VEK_LOG_WARNING(1835, Category, "User could not be inserted", { "out_error", error });
        return 0;
    }

    QVariant results;
    int rc = 0;
    const QVariantList arguments { user.name, user.display_name, variantMapToJson(user.ui_settings),
        setupcommand::flag(quint8(user.state)), apiKey, setupcommand::id(user.directory_id), variantMapToJson(details),
        user.roles.join(',') };
    if (invoke("setup.addUser", arguments, &results, &error, &rc))
        return results.toList().value(0).toList().value(0).toULongLong();

    errorName(rc, error);
    if (error == QStringLiteral("UNIQUE")) {
        // A directory user seen again after it was cached takes its old row back.
        const User existing = getUserByNameUnderDirectory(user.name, user.directory_id);
        // Only for types 2 and 3, and only if the cached row has the same "dn"; an equal name
        // alone does not show that it is the same directory entry.
        if (existing.id != 0 && (user.directory_type == 2 || user.directory_type == 3)
            && existing.state == User::CachedState && user.details.value("dn") == existing.details.value("dn")) {
            // Copied from the user as given, whose name is bare and whose password, if any, is
            // still in clear for updateUser to hash. Only the id and the interface settings come
            // from the old row.
            User revived = user;
            revived.id = existing.id;
            revived.ui_settings = existing.ui_settings;
            // Removes "UNIQUE", which would otherwise stay behind as an error after a successful
            // revival.
            error.clear();
            if (updateUser(revived, error))
                return existing.id;
        }
    }
    VEK_LOG_WARNING(1835, Category, "User could not be inserted", { "out_error", error });
    return 0;
}

// Writes the complete row, so the caller must pass a fully loaded user. The name is stored as it
// stands: one read by getUserById is qualified and has to be replaced by the stored name first.
bool UserFeature::updateUser(const User &user, QString &error)
{
    QVariantMap details = user.details;
    // The salt tells the two cases apart: with it the password is already a hash and is kept,
    // without it the password is new and gets a fresh salt.
    if (details.contains(PasswordKey) && !details.contains(SaltKey)) {
        const QString salt = randomHexUuid();
        const QString hash = hashPassword(details.value(PasswordKey).toString(), salt);
        if (details.contains(OldPasswordsKey)) {
            QVariantList history = details.value(OldPasswordsKey).toList();
            // Added at the front, as checkPasswordPolicy drops entries from the end and expects
            // the newest first.
            history.prepend(QVariantMap { { SaltKey, salt }, { PasswordKey, hash } });
            details.insert(OldPasswordsKey, history);
        }
        details.insert(SaltKey, salt);
        details.insert(PasswordKey, hash);
    }
    QString apiKey;
    if (details.contains(ApiKeyKey)) {
        apiKey = details.value(ApiKeyKey).toString();
        if (apiKeyTaken(apiKey, user.id)) {
            error = ApiKeyTaken;
            return false;
        }
    }
    if (!setupcommand::fitsId(user.id) || !setupcommand::fitsId(user.directory_id)) {
        error = QStringLiteral("NOTEXISTS");
        return false;
    }

    QVariant results;
    int rc = 0;
    const QVariantList arguments { setupcommand::id(user.id), user.name, user.display_name,
        variantMapToJson(user.ui_settings), setupcommand::flag(quint8(user.state)), apiKey,
        setupcommand::id(user.directory_id), variantMapToJson(details), user.roles.join(','), setupcommand::flag(0),
        setupcommand::flag(2) };
    if (!invoke("setup.updateUser", arguments, &results, &error, &rc)) {
        errorName(rc, error);
        VEK_LOG_DEBUG(384, Category, "Modify user failed", { "error", error });
        return false;
    }
    // As with changeUserState, only an answer of 1 counts as done.
    if (results.toList().value(0).toList().value(0).toInt() == 1)
        return true;
    errorName(0, error);
    return false;
}

// The iteration count is written into the result, so m_passwordIterations can change while older
// hashes are still verified with their own count.
QString UserFeature::hashPassword(const QString &password, const QString &salt) const
{
    const int iterations = m_passwordIterations;
    return PasswordPrefix + QString::number(iterations) + '$' + QString::fromLatin1(pbkdf2(password, salt, iterations));
}

// Handles both stored forms. The newer is recomputed with the count it carries, and one without
// exactly three parts or with a count that is not positive never matches. Text of neither form,
// including the empty text of a user without a password, matches nothing.
bool UserFeature::passwordMatches(const QString &stored, const QString &salt, const QString &password) const
{
    if (stored.startsWith(PasswordPrefix)) {
        const QStringList parts = stored.split('$');
        bool ok = false;
        const int iterations = parts.value(1).toInt(&ok);
        if (parts.size() != 3 || !ok || iterations <= 0)
            return false;
        return sameText(QString::fromLatin1(pbkdf2(password, salt, iterations)), parts.at(2));
    }
    return isOldForm(stored) && sameText(sha256Hex(salt, password), stored);
}

// The answer depends only on the user passed in; rewriting an old hash is an extra step whose
// outcome does not change it.
bool UserFeature::verifyPassword(const User &user, const QString &password)
{
    const QString stored = user.details.value(PasswordKey).toString();
    const QString salt = user.details.value(SaltKey).toString();
    if (!passwordMatches(stored, salt, password))
        return false;
    if (!isOldForm(stored))
        return true;

    // Upgrade: the same salt, the new form, in the password and in its history entry. The row is read
    // again and written back with its own bare name: the user given is read with the qualified name, and
    // may be older than a change made since (roles, a new password, which is then left alone).
    QString storedName;
    User upgraded = userById(user.id, &storedName);
    // The row is gone or has a different password by now, so there is nothing to rewrite; the
    // password did match the user given, hence true.
    if (upgraded.id == 0 || upgraded.details.value(PasswordKey).toString() != stored
        || upgraded.details.value(SaltKey).toString() != salt)
        return true;
    upgraded.name = storedName;
    const QString hash = hashPassword(password, salt);
    upgraded.details.insert(PasswordKey, hash);
    if (upgraded.details.contains(OldPasswordsKey)) {
        QVariantList history = upgraded.details.value(OldPasswordsKey).toList();
        for (QVariant &entry : history) {
            QVariantMap map = entry.toMap();
            // Salt and hash together identify the entry of the current password. Other old entries
            // stay as they are, since their clear passwords are not known.
            if (map.value(SaltKey).toString() == salt && map.value(PasswordKey).toString() == stored) {
                map.insert(PasswordKey, hash);
                entry = map;
            }
        }
        upgraded.details.insert(OldPasswordsKey, history);
    }
    QString error;
    // The salt is still in the details, so updateUser takes the hash as finished and does not hash
    // it again. If the write fails, the old form remains and the next successful check tries
    // again.
    updateUser(upgraded, error);
    return true;
}

// Draws each digit separately from the operating system's generator. A digit carries 4 bits, so
// the 36 digits of the first administrator's API key hold 144 bits.
QString UserFeature::randomHexString(int length)
{
    static const char Alphabet[] = "0123456789ABCDEF";
    QString text(length, Qt::Uninitialized);
    for (int i = 0; i < length; ++i)
        text[i] = QLatin1Char(Alphabet[QRandomGenerator::system()->bounded(16)]);
    return text;
}

} // namespace vek::rest
