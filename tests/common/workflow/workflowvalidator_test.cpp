/*
 * Builds configurations from JSON through the loader, runs them through WorkflowValidator and
 * compares the returned list as a whole, so the text, number and order of the messages all count.
 * One table covers start block, reachability, transitions and REST triggers without a block
 * registry; a second one covers block options with a registry. Separate tests look at what a
 * validator keeps between calls, namely the REST triggers it has already seen.
 */
#include "common/workflow/baseworkflowblock.h"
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

// Broken JSON in a test is reported here with its text; otherwise an empty object would reach the
// loader and the failure would look like the validator's. EXPECT is used because ASSERT needs a
// function returning void. The loader is a temporary that is gone on return, so the configuration
// has to outlive it.
WorkflowConfiguration *create(const char *json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(json), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << json;
    return WorkflowConfigurationLoader().create(document.object());
}

// Puts the shared prefix in front, so the tables hold only what differs. An empty list stays
// empty, which stands for a valid definition.
QStringList prefixed(std::initializer_list<const char *> messages)
{
    QStringList result;
    for (const char *message : messages)
        result << QStringLiteral("workflow: ") + QString::fromUtf8(message);
    return result;
}

// Copying a Row copies only the initializer_list, not the strings behind it. That works because
// the rows are namespace-scope constants whose arrays last for the whole run; rows local to a
// function would leave the copies dangling.
struct Row
{
    const char *name;
    const char *json;
    std::initializer_list<const char *> messages;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// Row. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const Row &row, std::ostream *out)
{
    *out << row.name;
}

class WorkflowValidatorChecks : public ::testing::TestWithParam<Row>
{
};

TEST_P(WorkflowValidatorChecks, ReportsExactMessages)
{
    // Without a registry the block types are not looked up, so the rows can use invented ones such
    // as "A". A new validator for each row keeps the trigger of one row from counting as a
    // duplicate in another.
    WorkflowValidator validator(nullptr);
    EXPECT_EQ(validator.validate(create(GetParam().json)), prefixed(GetParam().messages));
}

// Reachability counts from "start" onwards: "third" points at "start" but nothing points at
// "third", so one block is out of reach. For a missing target the message names the target of an
// expression but the key of the other two: "%x% > 1" to "ghost" gives 'ghost', while "default" to
// "ghost" gives 'default'. A trigger without "restricted" counts as restricted, which is why
// "/case" needs a session check, and "validateSession" fails it by the case of one letter.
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

// The row name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Definitions, WorkflowValidatorChecks, ::testing::ValuesIn(Rows),
    [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

TEST(WorkflowValidator, OneValidatorRemembersRestTriggers)
{
    WorkflowConfiguration *configuration = create(R"~({"triggers": {"rest": {"method": "PUT", "url": "/twice",
        "restricted": false}}, "blocks": {"start": {"type": "A", "transition": {}}}})~");
    WorkflowValidator validator(nullptr);
    EXPECT_TRUE(validator.validate(configuration).isEmpty());
    // The second call meets the method and URL stored by the first. That it is the very same
    // configuration makes no difference.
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
    // The first call only serves to record the trigger. The two spaces before "/lonely" are
    // correct: the empty method stands between them.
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
    // Registered in lower case while the workflow says "Unknown", which shows that types are
    // matched case-sensitively. The factories are left empty; these blocks carry no options, and
    // "Known" passes all the same.
    registry.insert(QStringLiteral("unknown"), {});
    WorkflowValidator validator(&registry);
    EXPECT_EQ(validator.validate(configuration), prefixed({ "WorkflowBlock not available 'Unknown'" }));
}

// A block type with one option of each kind the check tells apart.
class OptionBlock : public vek::workflow::BaseWorkflowBlock
{
public:
    OptionBlock(vek::workflow::WorkflowContext *context, bool acceptsUndefined)
        : BaseWorkflowBlock(context)
    {
        using vek::workflow::BlockOption;
        // Of the four options this one alone has 0 in second place, and it alone is reported when
        // left out.
        m_optionDefinitions.insert(
            QStringLiteral("count"), { QStringLiteral("count"), 0, BlockOption::Literal, BlockOption::Integer });
        m_optionDefinitions.insert(QStringLiteral("source"),
            { QStringLiteral("source"), 1, BlockOption::Literal | BlockOption::Reference, BlockOption::String });
        m_optionDefinitions.insert(
            QStringLiteral("target"), { QStringLiteral("target"), 1, BlockOption::Reference, BlockOption::String });
        // With no flags neither a literal nor a reference is allowed, so whatever value is given
        // gets refused. Leaving the option out is fine.
        m_optionDefinitions.insert(QStringLiteral("never"), { QStringLiteral("never"), 1, 0, BlockOption::Any });
        // Decides whether a name missing from the definitions above is reported or let through.
        m_acceptsUndefinedOptions = acceptsUndefined;
    }
};

struct OptionRow
{
    const char *name;
    const char *options; // the options object of the one block
    std::initializer_list<const char *> strict; // messages for a block type without undefined options
    std::initializer_list<const char *> lenient; // messages for one that accepts them
};

void PrintTo(const OptionRow &row, std::ostream *out)
{
    *out << row.name;
}

class WorkflowValidatorOptions : public ::testing::TestWithParam<OptionRow>
{
};

TEST_P(WorkflowValidatorOptions, ReportsOptionMessages)
{
    BlockRegistry registry;
    registry.insert(QStringLiteral("Strict"),
        [](vek::workflow::WorkflowContext *context) { return new OptionBlock(context, false); });
    registry.insert(QStringLiteral("Lenient"),
        [](vek::workflow::WorkflowContext *context) { return new OptionBlock(context, true); });
    for (const char *type : { "Strict", "Lenient" }) {
        // The closing "}}}" ends the start block, "blocks" and the whole object. For Strict and
        // {"count": 3} the block reads {"type": "Strict", "transition": {}, "options": {"count":
        // 3}}.
        const QByteArray json = QByteArray(R"({"triggers": {}, "blocks": {"start": {"type": ")") + type
            + R"(", "transition": {}, "options": )" + GetParam().options + "}}}";
        QStringList expected = prefixed(qstrcmp(type, "Strict") == 0 ? GetParam().strict : GetParam().lenient);
        // The rows say 'BLOCK' so that one text serves both types; here it becomes 'Strict' or
        // 'Lenient'.
        expected.replaceInStrings(QStringLiteral("'BLOCK'"), QStringLiteral("'%1'").arg(QLatin1String(type)));
        WorkflowValidator validator(&registry);
        EXPECT_EQ(validator.validate(create(json.constData())), expected) << type;
    }
}

// A leading "&" makes a value a reference: "&input" is fine for "source", which takes both kinds,
// but "&n" is refused for "count", which takes literals only. The lenient list differs from the
// strict one just by the "Not allowed" message. The last row also fixes the order: undefined
// names, then missing options, then invalid values.
const OptionRow OptionRows[] = {
    { "all_valid", R"({"count": 3, "source": "text", "target": "&result"})", {}, {} },
    { "source_as_reference", R"({"count": 3, "source": "&input"})", {}, {} },
    { "undefined_option", R"({"count": 3, "extra": 1})", { "Not allowed option 'extra' is given for block 'BLOCK'" },
        {} },
    { "required_missing", R"({"source": "text"})", { "Required option 'count' is missing for block 'BLOCK'" },
        { "Required option 'count' is missing for block 'BLOCK'" } },
    { "literal_of_wrong_type", R"({"count": "many"})", { "Value for option 'count' is invalid for block 'BLOCK'" },
        { "Value for option 'count' is invalid for block 'BLOCK'" } },
    { "reference_where_only_literal", R"({"count": "&n"})", { "Value for option 'count' is invalid for block 'BLOCK'" },
        { "Value for option 'count' is invalid for block 'BLOCK'" } },
    { "literal_where_only_reference", R"({"count": 1, "target": "plain"})",
        { "Value for option 'target' is invalid for block 'BLOCK'" },
        { "Value for option 'target' is invalid for block 'BLOCK'" } },
    { "no_value_flags_rejects_everything", R"({"count": 1, "never": "&x"})",
        { "Value for option 'never' is invalid for block 'BLOCK'" },
        { "Value for option 'never' is invalid for block 'BLOCK'" } },
    { "all_three_kinds", R"({"extra": true, "target": 5})",
        { "Not allowed option 'extra' is given for block 'BLOCK'",
            "Required option 'count' is missing for block 'BLOCK'",
            "Value for option 'target' is invalid for block 'BLOCK'" },
        { "Required option 'count' is missing for block 'BLOCK'",
            "Value for option 'target' is invalid for block 'BLOCK'" } },
};

INSTANTIATE_TEST_SUITE_P(Options, WorkflowValidatorOptions, ::testing::ValuesIn(OptionRows),
    [](const ::testing::TestParamInfo<OptionRow> &info) { return std::string(info.param.name); });

} // namespace
