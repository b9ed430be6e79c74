/*
 * Checks which settings registerCommonKeys writes into an empty table, and how firstSetup works
 * through a list of features. The set-up tests register the keys first, then pass firstSetup the
 * entries in a chosen order and read back the calls made, the features found by entity type and
 * the marker under "_/first_setup". The fixture adds a rule feature and its engine to the three
 * identity features of its base.
 */
#include "common/base/exception.h"
#include "common/rest/certmanager.h"
#include "common/rest/rulefeature.h"
#include "commondefaults.h"
#include "identityfixture.h"
#include "jsontext.h"
#include "rulepolicy.h"

namespace vek::test {
namespace {

using rest::ConfigDb;
using rest::ConfigFeature;

// The identity features and a rule feature, left for the store to set up and record.
class CommonKeysTest : public IdentityFixture
{
protected:
    void SetUp() override
    {
        IdentityFixture::SetUp();
        engine = rulePolicyEngine("[]");
        rules = std::make_unique<rest::RuleFeature>(&registry, engine.get());
        store->setCertManager(&certs);
    }
    // Does nothing, so a look-up by type finds no feature until firstSetup has run.
    void recordFeatures() override { }

    QList<ConfigDb::FeatureEntry> features() const
    {
        return { ConfigDb::featureEntry(directories.get()), ConfigDb::featureEntry(roles.get()),
            ConfigDb::featureEntry(users.get()), ConfigDb::featureEntry(rules.get()) };
    }

    rest::CertManager certs;
    // Declared before the rules, which hold a raw pointer to it: members die in reverse order, so
    // the engine outlives them.
    std::unique_ptr<schemaconfig::SchemaConfig> engine;
    std::unique_ptr<rest::RuleFeature> rules;
};

TEST_F(CommonKeysTest, EmptyDatabaseTakesTheDefaultsAndEachPathItsValidator)
{
    store->registerCommonKeys(&manager);
    // Writing a default back through setConfiguration shows that the validator of its path accepts
    // it.
    for (const auto &[path, text] : commonDefaults()) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_EQ(storedSetting(table, Instance, path), text);
        QString error = "untouched";
        EXPECT_TRUE(store->setConfiguration(path, json(text.toUtf8().constData()), QString(), &error))
            << error.toStdString();
    }

    expectRefusals(store.get(), table, Instance, commonRefusals());
}

TEST_F(CommonKeysTest, FeaturesAreFoundByTypeOnceTheFirstSetUpRecordedThem)
{
    store->registerCommonKeys(&manager);
    // One feature may serve several types, as the rules do for three; a type that no feature
    // serves gives null before and after.
    const struct
    {
        rest::EntityType type;
        ConfigFeature *after;
    } rows[] = {
        { rest::USER, users.get() },
        { rest::ROLE, roles.get() },
        { rest::ZONE, rules.get() },
        { rest::RULE, rules.get() },
        { rest::WORKFLOW, rules.get() },
        { rest::DIRECTORY, directories.get() },
        { rest::REPORT, nullptr },
        { rest::PRODUCT, nullptr },
    };
    for (const auto &row : rows)
        EXPECT_EQ(store->selectConfigFeature(row.type), nullptr) << "before, type " << row.type;

    EXPECT_TRUE(table.shared("_/first_setup").isNull());
    store->firstSetup(features());
    for (const auto &row : rows)
        EXPECT_EQ(store->selectConfigFeature(row.type), row.after) << "after, type " << row.type;
    EXPECT_EQ(table.shared("_/first_setup"), "{}");

    // A feature of another class under a type's key is not taken for it.
    registry.add(QMetaType::fromType<rest::UserFeature *>().id(), roles.get());
    // The entry for UserFeature now holds the role feature, so the look-up must check the class
    // and give null, not a wrongly cast pointer.
    EXPECT_EQ(store->selectConfigFeature(rest::USER), nullptr);
}

TEST_F(CommonKeysTest, FirstSetUpRunsDirectoriesRolesUsersRules)
{
    store->registerCommonKeys(&manager);
    store->firstSetup(features());
    EXPECT_EQ(
        featureSetupOrder(), (QStringList { "setup.createSystemDirectory", "setup.upsertAdminRole", "setup.addUser" }));
    ASSERT_EQ(tables.users().size(), 1);
    // Zero stands for "no LOCAL row found". The user must carry the id of that row, so the
    // directory has to exist before the user is added.
    quint64 localId = 0;
    for (const auto &row : directoryTable.rows()) {
        if (row.name == "LOCAL")
            localId = row.id;
    }
    EXPECT_NE(localId, 0u);
    EXPECT_EQ(tables.users().first().directoryId, localId);
}

// The order given is the order run, whatever the type ids: with the test above, no order of ids passes both.
TEST_F(CommonKeysTest, FirstSetUpFollowsTheOrderGiven)
{
    store->registerCommonKeys(&manager);
    // Roles and directories swap places against features(); the users still come after both.
    store->firstSetup({ ConfigDb::featureEntry(roles.get()), ConfigDb::featureEntry(directories.get()),
        ConfigDb::featureEntry(users.get()), ConfigDb::featureEntry(rules.get()) });
    EXPECT_EQ(
        featureSetupOrder(), (QStringList { "setup.upsertAdminRole", "setup.createSystemDirectory", "setup.addUser" }));
}

TEST_F(CommonKeysTest, AThrowingSetUpStopsTheRunBeforeTheMarker)
{
    store->registerCommonKeys(&manager);
    // The directories are set up and recorded before this failure. The roles are not, so a feature
    // is recorded only once its own set-up has succeeded, and the users are not reached.
    fake().setFailure("setup.upsertAdminRole", -1, "boom");
    EXPECT_THROW(store->firstSetup(features()), vek::Exception);
    EXPECT_TRUE(table.shared("_/first_setup").isNull());
    EXPECT_EQ(store->selectConfigFeature(rest::DIRECTORY), directories.get());
    EXPECT_EQ(store->selectConfigFeature(rest::ROLE), nullptr);
    EXPECT_EQ(store->selectConfigFeature(rest::USER), nullptr);
    EXPECT_TRUE(fake().calls("setup.addUser").isEmpty());
}

} // namespace
} // namespace vek::test
