/*
 * Checks two generators that turn engine data into parallel lists, values for the ids and labels
 * for the names. The fixture adds three packages beside the pool's own eng_1_windows, so the
 * filters have something to leave out. engines() and mandatory() build a new generator on each
 * call, so a changed table answer shows in the next read.
 */
#include "core/schema/coreenginegenerators.h"

#include "../engine/corepoolfixture.h"

namespace {

using vek::test::CorePoolFixture;
using vek::test::FakeEngineTable;

QVariantMap choices(const QVariantList &values, const QVariantList &labels)
{
    return { { "values", values }, { "labels", labels } };
}

class EngineGeneratorsTest : public CorePoolFixture
{
protected:
    void SetUp() override
    {
        CorePoolFixture::SetUp();
        table.addPackage({ 0, "bb_1_linux", "3", "Bee", "av", "bb_x", "a.zip", 1, 5, false, {} });
        // The filetype row must turn up in mandatory() but not in engines(), while gone_1_linux
        // below belongs in neither list.
        table.addPackage({ 0, "ft_1_linux", "1", "Types", "filetype", "ft_x", "a.zip", 3, 5, false, {} });
        table.addPackage({ 0, "gone_1_linux", "1", "Gone", "av", "gone_x", "a.zip", 4, 5, false, {} });
    }

    QVariantMap engines() { return vek::core::CoreSchemaEngineGenerator(pool.get()).generate(); }
    QVariantMap mandatory() { return vek::core::CoreSchemaMandatoryEngineGenerator(pool.get()).generate(); }
};

TEST_F(EngineGeneratorsTest, EnginesAreTheKnownAntiMalwareEnginesByIdAndName)
{
    const QVariantMap expected = choices({ "eng_1_windows", "bb_1_linux" }, { "Eng", "Bee" });
    EXPECT_EQ(engines(), expected);
    startPool();
    EXPECT_EQ(engines(), expected);
}

TEST_F(EngineGeneratorsTest, MandatoryEnginesAreThePoolsEnginePackagesByIdAndName)
{
    EXPECT_EQ(mandatory(), choices({ "eng_1_windows", "bb_1_linux", "ft_1_linux" }, { "Eng", "Bee", "Types" }));
}

TEST_F(EngineGeneratorsTest, AFailedQueryGivesEmptyLists)
{
    table.setAnswer("engine.fetchGlobalAVNames", FakeEngineTable::Answer::Failure);
    table.setAnswer("engine.fetchPackages", FakeEngineTable::Answer::Failure);
    EXPECT_EQ(engines(), choices({}, {}));
    EXPECT_EQ(mandatory(), choices({}, {}));
}

} // namespace
