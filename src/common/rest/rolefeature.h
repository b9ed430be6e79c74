#pragma once

#include "common/rest/configfeature.h"
#include "common/rest/user.h"

#include <QList>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>

namespace vek {
class ServiceRegistry;
}

namespace vek::rest {

class EntityValidator;

// The roles, kept as rows of the "setup" schema and reached only through its named commands. The
// administrator role is rewritten at every start so that it holds every permission category; the default
// roles are only created when missing. Ids above 65535 cannot travel in a command and are refused before
// one is sent.
class RoleFeature : public ConfigFeature
{
    Q_OBJECT

public:
    struct PermissionCategory
    {
        QString key;
        QString label;
        QString group;
    };

    struct DefaultRole
    {
        QString name;
        QString displayName;
        QVariantMap rights; // category key -> list of levels
    };

    struct SetupConfig
    {
        QList<PermissionCategory> permissionCategories;
        QList<DefaultRole> defaultRoles;
    };

    // True when the policy lets the role be deleted.
    using RoleUsageCheck = std::function<bool(const Role &role)>;

    RoleFeature(ServiceRegistry *registry, SetupConfig setupConfig, QObject *parent = nullptr);
    ~RoleFeature() override;

    void setRoleUsageCheck(RoleUsageCheck check);
    // Throws vek::Exception when the administrator role or a default role cannot be written.
    void firstSetup(Extension::ExtensionManager *extensions, BaseConfig *database, ConfigDb *configDb) override;

    const SetupConfig &setupConfig() const { return m_setupConfig; }

    QList<Role> getAllRoles(bool withCounts);
    // Id 0 when there is no such role.
    Role getRoleById(quint64 id, bool withCounts);
    Rights getRightsById(quint64 id);
    // The new id, 0 with `error` set.
    quint64 addRole(const QString &name, const QString &displayName, const QVariantMap &rights, QString &error);

protected:
    QVariantMap getEntity(EntityType type, quint64 id) override;
    bool removeEntity(EntityType type, quint64 id, QString *error) override;
    QVariantList listEntities(EntityType type) override;
    quint64 addEntity(EntityType type, const QVariantMap &data, QString *error) override;
    bool updateEntity(EntityType type, quint64 id, const QVariantMap &data, QString *error) override;

private:
    void upsertAdminRole();
    void createDefaultRoles();
    quint64 addRoleFromJson(const QVariantMap &data, QString &error);
    bool deleteRole(quint64 id, QString &error);
    bool updateRole(quint64 id, const QVariantMap &data, QString &error);
    Role roleFromRow(const QVariantList &row, bool withCounts);

    SetupConfig m_setupConfig;
    std::unique_ptr<EntityValidator> m_validator;
    RoleUsageCheck m_roleUsageCheck;
    ServiceRegistry *m_registry;
};

// The assignment text of a role update: `key = 'value'` for each request key the role validator knows, in
// ascending key order, joined by ", "; "rights" as compact JSON; every quote inside a value doubled.
QString roleAssignmentText(const QVariantMap &request);

} // namespace vek::rest
