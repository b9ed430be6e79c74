#pragma once

#include "common/rest/rolefeature.h"
#include "common/rest/userfeature.h"
#include "common/rest/usermanager.h"
#include "fakes/fakesetuptables.h"
#include "recordingsessionstore.h"
#include "settingsfixture.h"

namespace vek::test {

// The role and user features over the fake settings and "setup" tables, found through the registry as
// the store's set-up leaves them: the store, the user manager and both features.
class IdentityFixture : public StoreFixture
{
protected:
    static rest::RoleFeature::SetupConfig setupConfig()
    {
        rest::RoleFeature::SetupConfig config;
        for (const char *key : { "scanlog", "fetch", "download", "users", "rule", "workflow" })
            config.permissionCategories.append({ key, QString(key).toUpper(), "Group" });
        config.defaultRoles
            = { { "security_admin", "Security administrators", { { "users", QStringList { "read" } } } },
                  { "help_desk", "Help desk", { { "scanlog", QStringList { "read" } } } } };
        return config;
    }

    void SetUp() override
    {
        StoreFixture::SetUp();
        tables.install(fake());
        roles = std::make_unique<rest::RoleFeature>(&registry, setupConfig());
        users = std::make_unique<rest::UserFeature>(&registry);
        users->setPasswordIterations(10);
        registry.add(store.get());
        registry.add(&userManager);
        registry.add(roles.get());
        registry.add(users.get());
    }

    // The default directories and roles of a first start, then the user manager.
    void setUpFeatures()
    {
        local = tables.addDirectoryRow({ 0, "LOCAL", "Local", 1, true, R"({"lockout_attempts":3})" });
        system = tables.addDirectoryRow({ 0, "SYSTEM", "Local", 1, true, "{}" });
        roles->firstSetup(&manager, database.get(), store.get());
        users->firstSetup(&manager, database.get(), store.get());
        userManager.init(store.get(), &sessions);
    }

    FakeSetupTables tables;
    RecordingStore sessions;
    rest::UserManager userManager;
    std::unique_ptr<rest::RoleFeature> roles;
    std::unique_ptr<rest::UserFeature> users;
    quint64 local = 0;
    quint64 system = 0;
};

} // namespace vek::test
