#pragma once

#include "common/rest/configdb.h"
#include "common/rest/rolefeature.h"

#include <QString>

namespace vek::schemaconfig {
class SchemaConfig;
}
namespace vek::rest {
class RuleFeature;
}

namespace vek::core {

// The core's settings store: the common registration, then the core's validators and defaults, the
// permission categories and default roles, and the four entity features, set up and kept by the store.
class CoreConfigDb : public rest::ConfigDb
{
    Q_OBJECT

public:
    CoreConfigDb(Storage *storage, audit::AuditLog *auditLog, const QString &dataDirectory, QObject *parent = nullptr);

    QString dataDirectory() const { return m_dataDirectory; }

    // Once per start. The registry must hold the extension manager and the core configuration loader
    // (without the loader it throws before any default is written); the features are given it but are
    // recorded only in the store's own service table. The store keeps (and deletes) the features. What a
    // feature's first set-up throws passes.
    void init(ServiceRegistry *registry, schemaconfig::SchemaConfig *schemaConfig);

private:
    QString m_dataDirectory;
};

// The permission categories and the three default roles of the core.
rest::RoleFeature::SetupConfig coreRoleSetup();

// A role may be deleted only while no rule of the policy names its id, as a role allowed to scan or as the
// "role" of a result-access entry.
rest::RoleFeature::RoleUsageCheck roleUsageCheck(rest::RuleFeature *rules);

} // namespace vek::core
