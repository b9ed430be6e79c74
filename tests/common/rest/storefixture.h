#pragma once

#include "common/base/serviceregistry.h"
#include "common/rest/configdb.h"
#include "settingsfixture.h"

namespace vek::test {

// A settings store over the fake settings table, for validators and listeners. Without an audit log:
// tests write as the system (empty user name), whose writes are not audited.
class StoreFixture : public SettingsFixture
{
protected:
    void SetUp() override
    {
        SettingsFixture::SetUp();
        store = std::make_unique<rest::ConfigDb>(&storage, nullptr);
    }
    void initDatabase() override
    {
        storage.database = database.get();
        storage.registry = &registry;
        storage.setExtensionManager(&manager);
    }

    ServiceRegistry registry;
    rest::ConfigDb::Storage storage;
    std::unique_ptr<rest::ConfigDb> store;
};

} // namespace vek::test
