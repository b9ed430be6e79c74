#pragma once

#include "common/rest/rolefeature.h"
#include "common/rest/userdirectoryfeature.h"
#include "common/rest/userfeature.h"
#include "common/rest/usermanager.h"
#include "fakes/fakesetupdirectories.h"
#include "fakes/fakesetuptables.h"
#include "recordingsessionstore.h"
#include "settingsfixture.h"
#include "tempdir.h"

namespace vek::test {

// The role, directory and user features over the fake settings and "setup" tables, found through the
// registry as the store's set-up leaves them: the store, the user manager and the three features.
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
        directoryTable.install(fake());
        roles = std::make_unique<rest::RoleFeature>(&registry, setupConfig());
        directories = std::make_unique<rest::UserDirectoryFeature>(&registry, data.path());
        users = std::make_unique<rest::UserFeature>(&registry);
        users->setPasswordIterations(10);
        registry.add(store.get());
        registry.add(&userManager);
        recordFeatures();
    }
    // As the store's first set-up would; a test of that set-up leaves it to the store.
    virtual void recordFeatures()
    {
        registry.add(roles.get());
        registry.add(directories.get());
        registry.add(users.get());
    }
    void TearDown() override
    {
        // Deliveries in progress reach the directory feature; they end before it goes.
        fake().reset();
        directories.reset();
        StoreFixture::TearDown();
    }

    // A first start of the three features (roles, directories, users), then the user manager.
    void setUpFeatures()
    {
        roles->firstSetup(&manager, database.get(), store.get());
        directories->firstSetup(&manager, database.get(), store.get());
        users->firstSetup(&manager, database.get(), store.get());
        userManager.init(store.get(), &sessions);
        for (const auto &row : directoryTable.rows()) {
            if (row.name == "LOCAL")
                local = row.id;
            if (row.name == "SYSTEM")
                system = row.id;
        }
    }

    FakeSetupTables tables;
    FakeSetupDirectories directoryTable;
    TempDir data;
    RecordingStore sessions;
    rest::UserManager userManager;
    std::unique_ptr<rest::RoleFeature> roles;
    std::unique_ptr<rest::UserDirectoryFeature> directories;
    std::unique_ptr<rest::UserFeature> users;
    quint64 local = 0;
    quint64 system = 0;
};

} // namespace vek::test
