#include "common/workflow/workflowconfiguration.h"
#include "common/workflow/workflowconfigurationloader.h"
#include "common/workflow/workflowvalidator.h"

#include "fakes/fakeconfigblocks.h"

#include <QDir>
#include <QSet>

#include <gtest/gtest.h>

namespace {

using vek::workflow::WorkflowConfiguration;
using vek::workflow::WorkflowConfigurationLoader;
using vek::workflow::WorkflowValidator;

const QStringList Embedded {
    "crud_create.workflow",
    "crud_delete.workflow",
    "crud_get.workflow",
    "crud_list.workflow",
    "crud_modify.workflow",
    "crud_reorder.workflow",
    "default_config.workflow",
    "export_config.workflow",
    "getschemaconfig.workflow",
    "head_export_config.workflow",
    "page_get.workflow",
    "page_modify.workflow",
    "schema.workflow",
    "schemaserial.workflow",
    "upgrade_config.workflow",
    "vpack_export_config.workflow",
    "vpack_import_config.workflow",
    "vpack_put_schema.workflow",
    "vpack_schema.workflow",
};

QString pathOf(const QString &name)
{
    return QStringLiteral(":/workflows/") + name;
}

TEST(EmbeddedWorkflows, ExactlyTheNineteenAreCompiledIn)
{
    EXPECT_EQ(QDir(QStringLiteral(":/workflows")).entryList(QDir::Files, QDir::Name), Embedded);
}

// One validator for all, so a method and URL that two definitions share is reported too.
TEST(EmbeddedWorkflows, AllLoadAndValidateWithoutAndWithBlockTypes)
{
    WorkflowConfigurationLoader loader;
    vek::workflow::BlockRegistry blocks;
    vek::test::registerFakeConfigBlocks(blocks);
    WorkflowValidator withoutRegistry(nullptr);
    WorkflowValidator withRegistry(&blocks);
    QSet<QString> triggers;
    for (const QString &name : Embedded) {
        SCOPED_TRACE(name.toStdString());
        WorkflowConfiguration *configuration = nullptr;
        ASSERT_NO_THROW(configuration = loader.load(pathOf(name)));
        EXPECT_EQ(withoutRegistry.validate(configuration), QStringList());
        EXPECT_EQ(withRegistry.validate(configuration), QStringList());
        EXPECT_TRUE(configuration->restricted());
        EXPECT_FALSE(configuration->method().isEmpty());
        triggers.insert(configuration->method() + QLatin1Char(' ') + configuration->url());
    }
    EXPECT_EQ(triggers.size(), Embedded.size());
}

struct TriggerRow
{
    const char *name;
    int method;
    const char *url;
    const char *expected; // the one definition that matches, or "" for none
};

void PrintTo(const TriggerRow &row, std::ostream *out)
{
    *out << row.name;
}

class EmbeddedTriggers : public ::testing::TestWithParam<TriggerRow>
{
};

// Every request below is matched by exactly the expected definition, or by none.
TEST_P(EmbeddedTriggers, MatchExactlyOneDefinition)
{
    WorkflowConfigurationLoader loader;
    QStringList matching;
    for (const QString &name : Embedded) {
        if (loader.load(pathOf(name))->matchesRestTrigger(GetParam().method, GetParam().url))
            matching << name;
    }
    const QString expected = QString::fromLatin1(GetParam().expected);
    EXPECT_EQ(matching, expected.isEmpty() ? QStringList() : QStringList { expected });
}

const TriggerRow TriggerRows[] = {
    { "list", 0, "/admin/config/rule", "crud_list.workflow" },
    { "skip_matches_nothing", 0, "/admin/config/skip", "" },
    { "get_item", 0, "/admin/config/rule/12", "crud_get.workflow" },
    { "create_skip_matches_nothing", 1, "/admin/config/skip", "" },
    { "create", 1, "/admin/config/rule", "crud_create.workflow" },
    { "modify", 2, "/admin/config/rule/12", "crud_modify.workflow" },
    { "reorder", 2, "/admin/config/rule", "crud_reorder.workflow" },
    { "delete", 3, "/admin/config/rule/12", "crud_delete.workflow" },
    { "export_get", 0, "/admin/export", "export_config.workflow" },
    { "export_head", 4, "/admin/export", "head_export_config.workflow" },
    { "schema_is_anchored", 0, "/admin/schema/serial", "schemaserial.workflow" },
    { "vpack_put", 2, "/vpack-config/1/config", "vpack_put_schema.workflow" },
    { "vpack_import", 2, "/vpack-config/2/config", "vpack_import_config.workflow" },
};

INSTANTIATE_TEST_SUITE_P(Requests, EmbeddedTriggers, ::testing::ValuesIn(TriggerRows),
    [](const ::testing::TestParamInfo<TriggerRow> &info) { return std::string(info.param.name); });

} // namespace
