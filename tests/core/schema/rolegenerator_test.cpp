/*
 * Checks the choices the role generator yields when the schema engine calls it: two fixed ones,
 * then the stored roles with their numeric ids. selector() builds a new engine on each call, so an
 * answer changed on the fake shows in the next read.
 */
#include "common/rest/identityfixture.h"
#include "common/rest/policyschema.h"
#include "common/schemaconfig/schemaconfig.h"
#include "core/schema/coreschemarolegenerator.h"

namespace vek::test {
namespace {

class RoleGeneratorTest : public IdentityFixture
{
protected:
    QVariantMap selector()
    {
        schemaconfig::SchemaConfig engine(testPolicySchema(), QVariantMap(), nullptr);
        engine.setGenerator("role_selector_values", new core::CoreSchemaRoleGenerator(roles.get()));
        return engine.schema(true).value("config").toMap().value("role_selector_values").toMap();
    }
};

TEST_F(RoleGeneratorTest, RolesFollowTheTwoFixedChoicesAsNumbers)
{
    const QVariantList fixedValues { "#", "*" };
    const QVariantList fixedLabels { "Everybody", "Every Authenticated" };
    roles->firstSetup(&manager, database.get(), store.get());
    const QVariantMap generated = selector();
    EXPECT_EQ(generated.value("values").toList(), (QVariantList { "#", "*", quint64(1), quint64(2), quint64(3) }));
    // QVariant compares numbers by value across integer types, so the type needs a check of its
    // own. mid(2) skips the two fixed choices, which are strings.
    for (const QVariant &value : generated.value("values").toList().mid(2))
        EXPECT_EQ(value.typeId(), QMetaType::ULongLong);
    EXPECT_EQ(generated.value("labels").toList(),
        (QVariantList {
            "Everybody", "Every Authenticated", "Administrators", "Security administrators", "Help desk" }));

    // A failed query and an empty result come out alike, as the two fixed choices alone.
    fake().setFailure("setup.getAllRoles", -1, "boom");
    EXPECT_EQ(selector(), (QVariantMap { { "values", fixedValues }, { "labels", fixedLabels } }));
    fake().setRows("setup.getAllRoles", {});
    EXPECT_EQ(selector(), (QVariantMap { { "values", fixedValues }, { "labels", fixedLabels } })) << "no roles";
}

} // namespace
} // namespace vek::test
