#include "common/base/exception.h"
#include "common/rest/certmanager.h"
#include "common/rest/rulefeature.h"
#include "commondefaults.h"
#include "identityfixture.h"
#include "jsontext.h"
#include "rulepolicy.h"

namespace vek::test {
namespace {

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
    void recordFeatures() override { }

    QMap<int, ConfigFeature *> features() const
    {
        return { { QMetaType::fromType<rest::RoleFeature *>().id(), roles.get() },
            { QMetaType::fromType<rest::UserDirectoryFeature *>().id(), directories.get() },
            { QMetaType::fromType<rest::UserFeature *>().id(), users.get() },
            { QMetaType::fromType<rest::RuleFeature *>().id(), rules.get() } };
    }

    rest::CertManager certs;
    std::unique_ptr<schemaconfig::SchemaConfig> engine;
    std::unique_ptr<rest::RuleFeature> rules;
};

TEST_F(CommonKeysTest, EmptyDatabaseTakesTheDefaultsAndEachPathItsValidator)
{
    store->registerCommonKeys(&manager);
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
    EXPECT_EQ(store->selectConfigFeature(rest::USER), nullptr);
}

TEST_F(CommonKeysTest, FirstSetUpRunsDirectoriesRolesUsersRules)
{
    const int directory = QMetaType::fromType<rest::UserDirectoryFeature *>().id();
    const int role = QMetaType::fromType<rest::RoleFeature *>().id();
    const int user = QMetaType::fromType<rest::UserFeature *>().id();
    const int rule = QMetaType::fromType<rest::RuleFeature *>().id();
    EXPECT_LT(directory, role);
    EXPECT_LT(role, user);
    EXPECT_LT(user, rule);

    store->registerCommonKeys(&manager);
    store->firstSetup(features());
    QStringList order;
    for (const auto &call : fake().calls()) {
        if ((call.command == "setup.createSystemDirectory" || call.command == "setup.upsertAdminRole"
                || call.command == "setup.addUser")
            && !order.contains(call.command))
            order.append(call.command);
    }
    EXPECT_EQ(order, (QStringList { "setup.createSystemDirectory", "setup.upsertAdminRole", "setup.addUser" }));
    ASSERT_EQ(tables.users().size(), 1);
    quint64 localId = 0;
    for (const auto &row : directoryTable.rows()) {
        if (row.name == "LOCAL")
            localId = row.id;
    }
    EXPECT_NE(localId, 0u);
    EXPECT_EQ(tables.users().first().directoryId, localId);
}

TEST_F(CommonKeysTest, AThrowingSetUpStopsTheRunBeforeTheMarker)
{
    store->registerCommonKeys(&manager);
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
