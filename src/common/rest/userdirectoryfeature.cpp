#include "common/rest/userdirectoryfeature.h"

#include "common/base/commonfunctions.h"
#include "common/log/debugtext.h"
#include "common/log/log.h"
#include "common/rest/baseconfig.h"
#include "common/rest/setupcommand.h"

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

QString activeDirectoryTypes()
{
    return QStringLiteral("'%1','%2'")
        .arg(UserDirectory::typeName(UserDirectory::Oidc), UserDirectory::typeName(UserDirectory::Saml));
}

QVariant firstColumn(const QVariant &results)
{
    return results.toList().value(0).toList().value(0);
}

bool defaultRoleIs(const QVariantMap &role, quint64 roleId)
{
    const QVariantMap details = role.value(QStringLiteral("details")).toMap();
    return !details.isEmpty() && details.value(QStringLiteral("default")).toULongLong() == roleId;
}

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
    if (this->database->fetchParameter(QStringLiteral("_/first_setup")).isEmpty()) {
        this->database->addParameter(QLatin1String(OrderPath), QStringLiteral("[]"));
        createDefaultLocalDirectory();
        createSystemDirectory();
    }
    reloadDirectoryOrder();
}

void UserDirectoryFeature::createDefaultLocalDirectory()
{
    UserDirectory local;
    local.name = QStringLiteral("LOCAL");
    local.directory_type = UserDirectory::Local;
    local.enabled = true;
    local.details = { { QStringLiteral("lockout_timeout"), QVariant::fromValue(quint32(300000)) },
        { QStringLiteral("lockout_attempts"), QVariant::fromValue(quint32(3)) } };
    QString error;
    addDirectory(local, error);
    if (!error.isEmpty())
        VEK_LOG_ERROR(1850, ValidationCategory, "Could not create default Local user directory", { "error", error });
}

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

QVariantMap UserDirectoryFeature::getEntity(EntityType type, quint64 id)
{
    checkType(type);
    UserDirectory directory;
    return getDirectoryById(directory, id) ? directory.toJson() : QVariantMap();
}

QVariantList UserDirectoryFeature::listEntities(EntityType type)
{
    checkType(type);
    QVariantList list;
    for (const UserDirectory &directory : listAllDirectories())
        list.append(directory.toJson());
    return list;
}

// Adding, modifying and removing directories through the entity operations are not served yet.
bool UserDirectoryFeature::removeEntity(EntityType type, quint64, QString *error)
{
    checkType(type);
    if (error)
        *error = QStringLiteral("INTERNAL");
    return false;
}

quint64 UserDirectoryFeature::addEntity(EntityType type, const QVariantMap &, QString *error)
{
    checkType(type);
    if (error)
        *error = QStringLiteral("INTERNAL");
    return 0;
}

bool UserDirectoryFeature::updateEntity(EntityType type, quint64, const QVariantMap &, QString *error)
{
    checkType(type);
    if (error)
        *error = QStringLiteral("INTERNAL");
    return false;
}

UserDirectory UserDirectoryFeature::directoryFromRow(const QVariantList &row) const
{
    UserDirectory directory;
    directory.id = row.value(0).toULongLong();
    directory.name = row.value(1).toString();
    directory.directory_type = UserDirectory::typeFromName(row.value(2).toString());
    directory.state = row.value(3).toUInt();
    directory.enabled = row.value(4).toBool();
    directory.details = jsonToVariantMap(row.value(5).toString());
    forSecretFields(directory, &UserDirectoryFeature::decryptField);
    return directory;
}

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

void UserDirectoryFeature::encryptField(QVariantMap &map, const QString &key) const
{
    const QString text = map.value(key).toString();
    if (!text.isEmpty())
        map.insert(key, QString::fromLatin1(encrypt(text).toBase64()));
}

void UserDirectoryFeature::decryptField(QVariantMap &map, const QString &key) const
{
    const QByteArray data = QByteArray::fromBase64(map.value(key).toString().toUtf8());
    if (!data.isEmpty())
        map.insert(key, decrypt(data));
}

quint64 UserDirectoryFeature::addDirectory(const UserDirectory &directory, QString &error)
{
    UserDirectory stored = directory;
    forSecretFields(stored, &UserDirectoryFeature::encryptField);
    QVariant results;
    int rc = 0;
    if (!invoke(QStringLiteral("setup.addDirectory"),
            QVariantList { stored.name.toUpper(), UserDirectory::typeName(stored.directory_type),
                flag(stored.enabled ? 1 : 0), compactJson(stored.details) },
            &results, &error, &rc)) {
        errorName(rc, error);
        VEK_LOG_WARNING(4022, Category, "Failed to add new userdirectory to database", { "error", error });
        return 0;
    }
    if (results.toList().isEmpty())
        return 0;
    const quint64 id = firstColumn(results).toULongLong();
    changeDirectoryOrder([id](QList<qint64> &order) { order.append(qint64(id)); });
    return id;
}

bool UserDirectoryFeature::updateDirectory(const UserDirectory &directory, QString &error)
{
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
    for (const QVariant &row : rows)
        read.append(directoryFromRow(row.toList()));

    QList<UserDirectory> ordered;
    QMutexLocker locker(&orderMutex);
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
    if (row.size() >= 6)
        return true;
    if (id != 0)
        VEK_LOG_INFO(missingId, Category, missing, { "id", QString::number(id) });
    else
        VEK_LOG_INFO(missingId, Category, missing);
    return false;
}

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
    if (!firstDirectoryRow(QStringLiteral("setup.getActiveDirectory"), { flag(0), flag(1), activeDirectoryTypes() },
            row, 4027, "Query active sso directory failed from database", 3939,
            "Query active sso directory request failed"))
        return false;
    out = directoryFromRow(row);
    return true;
}

quint64 UserDirectoryFeature::countDirectoriesUsingRole(quint64 roleId)
{
    quint64 count = 0;
    for (const UserDirectory &directory : listAllDirectories()) {
        if ((directory.directory_type == UserDirectory::Oidc || directory.directory_type == UserDirectory::Saml)
            && directoryUsesRole(directory.details, roleId))
            ++count;
    }
    return count;
}

void UserDirectoryFeature::changeDirectoryOrder(const std::function<void(QList<qint64> &order)> &change)
{
    QMutexLocker saving(&m_orderSaveMutex);
    QList<qint64> copy;
    {
        QMutexLocker locker(&orderMutex);
        change(directoryOrder);
        copy = directoryOrder;
    }
    saveDirectoryOrder(copy);
}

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
    const QJsonArray ids = QJsonDocument::fromJson(database->fetchParameter(QLatin1String(OrderPath)).toUtf8()).array();
    QMutexLocker locker(&orderMutex);
    directoryOrder.clear();
    for (const QJsonValue &id : ids)
        directoryOrder.append(id.toInt());
    return directoryOrder;
}

void UserDirectoryFeature::onExtensionEvent(const QVariantMap *event)
{
    const QString name = event->value(QStringLiteral("event")).toString();
    if (name == QLatin1String("on_lost_connection")) {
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
    const qint64 own = database->lastChangeTimes().value(key, 0);
    if (change.value(QStringLiteral("last_time")).toULongLong() == quint64(own))
        return;
    VEK_LOG_INFO(4297, Category, "UserDirectoryFeature notification", { "payloadMap", Log::debugText(change) });
    database->invalidate(key);
    reloadDirectoryOrder();
}

} // namespace vek::rest
