#include "common/update/packagetypes.h"

#include <gtest/gtest.h>

namespace {

using namespace vek::update;

TEST(PackageTypesTest, TablesLookUpExactKeys)
{
    EXPECT_EQ(packageStateByName().size(), 12);
    EXPECT_EQ(packageStateByName().value("disabled"), PackageState::Disabled);
    EXPECT_EQ(qint32(packageStateByName().value("disabled")), 9);
    EXPECT_EQ(qint32(packageStateByName().value("ready")), 11);
    EXPECT_EQ(qint32(packageStateByName().value("download_failed")), 8);
    EXPECT_EQ(qint32(packageStateByName().value("content_invalid")), 7);
    EXPECT_EQ(qint32(packageStateByName().value("temporarily_failed")), 5);
    EXPECT_EQ(qint32(platformByName().value("wine")), 3);
    EXPECT_FALSE(platformByName().contains("Wine"));
    EXPECT_FALSE(platformByName().contains(" any"));
    EXPECT_EQ(qint32(updateMethodByName().value("file")), 1);
    EXPECT_EQ(qint32(contentTypeByName().value("database")), 1);
    EXPECT_FALSE(contentTypeByName().contains("Engine"));
    // The state a folder without a package row reads as is none of the twelve.
    for (const PackageState state : packageStateByName())
        EXPECT_NE(qint32(state), -1);
}

} // namespace
