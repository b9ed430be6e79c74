#include "common/workflow/workflowconfiguration.h"
#include "common/workflow/workflowconfigurationloader.h"
#include "common/workflow/workflowvalidator.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

using vek::workflow::BlockRegistry;
using vek::workflow::WorkflowConfiguration;
using vek::workflow::WorkflowConfigurationLoader;
using vek::workflow::WorkflowValidator;

WorkflowConfiguration *create(const char *json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(json), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << json;
    return WorkflowConfigurationLoader().create(document.object());
}

QStringList prefixed(std::initializer_list<const char *> messages)
{
    QStringList result;
    for (const char *message : messages)
        result << QStringLiteral("workflow: ") + QString::fromUtf8(message);
    return result;
}

struct Row
{
    const char *name;
    const char *json;
    std::initializer_list<const char *> messages;
};

void PrintTo(const Row &row, std::ostream *out)
{
    *out << row.name;
}

class WorkflowValidatorChecks : public ::testing::TestWithParam<Row>
{
};

TEST_P(WorkflowValidatorChecks, ReportsExactMessages)
{
    WorkflowValidator validator(nullptr);
    EXPECT_EQ(validator.validate(create(GetParam().json)), prefixed(GetParam().messages));
}

const Row Rows[] = {
    { "only_start_unrestricted",
        R"~({"triggers": {"rest": {"method": "GET", "url": "/only", "restricted": false}},
          "blocks": {"start": {"type": "Empty", "transition": {}}}})~",
        {} },
    { "unreachable_block_leading_to_start",
        R"~({"triggers": {}, "blocks": {
            "start": {"type": "A", "transition": {"default": "second"}},
            "second": {"type": "B", "transition": {}},
            "third": {"type": "C", "transition": {"default": "start"}}}})~",
        { "Can not reach 1 block(s) in workflow." } },
    { "missing_targets_expression_default_error",
        R"~({"triggers": {}, "blocks": {
            "start": {"type": "A", "transition": {"%x% > 1": "ghost", "default": "ghost", "error": "nowhere"}}}})~",
        { "WorkflowBlock transition not available from 'start' to 'ghost'",
            "WorkflowBlock transition not available from 'start' to 'default'",
            "WorkflowBlock transition not available from 'start' to 'error'" } },
    { "no_start_block", R"~({"triggers": {}, "blocks": {"first": {"type": "A", "transition": {}}}})~",
        { "Workflow doesn't have a 'start' item" } },
    { "url_without_method",
        R"~({"triggers": {"rest": {"url": "/no-method(", "restricted": false}},
          "blocks": {"start": {"type": "A", "transition": {}}}})~",
        { "REST trigger url and method should mutually exist or not.",
            "REST trigger URL: '/no-method(' is not a valid regular expression." } },
    { "method_without_url",
        R"~({"triggers": {"rest": {"method": "GET"}}, "blocks": {"start": {"type": "A", "transition": {}}}})~",
        { "REST trigger url and method should mutually exist or not." } },
    { "restricted_start_differs_in_case",
        R"~({"triggers": {"rest": {"method": "GET", "url": "/case"}},
          "blocks": {"start": {"type": "validateSession", "transition": {}}}})~",
        { "REST triggered workflow should validate the session" } },
    { "restricted_with_session_check",
        R"~({"triggers": {"rest": {"method": "GET", "url": "/session"}},
          "blocks": {"start": {"type": "ValidateSession", "transition": {"default": "next"}},
                     "next": {"type": "RestResponse", "transition": {}}}})~",
        {} },
    { "restricted_without_start",
        R"~({"triggers": {"rest": {"method": "GET", "url": "/nostart"}},
          "blocks": {"begin": {"type": "ValidateSession", "transition": {}}}})~",
        { "Workflow doesn't have a 'start' item" } },
    { "reachability_follows_expressions_and_error",
        R"~({"triggers": {}, "blocks": {
            "start": {"type": "A", "transition": {"%a%": "x", "error": "y"}},
            "x": {"type": "A", "transition": {"default": "z"}},
            "y": {"type": "A", "transition": {}},
            "z": {"type": "A", "transition": {}}}})~",
        {} },
};

INSTANTIATE_TEST_SUITE_P(Definitions, WorkflowValidatorChecks, ::testing::ValuesIn(Rows),
    [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

TEST(WorkflowValidator, OneValidatorRemembersRestTriggers)
{
    WorkflowConfiguration *configuration = create(R"~({"triggers": {"rest": {"method": "PUT", "url": "/twice",
        "restricted": false}}, "blocks": {"start": {"type": "A", "transition": {}}}})~");
    WorkflowValidator validator(nullptr);
    EXPECT_TRUE(validator.validate(configuration).isEmpty());
    EXPECT_EQ(validator.validate(configuration), prefixed({ "Duplicated REST trigger: PUT /twice" }));
    // A fresh validator knows nothing of the first.
    EXPECT_TRUE(WorkflowValidator(nullptr).validate(configuration).isEmpty());
}

TEST(WorkflowValidator, TriggerWithoutMethodIsRecordedUnderEmptyMethod)
{
    WorkflowConfiguration *configuration = create(R"~({"triggers": {"rest": {"url": "/lonely", "restricted": false}},
        "blocks": {"start": {"type": "A", "transition": {}}}})~");
    WorkflowValidator validator(nullptr);
    validator.validate(configuration);
    EXPECT_EQ(validator.validate(configuration),
        prefixed({ "REST trigger url and method should mutually exist or not.", "Duplicated REST trigger:  /lonely" }));
}

TEST(WorkflowValidator, BlockTypesAreCheckedOnlyWithRegistry)
{
    WorkflowConfiguration *configuration = create(R"~({"triggers": {}, "blocks": {
        "start": {"type": "Known", "transition": {"default": "b"}},
        "b": {"type": "Unknown", "transition": {}}}})~");
    EXPECT_TRUE(WorkflowValidator(nullptr).validate(configuration).isEmpty());

    BlockRegistry registry;
    registry.insert(QStringLiteral("Known"), {});
    registry.insert(QStringLiteral("unknown"), {});
    WorkflowValidator validator(&registry);
    EXPECT_EQ(validator.validate(configuration), prefixed({ "WorkflowBlock not available 'Unknown'" }));
}

} // namespace
