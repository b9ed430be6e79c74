/*
 * Reads, creates, changes and removes roles by sending named commands through invoke(), and
 * translates result rows into Role objects. At first setup the administrator role is written
 * before the default roles are looked up. The entity overrides at the end are thin entries into
 * the same private methods, which validate a body before anything is sent. Lookups report failure
 * as an empty result plus a log entry, while changes hand an error text back to the caller.
 */
#include "common/rest/rolefeature.h"

#include "common/base/commonfunctions.h"
#include "common/base/exception.h"
#include "common/base/serviceregistry.h"
#include "common/log/log.h"
#include "common/rest/configdb.h"
#include "common/rest/entityvalidator.h"
#include "common/rest/featurecommon.h"
#include "common/rest/rights.h"
#include "common/rest/rolevalidator.h"
#include "common/rest/setupcommand.h"
#include "common/rest/userdirectoryfeature.h"
#include "common/rest/usermanager.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace vek::rest {

namespace {

const char *const Category = "common.rest.db";
const QString RightsKey = QStringLiteral("rights");
// The keys the role validator accepts; nothing else may reach an assignment text.
const QStringList AssignableKeys { QStringLiteral("display_name"), QStringLiteral("name"), RightsKey };

// Used for both new roles and updates, so the rights text has one form, the one rightsFromJson()
// reads back.
QString compactJson(const QVariantMap &map)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact));
}

// Results are a list of rows and a row is a list of columns. value(0) on an empty list gives an
// invalid variant, so a missing row or column ends as 0 instead of an out-of-range access.
quint64 firstValue(const QVariant &results)
{
    return results.toList().value(0).toList().value(0).toULongLong();
}

QStringList categoryKeys(const QList<RoleFeature::PermissionCategory> &categories)
{
    QStringList keys;
    for (const auto &category : categories)
        keys.append(category.key);
    return keys;
}

} // namespace

QString roleAssignmentText(const QVariantMap &request)
{
    QStringList pieces;
    for (auto it = request.cbegin(); it != request.cend(); ++it) {
        if (!AssignableKeys.contains(it.key()))
            continue;
        QString value = it.key() == RightsKey ? compactJson(it.value().toMap()) : it.value().toString();
        // The module reads the value as a quoted literal: a quote inside it must not end the literal.
        value.replace(QLatin1Char('\''), QLatin1String("''"));
        // With display_name "Ops' team" and name "ops" the whole text becomes: display_name =
        // 'Ops'' team', name = 'ops'.
        pieces.append(QStringLiteral("%1 = '%2'").arg(it.key(), value));
    }
    return pieces.join(QLatin1String(", "));
}

// The validator takes its categories from m_setupConfig and not from the parameter, which has been
// moved from by then; this relies on m_setupConfig being declared before m_validator. The initial
// usage check agrees to every deletion until setRoleUsageCheck() replaces it.
RoleFeature::RoleFeature(ServiceRegistry *registry, SetupConfig setupConfig, QObject *parent)
    : ConfigFeature(parent)
    , m_setupConfig(std::move(setupConfig))
    , m_validator(std::make_unique<RoleValidator>(categoryKeys(m_setupConfig.permissionCategories)))
    , m_roleUsageCheck([](const Role &) { return true; })
    , m_registry(registry)
{
}

// Defined here because the header only forward-declares EntityValidator, and destroying the
// unique_ptr needs the complete type.
RoleFeature::~RoleFeature() = default;

void RoleFeature::setRoleUsageCheck(RoleUsageCheck check)
{
    m_roleUsageCheck = std::move(check);
}

void RoleFeature::firstSetup(Extension::ExtensionManager *extensions, BaseConfig *database, ConfigDb *configDb)
{
    ConfigFeature::firstSetup(extensions, database, configDb);
    createDefaultRoles();
}

void RoleFeature::upsertAdminRole()
{
    QVariantMap rights;
    for (const auto &category : m_setupConfig.permissionCategories) {
        // The categories "fetch" and "download" take the level "anyone", the others "read" and
        // "write". Categories "scans" and "fetch" thus give
        // {"fetch":["anyone"],"scans":["read","write"]}.
        const bool transfer = category.key == QLatin1String("fetch") || category.key == QLatin1String("download");
        rights.insert(
            category.key, transfer ? QStringList { QStringLiteral("anyone") } : QStringList { "read", "write" });
    }
    QVariant results;
    QString error;
    if (!invoke("setup.upsertAdminRole",
            QVariantList { QStringLiteral("admin"), QStringLiteral("Administrators"), compactJson(rights),
                setupcommand::flag(0), setupcommand::flag(2) },
            &results, &error)) {
        VEK_LOG_WARNING(4212, Category, "Insert/update admin role failed", { "error", error });
        throw Exception(QStringLiteral("Unable to insert/update admin role, error: %1").arg(error));
    }
}

void RoleFeature::createDefaultRoles()
{
    upsertAdminRole();
    // A default role whose name is found is left as it is, so changes made to it survive another
    // setup.
    for (const auto &role : m_setupConfig.defaultRoles) {
        QVariant results;
        QString error;
        if (invoke("setup.getRoleIdByName", QVariantList { role.name, setupcommand::flag(0) }, &results, &error)) {
            if (!results.toList().isEmpty())
                continue;
        } else {
            // A failed lookup does not skip the role: the insert is still tried, and only its
            // failure stops the setup.
            VEK_LOG_WARNING(4211, Category, "Query role request failed", { "error", error });
        }
        // Drops the lookup's text, so that the exception below can only quote the insert.
        error.clear();
        if (addRole(role.name, role.displayName, role.rights, error) == 0)
            throw Exception(QStringLiteral("Error at creating the default role '%1': %2").arg(role.name, error));
    }
}

Role RoleFeature::roleFromRow(const QVariantList &row, bool withCounts)
{
    // Column 0, the id, is passed last. value() tolerates a short row: absent columns become empty
    // texts, false or 0.
    Role role(row.value(1).toString(), row.value(2).toString(), row.value(3).toInt() == 1,
        rightsFromJson(row.value(4).toString()), row.value(0).toULongLong());
    // The counts cost extra lookups for each role, so they are made on request only. Without a
    // registry, or without the service asked, the count keeps the value the constructor gave it.
    if (!withCounts || !m_registry)
        return role;
    if (auto *users = m_registry->get<UserManager>())
        role.user_count = users->countUserInRole(role.id);
    if (auto *directories = storeFeature<UserDirectoryFeature>(m_registry))
        role.directory_count = directories->countDirectoriesUsingRole(role.id);
    return role;
}

QList<Role> RoleFeature::getAllRoles(bool withCounts)
{
    QVariant results;
    QString error;
    QList<Role> roles;
    // A failed query returns the same empty list as a store without roles; only the log tells them
    // apart.
    if (!invoke("setup.getAllRoles", QVariantList { setupcommand::flag(0) }, &results, &error)) {
        VEK_LOG_WARNING(386, Category, "Query roles request failed", { "error", error });
        return roles;
    }
    for (const QVariant &row : results.toList())
        roles.append(roleFromRow(row.toList(), withCounts));
    return roles;
}

Role RoleFeature::getRoleById(quint64 id, bool withCounts)
{
    // An id that does not fit, a failed command and an empty result all end as Role().
    // deleteRole() and getEntity() therefore test for id 0 and need no separate error.
    QVariant results;
    QString error;
    if (!setupcommand::fitsId(id))
        return Role();
    if (!invoke("setup.getRoleById", QVariantList { setupcommand::id(id), setupcommand::flag(0) }, &results, &error)) {
        VEK_LOG_WARNING(385, Category, "Query role request failed", { "error", error });
        return Role();
    }
    const QVariantList rows = results.toList();
    return rows.isEmpty() ? Role() : roleFromRow(rows.first().toList(), withCounts);
}

Rights RoleFeature::getRightsById(quint64 id)
{
    QVariant results;
    QString error;
    if (!setupcommand::fitsId(id))
        return Rights();
    // This command's rows carry the rights text in column 0, unlike the full role rows, where it
    // is column 4. Each failure gives empty rights, so it grants nothing.
    if (!invoke(
            "setup.getRightsById", QVariantList { setupcommand::id(id), setupcommand::flag(0) }, &results, &error)) {
        VEK_LOG_WARNING(1825, Category, "Query rights of role request failed", { "error", error });
        return Rights();
    }
    const QVariantList rows = results.toList();
    return rows.isEmpty() ? Rights() : rightsFromJson(rows.first().toList().value(0).toString());
}

quint64 RoleFeature::addRole(const QString &name, const QString &displayName, const QVariantMap &rights, QString &error)
{
    QVariant results;
    int rc = 0;
    if (!invoke("setup.addRole", QVariantList { name, displayName, compactJson(rights) }, &results, &error, &rc)) {
        // Logged before errorName() is handed the text, so the log holds what the command itself
        // reported.
        VEK_LOG_WARNING(4214, Category, "Insert role failed", { "error", error });
        errorName(rc, error);
        return 0;
    }
    // Success without a row still counts as a failure: there is no id to return, and 0 is how
    // callers recognise an error.
    if (results.toList().isEmpty()) {
        errorName(0, error);
        return 0;
    }
    return firstValue(results);
}

quint64 RoleFeature::addRoleFromJson(const QVariantMap &data, QString &error)
{
    // The validator's answer replaces any earlier text; empty means the body passed.
    error = m_validator->validateNew(data);
    if (!error.isEmpty())
        return 0;
    return addRole(data.value(QStringLiteral("name")).toString(), data.value(QStringLiteral("display_name")).toString(),
        data.value(RightsKey).toMap(), error);
}

bool RoleFeature::deleteRole(quint64 id, QString &error)
{
    // The counts must be requested here, because the two checks below read them.
    const Role role = getRoleById(id, true);
    if (role.id == 0)
        return false;
    // Users, directories and the policy are asked in this order and the first refusal sets the
    // message: a role with 2 users and 1 directory reports only the users.
    if (role.user_count > 0) {
        error
            = errorJson(400, QStringLiteral("Failed to delete the user role, still being assigned to existing users"));
        return false;
    }
    if (role.directory_count > 0) {
        error = errorJson(400, QStringLiteral("Failed to delete the user role, still being used in user directories"));
        return false;
    }
    if (!m_roleUsageCheck(role)) {
        error = errorJson(
            400, QStringLiteral("Failed to delete the user role, still being used in workflow configuration"));
        return false;
    }
    QVariant results;
    QString commandError;
    // The command's own text goes to the debug log; the caller gets a fixed message.
    if (!invoke("setup.disableRole",
            QVariantList { setupcommand::id(id), setupcommand::flag(0), setupcommand::flag(1) }, &results,
            &commandError)) {
        VEK_LOG_DEBUG(380, Category, "Disable role failed", { "error", commandError });
        error = errorJson(400, QStringLiteral("Failed to delete the user role"));
        return false;
    }
    return true;
}

bool RoleFeature::updateRole(quint64 id, const QVariantMap &data, QString &error)
{
    error = m_validator->validateModification(data);
    if (!error.isEmpty())
        return false;
    // Too large an id cannot belong to a stored role, so it is answered as not existing without
    // sending a command.
    if (!setupcommand::fitsId(id)) {
        error = QStringLiteral("NOTEXISTS");
        return false;
    }
    QVariant results;
    int rc = 0;
    // Reads the role only to learn whether it exists; the row's content is not used, and the
    // update below overwrites results.
    if (!invoke(
            "setup.getRoleById", QVariantList { setupcommand::id(id), setupcommand::flag(0) }, &results, &error, &rc)) {
        VEK_LOG_WARNING(4213, Category, "Get role request failed", { "error", error });
        errorName(rc, error);
        return false;
    }
    if (results.toList().isEmpty()) {
        errorName(rc, error);
        return false;
    }
    if (!invoke("setup.updateUserRole",
            QVariantList { setupcommand::id(id), roleAssignmentText(data), setupcommand::flag(1) }, &results, &error,
            &rc)) {
        VEK_LOG_DEBUG(387, Category, "Modify role failed", { "error", error });
        errorName(rc, error);
        return false;
    }
    return true;
}

QVariantMap RoleFeature::getEntity(EntityType type, quint64 id)
{
    setupcommand::checkType(type, ROLE);
    const Role role = getRoleById(id, true);
    // An empty map stands for a role that was not found.
    return role.id == 0 ? QVariantMap() : role.toJson();
}

QVariantList RoleFeature::listEntities(EntityType type)
{
    setupcommand::checkType(type, ROLE);
    QVariantList list;
    // Asks for the counts too, so listing makes the user and directory lookups once per role.
    for (const Role &role : getAllRoles(true))
        list.append(role.toJson());
    return list;
}

bool RoleFeature::removeEntity(EntityType type, quint64 id, QString *error)
{
    setupcommand::checkType(type, ROLE);
    // Starts from the caller's text, since deleteRole() leaves it untouched when the role is not
    // found. withErrorText() would start empty and erase it.
    QString text = error ? *error : QString();
    const bool removed = deleteRole(id, text);
    if (error)
        *error = text;
    return removed;
}

quint64 RoleFeature::addEntity(EntityType type, const QVariantMap &data, QString *error)
{
    setupcommand::checkType(type, ROLE);
    // The text starts empty and is copied back even on success, which clears whatever the caller's
    // string held.
    return withErrorText(error, [&](QString &text) { return addRoleFromJson(data, text); });
}

bool RoleFeature::updateEntity(EntityType type, quint64 id, const QVariantMap &data, QString *error)
{
    setupcommand::checkType(type, ROLE);
    return withErrorText(error, [&](QString &text) { return updateRole(id, data, text); });
}

} // namespace vek::rest
