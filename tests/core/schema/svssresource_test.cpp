// The 6.1 to 7.0 step when the built-in secure-storage rule cannot be had: a program built without the
// resource, or a broken one registered in its place.
#include "../../common/schemaconfig/loadingtestutil.h"
#include "core/schema/coreschemaconfigupgrader6_1to7.h"
#include "svssresource.h"

#include "common/base/exception.h"

#include <QFile>

#include <gtest/gtest.h>

#include <functional>

namespace {

class SecureStorageResourceTest : public ::testing::Test
{
protected:
    // Resource registration is shared by the whole process, so the built-in rule is put back for
    // whatever test runs next.
    void TearDown() override { registerBuiltInSecureStorageRule(); }

    static QVariantMap upgrade(const QVariantMap &document)
    {
        return vek::core::CoreSchemaConfigUpgrader6_1to7().upgrade(QVariantMap(document));
    }
};

TEST_F(SecureStorageResourceTest, FailsWithTheMessageOfWhatIsWrong)
{
    const struct
    {
        const char *name;
        std::function<void()> registerResource;
        // Empty when the upgrade is expected to go through without an exception.
        QString message;
    } rows[] = {
        { "built without the resource", unregisterSecureStorageRules, "Error loading rule svss" },
        { "not JSON", registerSecureStorageRuleNotJson, "Error to parse rule svss" },
        { "not an object", registerSecureStorageRuleNotObject, "Error to get rule svss object" },
        { "the built-in rule", registerBuiltInSecureStorageRule, {} },
    };
    // The rule has an id but no name, so the step does not take it for the secure-storage rule and
    // turns to the resource.
    const QVariantMap document = vek::test::mapFromJson(R"({"config": {"policy.rule.rule": {"items": [{"id": 2}]}}})");
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        row.registerResource();
        // Declared inside the loop, so a row that throws nothing is not judged by the message of
        // the row before.
        QString message;
        try {
            upgrade(document);
        } catch (const vek::Exception &e) {
            message = e.message();
        }
        EXPECT_EQ(message, row.message);
    }
}

TEST_F(SecureStorageResourceTest, ResourceIsNotReadWhenTheRuleIsPresent)
{
    unregisterSecureStorageRules();
    // Makes sure the resource is really gone; otherwise the comparison below could pass although
    // it had been read.
    ASSERT_FALSE(QFile::exists(QStringLiteral(":/schema/core/rule_svss.json")));
    const QVariantMap document = vek::test::mapFromJson(
        R"({"config": {"policy.rule.rule": {"items": [{"id": 2, "name": "Sentavia for Secure Storage"}]}}})");
    // Both tests use a rule with id 2, so it is the name that tells the step the rule is already
    // there.
    EXPECT_EQ(upgrade(document), document);
}

} // namespace
