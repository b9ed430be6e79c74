/*
 * Creates, changes, removes and lists user directories for the REST interface, using "setup"
 * database commands for the records. A request is validated by the validator of its type, turned
 * into a record, stored with its secrets encrypted, and then passed to the single sign-on manager
 * if the type calls for one. Rows read back are decrypted at once, so the code above the storage
 * functions works with plain secrets. The order of the directories is a list of ids kept in memory
 * and as a JSON parameter. Two mutexes guard it, the save mutex always taken before the list
 * mutex.
 */
#include "common/rest/userdirectoryfeature.h"

#include "common/base/commonfunctions.h"
#include "common/log/debugtext.h"
#include "common/log/log.h"
#include "common/rest/baseconfig.h"
#include "common/rest/featurecommon.h"
#include "common/rest/oidcdirectoryvalidator.h"
#include "common/rest/samldirectoryvalidator.h"
#include "common/rest/setupcommand.h"
#include "common/rest/ssomanager.h"
#include "common/rest/userdirectoryvalidator.h"
#include "common/rest/userfeature.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>

namespace vek::rest {

namespace {

const char *const Category = "common.rest.db";
const char *const ValidationCategory = "common.db";
const QString SpKey = QStringLiteral("sp");

using setupcommand::fitsId;
using setupcommand::flag;

void checkType(EntityType type)
{
    setupcommand::checkType(type, DIRECTORY);
}

QString compactJson(const QVariantMap &map)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact));
}

// The two single sign-on type names, each in single quotes and joined by a comma, as one text
// argument for the query of the active directory.
QString activeDirectoryTypes()
{
    return QStringLiteral("'%1','%2'")
        .arg(UserDirectory::typeName(UserDirectory::Oidc), UserDirectory::typeName(UserDirectory::Saml));
}

// Command results are a list of rows, each a list of columns. With no row or no column this is an
// invalid value that converts to 0, so callers can read 0 as "nothing came back".
QVariant firstColumn(const QVariant &results)
{
    return results.toList().value(0).toList().value(0);
}

// A secret as the JSON form shows it: stars only.
bool isMaskedSecret(const QVariant &value)
{
    const QString text = value.toString();
    // An empty text does not count as masked, so sending an empty secret replaces the stored one.
    return !text.isEmpty() && text.count(QLatin1Char('*')) == text.size();
}

// Expects details such as {"default": 7}. Without details the answer is false, even for role id 0.
bool defaultRoleIs(const QVariantMap &role, quint64 roleId)
{
    const QVariantMap details = role.value(QStringLiteral("details")).toMap();
    return !details.isEmpty() && details.value(QStringLiteral("default")).toULongLong() == roleId;
}

// Here the details are a list, with the ids two levels down: [{"values": [{"role_ids": [3, 7]}]}]
// contains role 7. Parts of another shape convert to empty lists or maps and match nothing.
bool roleMappingContains(const QVariantMap &role, quint64 roleId)
{
    const QVariantList mappings = role.value(QStringLiteral("details")).toList();
    for (const QVariant &mapping : mappings) {
        const QVariantList values = mapping.toMap().value(QStringLiteral("values")).toList();
        for (const QVariant &value : values) {
            const QVariantList roleIds = value.toMap().value(QStringLiteral("role_ids")).toList();
            for (const QVariant &id : roleIds) {
                if (id.toULongLong() == roleId)
                    return true;
            }
        }
    }
    return false;
}

bool isSsoType(int directoryType)
{
    return directoryType == UserDirectory::Oidc || directoryType == UserDirectory::Saml;
}

// The option decides how the role details are shaped, a map for a default role and a list for a
// mapping, so it must be read before them. Other options use no role.
bool directoryUsesRole(const QVariantMap &details, quint64 roleId)
{
    const QVariantMap role = details.value(QStringLiteral("role")).toMap();
    const QString option = role.value(QStringLiteral("option")).toString();
    if (option == QLatin1String("default role"))
        return defaultRoleIs(role, roleId);
    if (option == QLatin1String("role mapping"))
        return roleMappingContains(role, roleId);
    return false;
}

} // namespace

// The registry may be null: ssoManagerFor then finds no manager, and removeDirectory reports an
// error.
UserDirectoryFeature::UserDirectoryFeature(ServiceRegistry *registry, const QString &dataDirectory, QObject *parent)
    : ConfigFeature(parent)
    , registry(registry)
{
    m_keyPath = dataDirectory + QStringLiteral("/config.db.sqlite.key");
}

UserDirectoryFeature::~UserDirectoryFeature() = default;

bool UserDirectoryFeature::isEncryptionEnabled() const
{
    return true;
}

void UserDirectoryFeature::firstSetup(Extension::ExtensionManager *extensions, BaseConfig *database, ConfigDb *configDb)
{
    ConfigFeature::firstSetup(extensions, database, configDb);
    subscribe(QStringLiteral("on_param_changed"));
    // An empty parameter marks a database that has not been set up yet; only then are the order
    // and the two built-in directories created.
    if (this->database->fetchParameter(QStringLiteral("_/first_setup")).isEmpty()) {
        {
            // The empty order is stored first, because creating each directory appends its id and
            // saves the list. The scope ends before that, since changeDirectoryOrder takes the
            // same mutex itself.
            QMutexLocker saving(&m_orderSaveMutex);
            this->database->addParameter(QLatin1String(OrderPath), QStringLiteral("[]"));
        }
        createDefaultLocalDirectory();
        createSystemDirectory();
    }
    // Runs on every start, as the list in memory is otherwise empty and listAllDirectories would
    // answer nothing.
    reloadDirectoryOrder();
}

void UserDirectoryFeature::createDefaultLocalDirectory()
{
    UserDirectory local;
    local.name = QStringLiteral("LOCAL");
    local.directory_type = UserDirectory::Local;
    local.enabled = true;
    // The record holds milliseconds, so 300000 is answered as 5 minutes. The values are written
    // straight into the details, without the conversion that requests go through.
    local.details = { { QStringLiteral("lockout_timeout"), QVariant::fromValue(quint32(300000)) },
        { QStringLiteral("lockout_attempts"), QVariant::fromValue(quint32(3)) } };
    QString error;
    addDirectory(local, error);
    // A failure is only logged, and setup goes on with the system directory.
    if (!error.isEmpty())
        VEK_LOG_ERROR(1850, ValidationCategory, "Could not create default Local user directory", { "error", error });
}

// Uses a command of its own and not addDirectory, so it has to add the new id to the order itself;
// without that the directory would be missing from every listing.
void UserDirectoryFeature::createSystemDirectory()
{
    const QVariantMap details { { QStringLiteral("lockout_attempts"), 0 }, { QStringLiteral("lockout_timeout"), 0 } };
    QVariant results;
    QString error;
    if (!invoke(QStringLiteral("setup.createSystemDirectory"),
            QVariantList { UserDirectory::typeName(UserDirectory::Local), compactJson(details), flag(2) }, &results,
            &error)) {
        VEK_LOG_ERROR(2737, ValidationCategory, "Could not create System Local user directory", { "error", error });
        return;
    }
    const qint64 id = firstColumn(results).toLongLong();
    if (id == 0) {
        VEK_LOG_INFO(4029, Category, "Failed to SYSTEM userdirectory");
        return;
    }
    changeDirectoryOrder([id](QList<qint64> &order) { order.append(id); });
}

// An unknown id gives an empty map, not an error.
QVariantMap UserDirectoryFeature::getEntity(EntityType type, quint64 id)
{
    checkType(type);
    UserDirectory directory;
    return getDirectoryById(directory, id) ? directory.toJson() : QVariantMap();
}

// Follows the saved order, and directories whose id is not in that order are not listed.
QVariantList UserDirectoryFeature::listEntities(EntityType type)
{
    checkType(type);
    QVariantList list;
    for (const UserDirectory &directory : listAllDirectories())
        list.append(directory.toJson());
    return list;
}

bool UserDirectoryFeature::removeEntity(EntityType type, quint64 id, QString *error)
{
    checkType(type);
    // Starts from the caller's text, so a removal that fails without setting a message leaves that
    // text as it was.
    QString text = error ? *error : QString();
    const bool removed = removeDirectory(id, text);
    if (error)
        *error = text;
    return removed;
}

quint64 UserDirectoryFeature::addEntity(EntityType type, const QVariantMap &data, QString *error)
{
    checkType(type);
    return withErrorText(error, [&](QString &text) { return createDirectory(data, text); });
}

bool UserDirectoryFeature::updateEntity(EntityType type, quint64 id, const QVariantMap &data, QString *error)
{
    checkType(type);
    // The last argument lets the single sign-on manager learn of the change.
    return withErrorText(error, [&](QString &text) { return modifyDirectory(id, data, text, true); });
}

// Returns the new id, or 0 when the request is refused or cannot be stored. The type is looked at
// first, because it selects both the validator and the conversion.
quint64 UserDirectoryFeature::createDirectory(const QVariantMap &data, QString &error)
{
    const auto typeEntry = data.constFind(QStringLiteral("type"));
    if (typeEntry == data.constEnd()) {
        error = QStringLiteral("MISSING");
        VEK_LOG_INFO(1851, Category, "Validation of new directory data has failed", { "error", error });
        return 0;
    }
    const int directoryType = UserDirectory::typeFromName(typeEntry->toString());
    const std::unique_ptr<EntityValidator> validator = validatorFor(directoryType);
    // An unknown type name gives type 0, for which there is no validator, and so ends here as
    // "INVALID".
    error = validator ? validator->validateNew(data) : QStringLiteral("INVALID");
    if (!error.isEmpty()) {
        VEK_LOG_INFO(1852, Category, "Validation of new directory data has failed", { "error", error });
        return 0;
    }
    UserDirectory directory;
    switch (directoryType) {
    case UserDirectory::Local:
        directory = UserDirectory::fromLocalJson(data);
        break;
    case UserDirectory::Ldap:
    case UserDirectory::ActiveDirectory:
        directory = UserDirectory::fromLdapJson(data);
        break;
    // Only the two single sign-on types can arrive here, since an unknown type has already
    // returned.
    default:
        directory = UserDirectory::fromSsoJson(directoryType, data);
        break;
    }
    // The id must be in the record before the manager receives it, and nothing is activated unless
    // the directory was stored.
    directory.id = addDirectory(directory, error);
    if (directory.id == 0)
        return 0;
    if (SsoManager *sso = ssoManagerFor(directory.directory_type))
        sso->activateDirectory(directory);
    return directory.id;
}

// Null for Local, LDAP and Active Directory, and without a registry. The registry may have no
// manager to give either, so callers test the result.
SsoManager *UserDirectoryFeature::ssoManagerFor(int directoryType) const
{
    return isSsoType(directoryType) && registry ? registry->get<SsoManager>() : nullptr;
}

bool UserDirectoryFeature::modifyDirectory(quint64 id, const QVariantMap &data, QString &error, bool notifySsoManager)
{
    // Read back with decrypted secrets. The changed record is later encrypted again as a whole, so
    // the unchanged secrets must be plain here too.
    UserDirectory stored;
    if (!getDirectoryById(stored, id)) {
        error = QStringLiteral("NOTEXISTS");
        VEK_LOG_INFO(1853, Category, "Validation of directory modification data has failed", { "error", error });
        return false;
    }
    UserDirectory changed = stored;
    // Null for a type that is not in the table; the default branch below does not use it.
    const std::unique_ptr<EntityValidator> validator = validatorFor(stored.directory_type);
    switch (stored.directory_type) {
    case UserDirectory::Local:
        error = validator->validateModification(data);
        if (error.isEmpty())
            UserDirectory::modifyLocal(data, changed);
        break;
    case UserDirectory::Ldap:
    case UserDirectory::ActiveDirectory:
        error = validator->validateModification(data);
        if (error.isEmpty())
            UserDirectory::modifyLdap(data, changed);
        break;
    case UserDirectory::Oidc:
    case UserDirectory::Saml: {
        // A single sign-on request may hold just the changed keys, yet both the validator and
        // modifySso need a complete map, so the stored values are merged in first. The type and
        // role checks run before the validator, and their error is the one reported.
        const QVariantMap merged = mergeDirectoryData(stored, data);
        error = checkSsoModification(stored, merged);
        if (error.isEmpty())
            error = validator->validateModification(merged);
        if (error.isEmpty())
            UserDirectory::modifySso(merged, changed);
        break;
    }
    default:
        break;
    }
    if (!error.isEmpty()) {
        VEK_LOG_INFO(1854, Category, "Validation of directory modification data has failed", { "error", error });
        return false;
    }
    if (!updateDirectory(changed, error))
        return false;
    SsoManager *sso = notifySsoManager ? ssoManagerFor(stored.directory_type) : nullptr;
    // If this is the directory the manager is using, it is switched to the new settings; otherwise
    // the directory is activated. Both happen only after the update was stored, with the plain
    // record and not the encrypted copy.
    if (sso && sso->activeDirectoryId() == id)
        sso->switchDirectory(changed);
    else if (sso)
        sso->activateDirectory(changed);
    return true;
}

std::unique_ptr<EntityValidator> UserDirectoryFeature::validatorFor(int directoryType) const
{
    switch (directoryType) {
    case UserDirectory::Local:
        return std::make_unique<LocalUserDirectoryValidator>();
    case UserDirectory::Ldap:
        return std::make_unique<LdapUserDirectoryValidator>();
    case UserDirectory::ActiveDirectory:
        return std::make_unique<AdUserDirectoryValidator>();
    case UserDirectory::Oidc:
        return std::make_unique<OidcDirectoryValidator>(registry);
    case UserDirectory::Saml:
        return std::make_unique<SamlDirectoryValidator>(registry);
    default:
        return nullptr;
    }
}

// Rebuilds the stored record in the form of a request and lays the new values over it, so keys
// missing from the request keep their stored values.
QVariantMap UserDirectoryFeature::mergeDirectoryData(const UserDirectory &stored, const QVariantMap &data)
{
    QVariantMap merged = stored.details;
    merged.insert(QStringLiteral("name"), stored.name);
    merged.insert(QStringLiteral("enabled"), stored.enabled);
    merged.insert(QStringLiteral("type"), UserDirectory::typeName(stored.directory_type));
    // Not part of what a request carries; applySso sets it again as false.
    merged.remove(QStringLiteral("allow_local_user"));
    for (auto it = data.cbegin(); it != data.cend(); ++it) {
        // Only "idp" and "sp" are merged key by key. Any other key, such as "role", is replaced as
        // a whole, and so must be sent complete. With a stored sp of {"client_id": "a",
        // "client_secret": "s"}, a request with sp {"client_id": "b"} gives "b" and still "s".
        if ((it.key() == QLatin1String("idp") || it.key() == SpKey) && it->typeId() == QMetaType::QVariantMap)
            merged.insert(it.key(), mergeSubMap(merged.value(it.key()).toMap(), it->toMap()));
        else
            merged.insert(it.key(), it.value());
    }
    return merged;
}

QVariantMap UserDirectoryFeature::mergeSubMap(QVariantMap stored, const QVariantMap &changes)
{
    static const QStringList secretKeys { QStringLiteral("client_secret"), QStringLiteral("private_key") };
    for (auto it = changes.cbegin(); it != changes.cend(); ++it) {
        // The JSON form shows secrets as stars; sending that form back must not store the stars.
        if (secretKeys.contains(it.key()) && isMaskedSecret(it.value()) && stored.contains(it.key()))
            continue;
        stored.insert(it.key(), it.value());
    }
    return stored;
}

// A modification may change the details of a role, but neither its option nor the type of the
// directory. Moving from "default role" to "role mapping" is therefore "FORBIDDEN", as is an empty
// role on either side. An empty text means allowed.
QString UserDirectoryFeature::checkSsoModification(const UserDirectory &stored, const QVariantMap &merged)
{
    const QString forbidden = QStringLiteral("FORBIDDEN");
    const QVariantMap storedRole = stored.details.value(QStringLiteral("role")).toMap();
    const QVariantMap mergedRole = merged.value(QStringLiteral("role")).toMap();
    if (storedRole.isEmpty() || mergedRole.isEmpty())
        return forbidden;
    const QString option = mergedRole.value(QStringLiteral("option")).toString();
    if (option.isEmpty() || option != storedRole.value(QStringLiteral("option")).toString())
        return forbidden;
    // The merged map holds the stored type unless the request sent its own, so this refuses only a
    // request that names another type.
    if (UserDirectory::typeFromName(merged.value(QStringLiteral("type")).toString()) != stored.directory_type)
        return forbidden;
    return QString();
}

// Works in steps that must keep their order: the directory's status, its users, the saved order
// and last the single sign-on manager. A failure returns at once and leaves the later steps
// undone.
bool UserDirectoryFeature::removeDirectory(quint64 id, QString &error)
{
    {
        // An id outside the order is refused without a message. The lock ends before the database
        // is called, and changeDirectoryOrder takes it again further down. The range check comes
        // first, as the cast to a signed id depends on it.
        QMutexLocker locker(&orderMutex);
        if (!fitsId(id) || !directoryOrder.contains(qint64(id)))
            return false;
    }
    QVariant results;
    QString moduleError;
    if (!invoke(QStringLiteral("setup.updateDirectoryStatus"), QVariantList { setupcommand::id(id), flag(0), flag(1) },
            &results, &moduleError)) {
        VEK_LOG_WARNING(4023, Category, "Failed to delete userdirectory from database", { "error", moduleError });
        error = errorJson(400, QStringLiteral("Failed to delete userdirectory from database"));
        return false;
    }
    // The command has to answer 1 in its first column; an empty result or another number counts as
    // a failure.
    if (results.toList().isEmpty() || firstColumn(results).toLongLong() != 1) {
        error = errorJson(400, QStringLiteral("Could not delete user directory"));
        return false;
    }
    if (!registry) {
        error = errorJson(400, QStringLiteral("Could not find core services"));
        return false;
    }
    UserFeature *users = storeFeature<UserFeature>(registry);
    if (!users || !users->changeUserStateByDirectoryId(id)) {
        error = errorJson(400, QStringLiteral("Could not delete related users"));
        return false;
    }
    // The id leaves the order only after the users were dealt with. If that step failed, the id is
    // still listed and a repeated call passes the first check.
    changeDirectoryOrder([id](QList<qint64> &order) { order.removeAll(qint64(id)); });
    SsoManager *sso = registry->get<SsoManager>();
    // Without this the manager would go on using a directory that has been removed.
    if (sso && sso->activeDirectoryId() == id)
        sso->deactivate(false);
    return true;
}

// The columns are id, name, type name, state, enabled and details as JSON text, in that order. A
// missing column reads as a zero value.
UserDirectory UserDirectoryFeature::directoryFromRow(const QVariantList &row) const
{
    UserDirectory directory;
    directory.id = row.value(0).toULongLong();
    directory.name = row.value(1).toString();
    directory.directory_type = UserDirectory::typeFromName(row.value(2).toString());
    directory.state = row.value(3).toUInt();
    directory.enabled = row.value(4).toBool();
    directory.details = jsonToVariantMap(row.value(5).toString());
    // Must come after the type and the details are set, because the type selects which details are
    // decrypted.
    forSecretFields(directory, &UserDirectoryFeature::decryptField);
    return directory;
}

// Runs one step, encryption or decryption, over the secret fields of a directory. Both directions
// share this list, so a field cannot be encrypted on writing and forgotten on reading. Adding a
// field also affects rows already stored: their plain text would then be decoded as if it were
// encrypted.
void UserDirectoryFeature::forSecretFields(
    UserDirectory &directory, void (UserDirectoryFeature::*apply)(QVariantMap &, const QString &) const) const
{
    switch (directory.directory_type) {
    case UserDirectory::Ldap:
    case UserDirectory::ActiveDirectory:
        (this->*apply)(directory.details, QStringLiteral("password"));
        break;
    case UserDirectory::Oidc:
    case UserDirectory::Saml: {
        // The nested map is a copy, so it has to be put back after its fields are changed. A
        // record without this entry gets an empty one.
        QVariantMap sp = directory.details.value(SpKey).toMap();
        const QStringList fields = directory.directory_type == UserDirectory::Oidc
            ? QStringList { QStringLiteral("client_id"), QStringLiteral("client_secret"), QStringLiteral("login_url") }
            : QStringList { QStringLiteral("private_key"), QStringLiteral("login_url") };
        for (const QString &field : fields)
            (this->*apply)(sp, field);
        directory.details.insert(SpKey, sp);
        break;
    }
    default:
        break;
    }
}

// The encrypted bytes are stored as Base64, because the details are saved as JSON text. An empty
// or missing value is left alone and adds no key.
void UserDirectoryFeature::encryptField(QVariantMap &map, const QString &key) const
{
    const QString text = map.value(key).toString();
    if (!text.isEmpty())
        map.insert(key, QString::fromLatin1(encrypt(text).toBase64()));
}

// The reverse of encryptField: Base64 first, then decryption. Empty values were never encrypted,
// so they are skipped here as well.
void UserDirectoryFeature::decryptField(QVariantMap &map, const QString &key) const
{
    const QByteArray data = QByteArray::fromBase64(map.value(key).toString().toUtf8());
    if (!data.isEmpty())
        map.insert(key, decrypt(data));
}

quint64 UserDirectoryFeature::addDirectory(const UserDirectory &directory, QString &error)
{
    // Only this copy is encrypted. The caller's record stays plain, which createDirectory relies
    // on when it hands the record to the single sign-on manager.
    UserDirectory stored = directory;
    forSecretFields(stored, &UserDirectoryFeature::encryptField);
    QVariant results;
    int rc = 0;
    // The name is upper-cased here for every type, which matters for single sign-on directories,
    // as their conversion keeps the name as it was sent.
    if (!invoke(QStringLiteral("setup.addDirectory"),
            QVariantList { stored.name.toUpper(), UserDirectory::typeName(stored.directory_type),
                flag(stored.enabled ? 1 : 0), compactJson(stored.details) },
            &results, &error, &rc)) {
        errorName(rc, error);
        VEK_LOG_WARNING(4022, Category, "Failed to add new userdirectory to database", { "error", error });
        return 0;
    }
    // An empty result also gives 0, and the order is left unchanged.
    if (results.toList().isEmpty())
        return 0;
    const quint64 id = firstColumn(results).toULongLong();
    // A new directory goes to the end of the order, and until its id is there listAllDirectories
    // does not return it.
    changeDirectoryOrder([id](QList<qint64> &order) { order.append(qint64(id)); });
    return id;
}

bool UserDirectoryFeature::updateDirectory(const UserDirectory &directory, QString &error)
{
    // An id too large for the signed type of the database cannot belong to a stored directory, so
    // it is answered like an unknown one.
    if (!fitsId(directory.id)) {
        error = QStringLiteral("NOTEXISTS");
        return false;
    }
    UserDirectory stored = directory;
    forSecretFields(stored, &UserDirectoryFeature::encryptField);
    QVariant results;
    int rc = 0;
    if (!invoke(QStringLiteral("setup.updateDirectory"),
            QVariantList { setupcommand::id(stored.id), stored.name.toUpper(), flag(stored.enabled ? 1 : 0),
                compactJson(stored.details), flag(1) },
            &results, &error, &rc)) {
        errorName(rc, error);
        VEK_LOG_WARNING(4024, Category, "Failed to update userdirectory from database", { "error", error });
        return false;
    }
    // Success needs a 1 in the first column; a command that ran but answered something else is
    // reported as "INTERNAL".
    if (results.toList().isEmpty() || firstColumn(results).toLongLong() != 1) {
        error = QStringLiteral("INTERNAL");
        VEK_LOG_DEBUG(1857, Category, "Modify directory failed");
        return false;
    }
    return true;
}

QList<UserDirectory> UserDirectoryFeature::listAllDirectories()
{
    QVariant results;
    QString error;
    if (!invoke(QStringLiteral("setup.listAllDirectories"), QVariantList { flag(0) }, &results, &error)) {
        VEK_LOG_WARNING(1855, Category, "Query user directories request failed from database", { "error", error });
        return {};
    }
    const QVariantList rows = results.toList();
    if (rows.isEmpty()) {
        VEK_LOG_INFO(4028, Category, "Query user directories request failed");
        return {};
    }
    QList<UserDirectory> read;
    // The rows are converted before the lock is taken, so the query and the decryption do not hold
    // up other users of the order.
    for (const QVariant &row : rows)
        read.append(directoryFromRow(row.toList()));

    QList<UserDirectory> ordered;
    QMutexLocker locker(&orderMutex);
    // The order decides both sequence and membership. With the order [3, 1] and rows 1, 2 and 3,
    // the result is 3, 1; row 2 is left out, and an id without a row is passed over.
    for (const qint64 id : std::as_const(directoryOrder)) {
        for (const UserDirectory &directory : std::as_const(read)) {
            if (directory.id == quint64(id)) {
                ordered.append(directory);
                break;
            }
        }
    }
    return ordered;
}

// Shared by the two queries for a single directory. The caller gives one log id and text for a
// failed command and another for a missing row. An id of 0 means the query had none, and the log
// entry then omits it.
bool UserDirectoryFeature::firstDirectoryRow(const QString &command, const QVariantList &arguments, QVariantList &row,
    int failedId, const char *failed, int missingId, const char *missing, quint64 id)
{
    QVariant results;
    QString error;
    if (!invoke(command, arguments, &results, &error)) {
        VEK_LOG_WARNING(failedId, Category, failed, { "error", error });
        return false;
    }
    row = results.toList().value(0).toList();
    // directoryFromRow reads six columns, so a shorter row counts as not found.
    if (row.size() >= 6)
        return true;
    if (id != 0)
        VEK_LOG_INFO(missingId, Category, missing, { "id", QString::number(id) });
    else
        VEK_LOG_INFO(missingId, Category, missing);
    return false;
}

// On false the output record is untouched, and the reason is in the log only.
bool UserDirectoryFeature::getDirectoryById(UserDirectory &out, quint64 id)
{
    if (!fitsId(id)) {
        VEK_LOG_INFO(1856, Category, "Query user directory by ID request failed", { "id", QString::number(id) });
        return false;
    }
    QVariantList row;
    if (!firstDirectoryRow(QStringLiteral("setup.getDirectoryById"), { setupcommand::id(id), flag(0) }, row, 4025,
            "Query user directory by ID request failed from database", 1856,
            "Query user directory by ID request failed", id))
        return false;
    out = directoryFromRow(row);
    return true;
}

bool UserDirectoryFeature::getActiveDirectory(UserDirectory &out)
{
    QVariantList row;
    // Limited to the single sign-on types through the quoted name list. There is no id to log, so
    // the helper's default applies.
    if (!firstDirectoryRow(QStringLiteral("setup.getActiveDirectory"), { flag(0), flag(1), activeDirectoryTypes() },
            row, 4027, "Query active sso directory failed from database", 3939,
            "Query active sso directory request failed"))
        return false;
    out = directoryFromRow(row);
    return true;
}

// Counts directories, not mentions: one that maps the role several times adds 1. Local, LDAP and
// Active Directory entries are not considered.
quint64 UserDirectoryFeature::countDirectoriesUsingRole(quint64 roleId)
{
    quint64 count = 0;
    for (const UserDirectory &directory : listAllDirectories()) {
        if (isSsoType(directory.directory_type) && directoryUsesRole(directory.details, roleId))
            ++count;
    }
    return count;
}

// Applies one change to the list and saves the result. The save mutex is held from the change to
// the end of the write, so lists are stored in the order they were made; otherwise an older copy
// could be written last. The callback runs under both mutexes and must not call anything that
// takes either.
void UserDirectoryFeature::changeDirectoryOrder(const std::function<void(QList<qint64> &order)> &change)
{
    QMutexLocker saving(&m_orderSaveMutex);
    QList<qint64> copy;
    {
        // Held just long enough to change and copy the list, so readers do not wait for the
        // database.
        QMutexLocker locker(&orderMutex);
        change(directoryOrder);
        copy = directoryOrder;
    }
    saveDirectoryOrder(copy);
}

// The caller must hold the save mutex, as onExtensionEvent counts on it to tell our own writes
// from others. Ids 3 and 1 are stored as [3,1].
void UserDirectoryFeature::saveDirectoryOrder(const QList<qint64> &order)
{
    QJsonArray ids;
    for (const qint64 id : order)
        ids.append(QJsonValue(id));
    database->updateParameter(
        QLatin1String(OrderPath), QString::fromUtf8(QJsonDocument(ids).toJson(QJsonDocument::Compact)));
}

QList<qint64> UserDirectoryFeature::reloadDirectoryOrder()
{
    // A text read before one of our own changes was stored must not replace the list that holds it.
    QMutexLocker saving(&m_orderSaveMutex);
    // A missing or unreadable text gives an empty array, and the list in memory is then emptied.
    // The read happens before the list mutex is taken, so readers are not blocked by it.
    const QJsonArray ids = QJsonDocument::fromJson(database->fetchParameter(QLatin1String(OrderPath)).toUtf8()).array();
    QMutexLocker locker(&orderMutex);
    directoryOrder.clear();
    for (const QJsonValue &id : ids)
        directoryOrder.append(id.toInt());
    return directoryOrder;
}

// Keeps the order in step with changes made elsewhere. The event must not be null, and events
// other than the two named here are ignored.
void UserDirectoryFeature::onExtensionEvent(const QVariantMap *event)
{
    const QString name = event->value(QStringLiteral("event")).toString();
    if (name == QLatin1String("on_lost_connection")) {
        // Changes announced while the connection was down may have been missed, so the known
        // parameter text is dropped. The list in memory stays until the next reload.
        database->invalidate(QLatin1String(OrderPath));
        return;
    }
    if (name != QLatin1String("on_param_changed"))
        return;
    const QString payload = event->value(QStringLiteral("payload")).toString();
    if (payload.isEmpty()) {
        VEK_LOG_ERROR(4296, Category, "Payload is empty", { "event", name });
        return;
    }
    const QVariantMap change = jsonToVariantMap(payload);
    const QString key = change.value(QStringLiteral("key")).toString();
    if (key != QLatin1String(OrderPath))
        return;
    {
        // Our own write can be announced before its time is recorded; our writes of the order hold this
        // mutex until they are recorded.
        QMutexLocker saving(&m_orderSaveMutex);
        // A change with the time we recorded ourselves is our own write, and the list in memory
        // already holds it. The scope has to end here, because reloadDirectoryOrder takes the same
        // mutex.
        if (change.value(QStringLiteral("last_time")).toULongLong() == quint64(database->lastChangeTime(key)))
            return;
    }
    VEK_LOG_INFO(4297, Category, "UserDirectoryFeature notification", { "payloadMap", Log::debugText(change) });
    // Comes before the reload, so that the order is fetched anew and not taken from the text known
    // before the change.
    database->invalidate(key);
    reloadDirectoryOrder();
}

} // namespace vek::rest
