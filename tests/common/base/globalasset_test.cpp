/*
 * Checks the process-wide status records of GlobalAsset and the ServiceRegistry through which such
 * objects are found. The records are read and replaced as whole values, so reader threads compare
 * each copy they get with the two values that a writer alternates between, and count what matches
 * neither. The registry tests add objects and look them up by class, first in registries of their
 * own and then in the one instance that threads share. An object added to that instance is taken
 * out again before it is destroyed.
 */
#include "common/base/extensionmanager.h"
#include "common/base/globalasset.h"
#include "common/base/serviceregistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using vek::GlobalAsset;

TEST(GlobalAssetTest, RecordsStartWithTheirInitialValues)
{
    const GlobalAsset asset;
    EXPECT_EQ(asset.serviceState(), GlobalAsset::NormalMode);
    EXPECT_FALSE(asset.sizeOverThreshold());

    const GlobalAsset::MigrationStatus status = asset.migrationStatus();
    EXPECT_EQ(status.percentage, 0u);
    EXPECT_TRUE(status.dbName.isEmpty());
    EXPECT_TRUE(status.stage.isEmpty());
    EXPECT_EQ(status.startTime + status.endTime + status.remainingTime, 0u);
    EXPECT_EQ(status.totalRecords + status.migratedRecords, 0u);
    EXPECT_EQ(status.state, 0);
    EXPECT_TRUE(status.confirmed);

    const GlobalAsset::ReadinessInfo readiness = asset.readinessInfo();
    EXPECT_FALSE(readiness.databaseReachable);
    EXPECT_TRUE(readiness.checkEnabled);
    EXPECT_FALSE(readiness.queueWithinLimit);
    EXPECT_FALSE(readiness.enoughActiveEngines);
}

// Compares the eight fields that the test below gives different values in its two records. A copy
// with even one field from the other write therefore equals neither of them.
bool sameReadiness(const GlobalAsset::ReadinessInfo &a, const GlobalAsset::ReadinessInfo &b)
{
    return a.databaseReachable == b.databaseReachable && a.checkEnabled == b.checkEnabled
        && a.queueLimitPerAgent == b.queueLimitPerAgent && a.queueSize == b.queueSize
        && a.scanQueuePercent == b.scanQueuePercent && a.queueWithinLimit == b.queueWithinLimit
        && a.requiredActiveEngines == b.requiredActiveEngines && a.enoughActiveEngines == b.enoughActiveEngines;
}

// Readers on other threads see whole records only, and the lock-free flags are race free (run under TSan).
TEST(GlobalAssetTest, ReadersNeverSeeAMixtureOfTwoWrites)
{
    GlobalAsset asset;
    GlobalAsset::ReadinessInfo first;
    first.databaseReachable = true;
    first.queueLimitPerAgent = 10;
    first.queueSize = 5;
    first.scanQueuePercent = 100;
    first.queueWithinLimit = true;
    first.requiredActiveEngines = 2;
    first.enoughActiveEngines = true;
    // The flags left unset here keep their initial false, which differs from the true they have in
    // first.
    GlobalAsset::ReadinessInfo second;
    second.checkEnabled = false;
    second.queueLimitPerAgent = 20;
    second.queueSize = 40;
    second.scanQueuePercent = 50;
    second.requiredActiveEngines = 9;

    GlobalAsset::MigrationStatus running;
    running.percentage = 40;
    running.dbName = "scan";
    running.stage = "migrating";
    running.state = 1;
    running.confirmed = false;
    GlobalAsset::MigrationStatus done;
    done.percentage = 100;
    done.dbName = "warehouse";
    done.stage = "done";
    done.state = 3;

    // Both records are set before a reader starts, because the initial ones match neither pair and
    // would be counted as mixtures.
    asset.setReadinessInfo(first);
    asset.setMigrationStatus(running);

    std::atomic<bool> stop { false };
    std::atomic<int> mixtures { 0 };
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                const auto readiness = asset.readinessInfo();
                if (!sameReadiness(readiness, first) && !sameReadiness(readiness, second))
                    ++mixtures;
                const auto status = asset.migrationStatus();
                const bool isRunning
                    = status.percentage == 40 && status.dbName == "scan" && status.state == 1 && !status.confirmed;
                const bool isDone
                    = status.percentage == 100 && status.dbName == "warehouse" && status.state == 3 && status.confirmed;
                if (!isRunning && !isDone)
                    ++mixtures;
                // No value has to be set beforehand for this one: the initial NormalMode is
                // already one of the two that are accepted.
                const int state = asset.serviceState();
                if (state != GlobalAsset::NormalMode && state != GlobalAsset::MigrationMode)
                    ++mixtures;
                (void)asset.sizeOverThreshold();
            }
        });
    }
    // Even rounds write second, done and NormalMode, odd rounds first, running and MigrationMode,
    // so each round changes the records that the readers are copying.
    for (int i = 0; i < 2000; ++i) {
        asset.setReadinessInfo(i % 2 ? first : second);
        asset.setMigrationStatus(i % 2 ? running : done);
        asset.setServiceState(i % 2 ? GlobalAsset::MigrationMode : GlobalAsset::NormalMode);
        asset.setSizeOverThreshold(i % 2);
        asset.setMigrationRun({ i, 0, 1 });
    }
    // Has to come before the joins, since the readers loop until they see it.
    stop = true;
    for (std::thread &reader : readers)
        reader.join();
    EXPECT_EQ(mixtures, 0);
    // The last round has i = 1999, and its run must be the one that stays.
    EXPECT_EQ(asset.migrationRun().startTime, 1999);
}

TEST(ServiceRegistryTest, LooksServicesUpByTheirClass)
{
    vek::ServiceRegistry registry;
    GlobalAsset asset;
    vek::Extension::ExtensionManager extensions;
    EXPECT_EQ(registry.get<GlobalAsset>(), nullptr);

    registry.add(&asset);
    registry.add(&extensions);
    EXPECT_EQ(registry.get<GlobalAsset>(), &asset);
    EXPECT_EQ(registry.get<vek::Extension::ExtensionManager>(), &extensions);

    // A second object of the same class takes the place of the first, while the entry of the other
    // class stays.
    GlobalAsset replacement;
    registry.add(&replacement);
    EXPECT_EQ(registry.get<GlobalAsset>(), &replacement);
    EXPECT_EQ(registry.get<vek::Extension::ExtensionManager>(), &extensions);

    // Entered as a plain QObject, the service is found only under that type.
    vek::ServiceRegistry other;
    other.add(static_cast<QObject *>(&asset));
    EXPECT_EQ(other.get<GlobalAsset>(), nullptr);
    EXPECT_EQ(other.get<QObject>(), &asset);
}

TEST(ServiceRegistryTest, OneTableServesTheWholeProcess)
{
    GlobalAsset asset;
    vek::ServiceRegistry *seenElsewhere = nullptr;
    // The thread is joined within the same statement, so its write to seenElsewhere is finished
    // before the pointer is read.
    std::thread([&seenElsewhere] { seenElsewhere = vek::ServiceRegistry::instance(); }).join();
    ASSERT_NE(seenElsewhere, nullptr);
    EXPECT_EQ(seenElsewhere, vek::ServiceRegistry::instance());

    vek::ServiceRegistry::instance()->add(&asset);
    GlobalAsset *found = nullptr;
    std::thread([&found] { found = vek::ServiceRegistry::instance()->get<GlobalAsset>(); }).join();
    EXPECT_EQ(found, &asset);
    // A registry of a test's own is apart from it.
    EXPECT_EQ(vek::ServiceRegistry().get<GlobalAsset>(), nullptr);
    // The shared registry outlives this test but asset does not, so its entry is replaced with
    // null here; otherwise a later lookup would get a dangling pointer. The class is named
    // explicitly because nullptr gives the template nothing to deduce it from.
    vek::ServiceRegistry::instance()->add<GlobalAsset>(nullptr);
}

} // namespace
