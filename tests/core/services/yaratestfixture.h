/*
 * Loads the fake database library into an extension manager and creates the feature on top of it.
 * SetUp does not call init; a derived fixture does that when it is ready. The fake outlives a
 * single test, so it is reset on the way in and on the way out.
 */
#pragma once

#include "../../common/update/updatetestutil.h"
#include "common/base/extensionmanager.h"
#include "core/services/yararulesfeature.h"
#include "fakes/fakedbpg.h"
#include "fakes/fakeyaratable.h"
#include "manualclock.h"

#include <memory>

namespace vek::test {

// The fake database module as instance 7, and the rule sources' facade over it, started on a manual clock.
class YaraFeatureFixture : public UpdateTest
{
protected:
    static constexpr int InstanceId = 7;

    void SetUp() override
    {
        UpdateTest::SetUp();
        manager.addModule("dbpg", FakeDbpg::libraryPath());
        fake().reset();
        // Must be in place before manager.setup asks for it.
        fake().setSetupReply(0, { { "rc", 0 }, { "module", "dbpg" }, { "instance_id", InstanceId } });
        manager.setup({ { "dbpg", QVariantMap() } });
        feature = std::make_unique<core::YaraRulesFeature>(&clock);
    }
    void TearDown() override
    {
        feature.reset();
        fake().reset();
        UpdateTest::TearDown();
    }

    static FakeDbpg &fake() { return FakeDbpg::instance(); }

    Extension::ExtensionManager manager;
    ManualClock clock;
    // Declared after the manager and the clock, so it is destroyed before them.
    std::unique_ptr<core::YaraRulesFeature> feature;
};

} // namespace vek::test
