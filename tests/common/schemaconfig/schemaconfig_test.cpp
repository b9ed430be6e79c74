/*
 * Exercises schema parsing, the validation of items, pages and whole documents, and the scripted
 * document rules of a SchemaConfig engine. Parsing tests build a schema, construct an engine and
 * look at the thrown message or the resulting configuration. Validation tests go on from there:
 * they fill the configuration with items directly, call the engine and compare messages and lists
 * of refused keys. The rule tests at the end measure script engines as differences from an earlier
 * counter reading, and they repeat calls on one engine or evaluator to show what carries over
 * between validations.
 */
#include "common/base/commonfunctions.h"
#include "common/base/exception.h"
#include "common/base/sanitizerannotations.h"
#include "common/schemaconfig/config.h"
#include "common/schemaconfig/documentruleevaluator.h"
#include "common/schemaconfig/optionvalidator.h"
#include "common/schemaconfig/schemaconfig.h"
#include "common/schemaconfig/workflowjsonvalidator.h"
#include "common/schemaconfig/workflowoptionsvalidator.h"
#include "testschema.h"

#include <QDateTime>
#include <QJSEngine>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>

namespace {

using vek::schemaconfig::Config;
using vek::schemaconfig::SchemaConfig;
using vek::schemaconfig::SchemaFieldsValidator;
using vek::test::fromJson;
using vek::test::listFromJson;
using vek::test::mapFromJson;
using vek::test::policySchema;

// Gives the message with which construction refuses the schema, or an empty string when it
// succeeds. An exception with an empty message would therefore look like success, and exceptions
// of other types pass through to the test.
QString constructionError(const QVariantMap &schema)
{
    try {
        SchemaConfig engine(schema, {}, nullptr);
    } catch (const vek::Exception &e) {
        return e.message();
    }
    return QString();
}

// A schema with the given top-level "schema" entries.
QVariantMap withEntries(const char *entries)
{
    // Version and product are valid here, so a refusal can come only from the entries passed in.
    QVariantMap schema = mapFromJson(R"({"version": 1, "product": {"id": "p", "display_name": "P"}})");
    schema.insert(QStringLiteral("schema"), listFromJson(entries));
    return schema;
}

struct ParseRow
{
    const char *name;
    QVariantMap schema;
    const char *message;
};

// GoogleTest finds this overload by argument lookup and uses it to print the parameter; without it
// a failing row would be shown as raw bytes.
void PrintTo(const ParseRow &row, std::ostream *out)
{
    *out << row.name;
}

std::vector<ParseRow> parseRows()
{
    // A complete list type that parses as it stands. Its column refers to the field "name", so a
    // row that breaks one key is refused for that key and not for the mapping.
    const char *crudlist = R"({"type": "crudlist", "id": "l", "display_name": "L", "rest": "/l", "configuration": {},
                               "columns": [{"from": "name"}], "fields": [{"type": "string", "id": "name"}]})";
    // Replaces one key of the complete list type with the given JSON, or removes the key when the
    // value is null. For instance, ("rest", "1") turns the text into a number, and
    // ("display_name", nullptr) drops the name.
    auto crudlistWith = [crudlist](const char *key, const char *value) {
        QVariantMap entry = mapFromJson(crudlist);
        if (value)
            entry.insert(QString::fromLatin1(key), fromJson(value));
        else
            entry.remove(QString::fromLatin1(key));
        QVariantMap schema = withEntries("[]");
        schema.insert(QStringLiteral("schema"), QVariantList { entry });
        return schema;
    };
    // Besides single faults, the rows fix which of two faults is named. In
    // "nearer_the_top_reported_first" the page "deep" lacks a title and comes first in the text,
    // but the display name missing from "top" is reported, since the walk goes level by level.
    // Within one level the earlier entry wins, and within one entry the display name is checked
    // before the fields. A column may map only to an entry of "fields"; a match in
    // "additional_fields" does not count.
    return {
        { "version_missing", mapFromJson(R"({"product": {"id": "p", "display_name": "P"}})"),
            "Invalid schema, no version set!" },
        { "version_as_text", mapFromJson(R"({"version": "13", "product": {"id": "p", "display_name": "P"}})"),
            "Invalid schema, no version set!" },
        { "version_not_a_number", mapFromJson(R"({"version": {}, "product": {"id": "p", "display_name": "P"}})"),
            "Invalid schema, no version set!" },
        { "product_missing", mapFromJson(R"({"version": 13})"), "Can not find product item!" },
        { "product_display_name_number", mapFromJson(R"({"version": 13, "product": {"id": "p", "display_name": 5}})"),
            "Invalid schema, no id or display name set!" },
        { "product_id_missing", mapFromJson(R"({"version": 13, "product": {"display_name": "P"}})"),
            "Invalid schema, no id or display name set!" },
        { "pagegroup_two_faults", withEntries(R"([{"type": "pagegroup", "id": "g", "fields": {}}])"),
            "Invalid schema, schema's display name is not set!" },
        { "pagegroup_fields", withEntries(R"([{"type": "pagegroup", "id": "g", "display_name": "G"}])"),
            "Invalid schema, field is not list!" },
        { "page_display_name", withEntries(R"([{"type": "page", "id": "p", "page_title": "T", "fields": []}])"),
            "Invalid schema, field's display name is not set!" },
        { "page_title", withEntries(R"([{"type": "page", "id": "p", "display_name": "P", "fields": []}])"),
            "Invalid schema, field's page title is not set!" },
        { "page_fields", withEntries(R"([{"type": "page", "id": "p", "display_name": "P", "page_title": "T"}])"),
            "Invalid schema, field is not list!" },
        { "crudlist_display_name", crudlistWith("display_name", nullptr),
            "Invalid schema, crud list's display name is not set!" },
        { "crudlist_rest", crudlistWith("rest", "1"), "Invalid schema, crud list's rest is not set!" },
        { "crudlist_configuration", crudlistWith("configuration", "[]"),
            "Invalid schema, crud list's configuration is not set!" },
        { "crudlist_columns", crudlistWith("columns", "{}"), "Invalid schema, crud list's columns is not list!" },
        { "crudlist_fields", crudlistWith("fields", "\"name\""), "Invalid schema, crud list's fields is not list!" },
        { "crudlist_mapping_to_additional_field",
            withEntries(R"([{"type": "crudlist", "id": "l", "display_name": "L", "rest": "/l", "configuration": {},
                           "columns": [{"from": "name"}], "fields": [{"type": "string", "id": "other"}],
                           "additional_fields": [{"type": "string", "id": "name"}]}])"),
            "Invalid schema, unknown mapping in crudlist" },
        { "column_without_from_needs_field_without_id",
            withEntries(R"([{"type": "crudlist", "id": "l", "display_name": "L", "rest": "/l", "configuration": {},
                           "columns": [{}], "fields": [{"type": "string", "id": "name"}]}])"),
            "Invalid schema, unknown mapping in crudlist" },
        { "nearer_the_top_reported_first",
            withEntries(R"([{"type": "pagegroup", "id": "g", "display_name": "G", "fields": [
                              {"type": "page", "id": "deep", "display_name": "D", "fields": []}]},
                          {"type": "page", "id": "top", "page_title": "T", "fields": []}])"),
            "Invalid schema, field's display name is not set!" },
        { "earlier_sibling_reported_first",
            withEntries(R"([{"type": "page", "id": "a", "display_name": "A", "fields": []},
                          {"type": "pagegroup", "id": "b", "fields": []}])"),
            "Invalid schema, field's page title is not set!" },
        { "field_definition_without_id",
            withEntries(R"([{"type": "crudpage", "id": "p", "fields": [{"type": "string"}]}])"),
            "Missing key in object; key='id'" },
    };
}

class SchemaParse : public ::testing::TestWithParam<ParseRow>
{
};

TEST_P(SchemaParse, RefusesWithMessage)
{
    EXPECT_EQ(constructionError(GetParam().schema), QString::fromLatin1(GetParam().message));
}

// The row name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Schemas, SchemaParse, ::testing::ValuesIn(parseRows()),
    [](const ::testing::TestParamInfo<ParseRow> &info) { return std::string(info.param.name); });

TEST(SchemaParseAccepts, MinimalSchemaAndTolerableEntries)
{
    // What is tolerated: no "schema" at all, an entry that is not an object (5), a page without
    // fields, and a column without "from" when some field has an empty id to match it. The last
    // one is the counterpart of the refused row whose field is called "name".
    const QStringList accepted = {
        R"({"version": 13, "product": {"id": "core", "display_name": "Core"}})",
        R"({"version": 13, "product": {"id": "p", "display_name": "P"}, "schema": [5, {"type": "crudpage", "id": "c"}]})",
        R"({"version": 1, "product": {"id": "p", "display_name": "P"}, "schema": [{"type": "crudlist", "id": "l",
            "display_name": "L", "rest": "/l", "configuration": {}, "columns": [{}], "fields": [{"type": "statictext", "id": ""}]}]})",
    };
    for (const QString &json : accepted) {
        SCOPED_TRACE(json.toStdString());
        EXPECT_EQ(constructionError(mapFromJson(json.toUtf8().constData())), QString());
    }

    // The minimal schema shows the starting state: serial 1, a pointer back to the engine that
    // owns the configuration, and no types or rules.
    SchemaConfig engine(mapFromJson(accepted.first().toUtf8().constData()), {}, nullptr);
    const Config *config = engine.config();
    EXPECT_EQ(config->version, 13.0);
    EXPECT_EQ(config->serial, 1);
    EXPECT_EQ(config->productId, QStringLiteral("core"));
    EXPECT_EQ(config->productDisplayName, QStringLiteral("Core"));
    EXPECT_EQ(config->engine, &engine);
    EXPECT_TRUE(config->crudlists.isEmpty());
    EXPECT_TRUE(config->crudpages.isEmpty());
    EXPECT_TRUE(config->rules.isEmpty());
}

TEST(SchemaProcessing, ListTypesPagesAndKeys)
{
    QVariantMap schema = policySchema();
    // A list type below a field of the rule type, and a second "workflow" list type visited later.
    QVariantMap ruleGroup = schema["schema"].toList()[0].toMap();
    // The maps and lists taken out of the schema are copies, so a change deep inside has to be
    // written back level by level: fields into list, list into page, page into pages, pages into
    // group, group into schema. Leaving out one step loses the change silently.
    QVariantList pages = ruleGroup["fields"].toList();
    QVariantMap rulePage = pages[0].toMap();
    QVariantMap ruleList = rulePage["fields"].toList()[0].toMap();
    QVariantList ruleFields = ruleList["fields"].toList();
    ruleFields << mapFromJson(R"({"type": "group", "id": "nested", "fields": [{"type": "crudlist", "id": "inner",
        "display_name": "I", "rest": "/i", "configuration": {"orderable": false}, "columns": [], "fields": []}]})");
    ruleList["fields"] = ruleFields;
    rulePage["fields"] = QVariantList { ruleList };
    pages[0] = rulePage;
    // Sits directly under the page group and has only the field "name", so path and field list
    // below tell which of the two "workflow" entries won.
    pages << mapFromJson(R"({"type": "crudlist", "id": "workflow", "display_name": "W", "rest": "/w",
        "configuration": {}, "columns": [], "fields": [{"type": "string", "id": "name"}]})");
    ruleGroup["fields"] = pages;
    schema["schema"] = QVariantList { ruleGroup };
    schema["validators"] = listFromJson(R"([{"id": "r1", "display": "D1", "validator": "true"},
                                            {"id": "r2", "display": "D2", "validator": "false"}])");

    SchemaConfig engine(schema, {}, nullptr);
    const Config *config = engine.config();
    // The nested "inner" is found although it lies inside a field of another list type. Its path
    // joins the ids on the way down, the group "nested" included.
    ASSERT_EQ(config->crudlists.keys(), QStringList({ "inner", "rule", "workflow" }));
    EXPECT_EQ(config->crudlists["rule"].path, QStringLiteral("policy.rule.rule"));
    EXPECT_TRUE(config->crudlists["rule"].orderable);
    EXPECT_EQ(config->crudlists["inner"].path, QStringLiteral("policy.rule.rule.nested.inner"));
    EXPECT_FALSE(config->crudlists["inner"].orderable);
    EXPECT_FALSE(config->crudlists["inner"].validator);
    // Breadth first, the "workflow" entry on its page is visited after the one straight under the page
    // group, and replaces it.
    EXPECT_EQ(config->crudlists["workflow"].path, QStringLiteral("policy.workflow.workflow"));
    // Four fields instead of the single "name" confirm that the validator, too, comes from the
    // entry visited last and is not a mix of both.
    EXPECT_EQ(config->crudlists["workflow"].validator->fields().keys(),
        QStringList({ "definition", "name", "option_fields", "option_values" }));

    ASSERT_EQ(config->crudpages.keys(), QStringList { "general" });
    EXPECT_EQ(config->crudpages["general"].path, QStringLiteral("policy.settings.general"));
    EXPECT_EQ(config->crudpages["general"].validator->fields().keys(), QStringList({ "engine", "level" }));

    // The added group with its inner list leaves no field in the rule's validator, so rule items
    // are not required to carry a "nested" key.
    EXPECT_EQ(
        config->crudlists["rule"].validator->fields().keys(), QStringList({ "name", "option_values", "workflow_id" }));
    // A schema only describes types. Items, order and hashes start out empty and are filled from
    // elsewhere, in these tests by hand.
    for (const auto &list : config->crudlists) {
        EXPECT_TRUE(list.items.isEmpty());
        EXPECT_TRUE(list.order.isEmpty());
        EXPECT_TRUE(list.prefHashes.isEmpty());
    }
    ASSERT_EQ(config->rules.size(), 2);
    EXPECT_EQ(config->rules[1].id, QStringLiteral("r2"));
    EXPECT_EQ(config->rules[1].display, QStringLiteral("D2"));
    EXPECT_EQ(config->rules[1].validator, QStringLiteral("false"));

    // Copies share the validators; a fresh processing builds new ones bound to the same engine.
    const Config copy = *config;
    EXPECT_EQ(copy.crudlists["rule"].validator, config->crudlists["rule"].validator);
    // processSchema returns a raw pointer that the caller owns, hence the unique_ptr. The engine's
    // own configuration is not replaced by the call.
    const std::unique_ptr<Config> fresh(engine.processSchema());
    EXPECT_NE(fresh->crudlists["rule"].validator, config->crudlists["rule"].validator);
    EXPECT_EQ(fresh->engine, &engine);
}

TEST(SchemaProcessing, CrudPageWithoutFieldsHasNoValidator)
{
    SchemaConfig engine(withEntries(R"([{"type": "crudpage", "id": "empty"}])"), {}, nullptr);
    // Checked first, because operator[] on a non-const Qt map adds a missing entry, and the checks
    // after it would then look at a default-made page.
    ASSERT_TRUE(engine.config()->crudpages.contains("empty"));
    EXPECT_FALSE(engine.config()->crudpages["empty"].validator);
    EXPECT_EQ(engine.config()->crudpages["empty"].path, QStringLiteral("empty"));

    // Without fields a page accepts only no values.
    QString message;
    EXPECT_TRUE(engine.validatePage(engine.config(), "empty", {}, &message));
    EXPECT_FALSE(engine.validatePage(engine.config(), "empty", { { "x", 1 } }, &message));
    EXPECT_EQ(message, QStringLiteral("Failed to validate field: Not allowed key: x"));
}

// Reports its destruction through an outside counter, since the object itself is gone by the time
// the test looks. The counter has to outlive the engine that holds the generator.
class CountingGenerator : public SchemaConfig::SchemaConfigGenerator
{
public:
    explicit CountingGenerator(int *deleted)
        : m_deleted(deleted)
    {
    }
    ~CountingGenerator() override { ++*m_deleted; }
    QVariantMap generate() override
    {
        ++calls;
        return mapFromJson(R"({"values": ["gen"], "labels": ["Generated"]})");
    }
    int calls = 0;

private:
    int *m_deleted;
};

TEST(SchemaForClients, GeneratorsMergeIntoConfigSection)
{
    int deleted = 0;
    {
        // The inner block ends the engine's life before the count of deletions is read.
        SchemaConfig engine(policySchema(), {}, nullptr);
        const QVariantMap staticConfig = policySchema()["config"].toMap();
        EXPECT_EQ(engine.schema(true), (QVariantMap { { "config", staticConfig } }));
        EXPECT_EQ(engine.schema(false), policySchema());

        auto *generator = new CountingGenerator(&deleted);
        // One generator is registered under two keys. Each key calls it separately, but at the end
        // it must be deleted once, not once per key.
        engine.setGenerator("engine_selector_values", generator);
        engine.setGenerator("added", generator);
        const QVariantMap merged = engine.schema(true)["config"].toMap();
        EXPECT_EQ(merged.keys(), QStringList({ "added", "engine_selector_values", "static" }));
        // The generated map stands under its key as it came from generate(), while "static", which
        // has no generator, keeps its value from the schema.
        EXPECT_EQ(merged["engine_selector_values"].toMap()["values"].toList(), QVariantList { "gen" });
        EXPECT_EQ(merged["static"], staticConfig["static"]);
        // One call per registered key. The two schema() calls further up do not count, as they ran
        // before the registration.
        EXPECT_EQ(generator->calls, 2);
        const QVariantMap whole = engine.schema(false);
        EXPECT_EQ(whole["config"].toMap(), engine.schema(true)["config"].toMap());
        EXPECT_EQ(whole["schema"], policySchema()["schema"]);

        QString message;
        // Validation of the page works with the merged section as well: "gen" is known only
        // through the generator and is accepted, while "e1" is not among the generated values and
        // is refused.
        EXPECT_TRUE(
            engine.validatePage(engine.config(), "general", mapFromJson(R"({"level": 1, "engine": "gen"})"), &message));
        EXPECT_FALSE(
            engine.validatePage(engine.config(), "general", mapFromJson(R"({"level": 1, "engine": "e1"})"), &message));
        EXPECT_EQ(message, QStringLiteral("Failed to validate field: engine"));
    }
    EXPECT_EQ(deleted, 1);
}

// Holds an engine with a default document, plus the message and the list of refused keys that the
// validation calls write to. Calls made directly on the engine do not reset these two, so a test
// that makes several calls has to mind what the previous one left.
class EngineTest : public ::testing::Test
{
protected:
    EngineTest()
        : engine(policySchema(), defaultDocument(), nullptr)
    {
    }

    static QVariantMap defaultDocument()
    {
        // Workflow 7 is inactive and limits "opt" to 0 to 1. The fallback test relies on both
        // facts.
        return mapFromJson(R"~({"config": {"policy.workflow.workflow": {"items": [
            {"id": 7, "active": false, "name": "default-only",
             "option_fields": [{"type": "number", "id": "opt", "min": 0, "max": 1}]}]}}})~");
    }

    void addWorkflow(quint64 id, bool active, const char *optionFields)
    {
        // Puts the item into the configuration without validating it, which lets a test store
        // option definitions that validation might refuse.
        QVariantMap item { { "id", id }, { "active", active }, { "name", QStringLiteral("wf") },
            { "definition", vek::test::validWorkflowDefinition() }, { "option_fields", listFromJson(optionFields) },
            { "option_values", QVariantMap() } };
        engine.config()->crudlists["workflow"].items << item;
    }

    bool validateRule(const char *optionValues, quint64 workflowId)
    {
        QVariantMap rule { { "name", QStringLiteral("r") }, { "workflow_id", workflowId },
            { "option_values", mapFromJson(optionValues) } };
        // Cleared first, so that what a test reads afterwards comes from this call alone.
        message.clear();
        invalid.clear();
        return engine.validateItem(engine.config(), "rule", rule, &message, &invalid);
    }

    SchemaConfig engine;
    QString message;
    QVariantList invalid;
};

TEST_F(EngineTest, ItemValidationStripsBookkeepingKeys)
{
    // The last four keys are not fields of the rule type and would be refused as unknown if they
    // were not taken out before the check. Workflow 1 does not exist here, which does no harm as
    // long as the option values are empty.
    const QVariantMap rule = mapFromJson(R"({"name": "r", "workflow_id": 1, "option_values": {},
        "id": 4, "active": true, "mutable": false, "last_modified": 5})");
    EXPECT_TRUE(engine.validateItem(engine.config(), "rule", rule, &message, &invalid));
    EXPECT_TRUE(message.isEmpty());
}

TEST_F(EngineTest, MissingKeyIsReportedBeforeUnknownKey)
{
    // This item has both faults, workflow_id missing and "unknown" present. The list of invalid
    // keys stays empty, because no field value was judged yet.
    const QVariantMap rule = mapFromJson(R"({"name": "r", "option_values": {}, "unknown": 1})");
    EXPECT_FALSE(engine.validateItem(engine.config(), "rule", rule, &message, &invalid));
    EXPECT_EQ(message, QStringLiteral("Missing key: workflow_id"));
    EXPECT_TRUE(invalid.isEmpty());
}

TEST_F(EngineTest, RefusedFieldsComeBackAsErrorEntries)
{
    const QVariantMap rule = mapFromJson(R"({"name": 5, "workflow_id": "x", "option_values": {}})");
    EXPECT_FALSE(engine.validateItem(engine.config(), "rule", rule, &message, &invalid));
    // The message is a JSON fragment without outer braces, not a document that could be parsed as
    // it is. Both faults are listed, so the check does not stop at the first refused field; "name"
    // comes with an empty error text.
    EXPECT_EQ(message,
        QStringLiteral(R"("errors": [{"error":"","key":"name","value":5},)"
                       R"({"error":"Wrong type, expected type is: double","key":"workflow_id","value":"x"}])"));
    EXPECT_EQ(invalid, (QVariantList { "name", "workflow_id" }));

    // The caller's message is left alone when the item is accepted.
    message = QStringLiteral("before");
    EXPECT_TRUE(engine.validateItem(engine.config(), "rule", mapFromJson(R"({"name": "r", "workflow_id": 1,
        "option_values": {}})"),
        &message, nullptr));
    EXPECT_EQ(message, QStringLiteral("before"));
}

TEST_F(EngineTest, PageValidationNamesTheRefusedField)
{
    EXPECT_FALSE(
        engine.validatePage(engine.config(), "general", mapFromJson(R"({"level": 7, "engine": "e1"})"), &message));
    EXPECT_EQ(message, QStringLiteral("Failed to validate field: level"));
    EXPECT_FALSE(engine.validatePage(engine.config(), "general", mapFromJson(R"({"level": 1})"), &message));
    EXPECT_EQ(message, QStringLiteral("Failed to validate field: Missing key: engine"));
    // Emptied by hand, so that the last check shows that an accepted page writes no message.
    message.clear();
    EXPECT_TRUE(
        engine.validatePage(engine.config(), "general", mapFromJson(R"({"level": 5, "engine": "e2"})"), &message));
    EXPECT_TRUE(message.isEmpty());
}

TEST_F(EngineTest, RuleOptionsAreCheckedAgainstItsWorkflow)
{
    // The workflow allows "opt" from 0 to 1, so 1 passes at the upper bound and 5 is refused.
    // Options the workflow does not declare are let through.
    addWorkflow(1, true, R"([{"type": "number", "id": "opt", "min": 0, "max": 1}])");
    EXPECT_TRUE(validateRule(R"({"opt": 1, "undeclared": "x"})", 1));

    EXPECT_FALSE(validateRule(R"({"opt": 5})", 1));
    EXPECT_EQ(message,
        QStringLiteral(R"("errors": [{"error":"The value out of range. Accepted values: min = 0, )"
                       R"(max = 1","key":"opt","value":5}])"));
    // Refused options come back as a list inside the list, which sets them apart from refused
    // fields such as "name", whose keys stand in the outer list directly.
    EXPECT_EQ(invalid, (QVariantList { QVariantList { "opt" } }));
}

TEST_F(EngineTest, RuleOptionsWithoutReferencedWorkflow)
{
    // Empty option values need no workflow; a workflow that exists nowhere accepts anything.
    EXPECT_TRUE(validateRule("{}", 99));
    EXPECT_TRUE(validateRule(R"({"opt": 5})", 99));
    // An inactive workflow is not in force; the default document's item (inactive there) is used instead.
    addWorkflow(7, false, "[]");
    // The inactive workflow 7 stored just above declares no options, so judging by it would let 5
    // pass. The refusal shows that the limits 0 to 1 of the default document's workflow 7 were
    // applied.
    EXPECT_FALSE(validateRule(R"({"opt": 5})", 7));
    EXPECT_EQ(invalid, (QVariantList { QVariantList { "opt" } }));
}

TEST_F(EngineTest, MalformedOptionDefinitionRefusesWithFieldIdOnly)
{
    // The definition has an id but no type. The values cannot be judged at all then, so the rule
    // is refused with the field's name as the whole message and no list of keys.
    addWorkflow(1, true, R"([{"id": "opt"}])");
    EXPECT_FALSE(validateRule(R"({"opt": 5})", 1));
    EXPECT_EQ(message, QStringLiteral("option_values"));
    EXPECT_TRUE(invalid.isEmpty());
}

TEST_F(EngineTest, WorkflowItemDeclaresItsOwnOptions)
{
    // Unlike a rule, a workflow is checked against the option_fields in the same item, so no
    // stored workflow is needed. An empty object is not a bool and is refused.
    QVariantMap workflow { { "name", QStringLiteral("w") }, { "definition", vek::test::validWorkflowDefinition() },
        { "option_fields", listFromJson(R"([{"type": "bool", "id": "flag"}])") },
        { "option_values", mapFromJson(R"({"flag": {}})") } };
    EXPECT_FALSE(engine.validateItem(engine.config(), "workflow", workflow, &message, &invalid));
    EXPECT_EQ(message,
        QStringLiteral(R"("errors": [{"error":"Wrong type, expected type is: bool","key":"flag","value":{}}])"));
    EXPECT_EQ(invalid, (QVariantList { QVariantList { "flag" } }));

    workflow["option_values"] = mapFromJson(R"({"flag": true})");
    EXPECT_TRUE(engine.validateItem(engine.config(), "workflow", workflow, &message, nullptr));
}

TEST_F(EngineTest, WorkflowDefinitionWithoutStartIsRefused)
{
    // The first block is called "begin", and a workflow needs one called "start".
    const QVariantMap definition
        = mapFromJson(R"({"triggers": {}, "blocks": {"begin": {"type": "A", "transition": {}}}})");
    const QVariantMap workflow { { "name", QStringLiteral("w") }, { "definition", definition },
        { "option_fields", QVariantList() }, { "option_values", QVariantMap() } };
    EXPECT_FALSE(engine.validateItem(engine.config(), "workflow", workflow, &message, &invalid));
    // The whole definition is repeated as the value, while the error text stays empty at this
    // level. The detailed messages can be seen by calling the field's validator directly, as the
    // next test does.
    EXPECT_EQ(message,
        QStringLiteral(R"("errors": [{"error":"","key":"definition","value":)") + vek::variantMapToJson(definition)
            + QStringLiteral("}]"));
    EXPECT_EQ(invalid, QVariantList { "definition" });
}

TEST(WorkflowJsonField, ReportsTheWorkflowEngineMessages)
{
    struct Row
    {
        const char *name;
        const char *definition;
        bool accepted;
        const char *error;
    };
    // Several faults are joined with a comma into one text, as the second row shows. A block type
    // nobody knows is no fault. The last two rows give the same message: a list instead of an
    // object is treated like an object without "triggers".
    const Row rows[] = {
        { "no_start", R"({"triggers": {}, "blocks": {"begin": {"type": "A", "transition": {}}}})", false,
            "workflow: Workflow doesn't have a 'start' item" },
        { "rest_without_session_check",
            R"({"triggers": {"rest": {"method": "GET", "url": "/wf"}}, "blocks": {"start": {"type": "Unknown",
              "transition": {"default": "gone"}}}})",
            false,
            "workflow: WorkflowBlock transition not available from 'start' to 'default', "
            "workflow: REST triggered workflow should validate the session" },
        { "unknown_block_types_pass",
            R"({"triggers": {}, "blocks": {"start": {"type": "NoSuchBlock", "transition": {}}}})", true, "" },
        { "malformed", R"({"blocks": {}})", false, "Missing key in object; key='triggers'" },
        { "not_an_object", "[1]", false, "Missing key in object; key='triggers'" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        vek::schemaconfig::WorkflowJsonValidator validator;
        // A leftover text shows that the validator writes the error in any case, even an empty one
        // on acceptance.
        QString error = QStringLiteral("stale");
        SchemaFieldsValidator::ValidationContext context;
        context.value = fromJson(row.definition);
        context.error = &error;
        EXPECT_EQ(validator.validate(context), row.accepted);
        EXPECT_EQ(error, QString::fromUtf8(row.error));
        // The text goes to the context only and does not stay in the validator, which could
        // otherwise carry it into a later check.
        EXPECT_TRUE(validator.errorMessage.isEmpty());
    }
}

TEST(TabsField, SchemaFromNamingAnAbsentKeyAcceptsAnything)
{
    // The validators receive the address of the engine pointer, not the engine. It is null
    // throughout this test, so neither check may need an engine.
    vek::schemaconfig::SchemaConfig *engine = nullptr;
    vek::schemaconfig::WorkflowOptionsValidator validator(
        mapFromJson(R"({"type": "tabs", "schema_from": "defs"})"), &engine);
    SchemaFieldsValidator::ValidationContext context;
    context.value = mapFromJson(R"({"anything": 1})");
    context.item = mapFromJson(R"({"other": []})");
    EXPECT_TRUE(validator.validate(context));

    vek::schemaconfig::WorkflowOptionsValidator fromFields(
        mapFromJson(R"({"type": "tabs", "fields": [{"type": "number", "id": "n"}]})"), &engine);
    QVariantList errors;
    // The context is used again with a new value, now with a list for errors. The fields come from
    // the definition itself here, so "schema_from" and the item play no part.
    context.value = mapFromJson(R"({"n": "word"})");
    context.errors = &errors;
    EXPECT_FALSE(fromFields.validate(context));
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0].toMap()["key"].toString(), QStringLiteral("n"));
}

// Rules read the document's "config" section as the global "config".
QVariantMap schemaWithRules(const char *rules)
{
    QVariantMap schema = policySchema();
    schema.insert(QStringLiteral("validators"), listFromJson(rules));
    return schema;
}

TEST(DocumentRules, OnlyBooleanTrueHolds)
{
    struct Row
    {
        const char *name;
        const char *script;
        bool holds;
    };
    // Only the boolean true counts as holding. The number 1 and the text 'true' are truthy in
    // JavaScript but fail, and so do a thrown error and a script that does not parse.
    const Row rows[] = {
        { "true", "true", true },
        { "expression_over_document",
            "config['policy.rule.rule'].items.length === 1 && "
            "config['policy.rule.rule'].order[0] === 3",
            true },
        { "false", "false", false },
        { "throws", "throw new Error('boom')", false },
        { "syntax_error", "((", false },
        { "number", "1", false },
        { "text_true", "'true'", false },
        { "undefined", "undefined", false },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Turns the script into a JSON string by rendering a list with one element and cutting off
        // its brackets: ["true"] becomes "true" with its quotes. Quotes inside a script are
        // escaped on the way and cannot break the schema text.
        const QString rules = QStringLiteral(R"([{"id": "r", "display": "Rule failed", "validator": %1}])")
                                  .arg(vek::variantListToJson({ QString::fromUtf8(row.script) }).mid(1).chopped(1));
        SchemaConfig engine(schemaWithRules(rules.toUtf8().constData()), {}, nullptr);
        // The second row reads this document: one item, and an order that starts with 3. The item
        // has to be active and named in the order to get into the section the rules see.
        auto &rules_ = engine.config()->crudlists["rule"];
        rules_.items << mapFromJson(R"({"id": 3, "active": true, "name": "r"})");
        rules_.order << 3;
        QString message = QStringLiteral("untouched");
        EXPECT_EQ(engine.validateConfiguration(engine.config(), &message), row.holds);
        EXPECT_EQ(message, row.holds ? QStringLiteral("untouched") : QStringLiteral("Rule failed"));
    }
}

TEST(DocumentRules, EveryRuleRunsAndTheLastFailureIsReported)
{
    // The three rules share one scope. The first declares shared = 41 and fails, the second
    // computes 42 and returns a text, which is not true, and the third holds.
    SchemaConfig engine(schemaWithRules(R"([
        {"id": "a", "display": "first", "validator": "var shared = 41; false"},
        {"id": "b", "display": "second", "validator": "shared + 1 === 42 ? 'no' : false"},
        {"id": "c", "display": "third", "validator": "shared === 41"}])"),
        {}, nullptr);
    QString message;
    EXPECT_FALSE(engine.validateConfiguration(engine.config(), &message));
    // Neither the first failure nor the last rule decides the message. "second" is the last rule
    // that failed, which also shows that a failure does not stop the run.
    EXPECT_EQ(message, QStringLiteral("second"));

    SchemaConfig noRules(policySchema(), {}, nullptr);
    EXPECT_TRUE(noRules.validateConfiguration(noRules.config(), &message));
}

TEST(DocumentRules, OneScriptEngineForAWholeDocument)
{
    SchemaConfig engine(schemaWithRules(R"([{"id": "a", "display": "A", "validator": "true"},
                                            {"id": "b", "display": "B", "validator": "config['policy.rule.rule'].items.length === 100"}])"),
        {}, nullptr);
    auto &rules = engine.config()->crudlists["rule"];
    for (quint64 id = 1; id <= 100; ++id) {
        QVariantMap item { { "id", id }, { "active", true }, { "name", QStringLiteral("r%1").arg(id) },
            { "workflow_id", 1 }, { "option_values", QVariantMap() } };
        rules.items << item;
        rules.order << id;
    }

    // The counter covers the whole process and other tests move it too, so only the difference
    // from here on means something.
    const int before = vek::schemaconfig::DocumentRuleEvaluator::enginesCreated();
    QString message;
    for (const QVariant &item : rules.items)
        EXPECT_TRUE(engine.validateItem(engine.config(), "rule", item.toMap(), &message, nullptr))
            << message.toStdString();
    // Checking a hundred single items needs no script engine. The document rules run once for the
    // whole document, and both rules share one engine; a schema without rules makes none at all.
    EXPECT_EQ(vek::schemaconfig::DocumentRuleEvaluator::enginesCreated(), before);
    EXPECT_TRUE(engine.validateConfiguration(engine.config(), &message)) << message.toStdString();
    EXPECT_EQ(vek::schemaconfig::DocumentRuleEvaluator::enginesCreated(), before + 1);

    SchemaConfig noRules(policySchema(), {}, nullptr);
    EXPECT_TRUE(noRules.validateConfiguration(noRules.config(), &message));
    EXPECT_EQ(vek::schemaconfig::DocumentRuleEvaluator::enginesCreated(), before + 1);
}

// A schema whose only rule is the given script.
QVariantMap schemaWithRule(const QString &script)
{
    const QString rules = QStringLiteral(R"([{"id": "r", "display": "Rule failed", "validator": %1}])")
                              .arg(vek::variantListToJson({ script }).mid(1).chopped(1));
    return schemaWithRules(rules.toUtf8().constData());
}

// One rule item, so that a rule has something to read and change.
void addOneRuleItem(SchemaConfig &engine)
{
    // An item of an ordered type is exported only if the order names it, so both lists are filled.
    auto &rules = engine.config()->crudlists["rule"];
    rules.items << mapFromJson(R"({"id": 3, "active": true, "name": "r", "workflow_id": 1})");
    rules.order << 3;
}

// Each row's rule holds only in a scope that no earlier validation has touched.
TEST(DocumentRules, AValidationSeesNothingOfTheOnesBefore)
{
    struct Row
    {
        const char *name;
        const char *script;
        bool engineKept; // nothing a script cannot take back was changed
    };
    // Each script returns true on a clean scope and leaves something behind that would make it
    // fail next time. In "var", n goes from 0 to 1 and holds; if n had survived, it would be 2. In
    // "section_changed", push returns 2 for a one-item list; with the pushed element still there,
    // the length check would fail first. The last four rows change built-ins or lock the global
    // object, so their engine has to be given up.
    const Row rows[] = {
        { "top_level_let", "let count = 1; count === 1", true },
        { "top_level_const_and_class", "const limit = 1; class Seen {}; limit === 1", true },
        { "var", "var n = (typeof n === 'number' ? n : 0) + 1; n === 1", true },
        { "global_written", "typeof written === 'undefined' && (written = 1) === 1", true },
        { "global_object_member", "this.marker === undefined && (this.marker = 1) === 1", true },
        { "config_changed", "config.extra === undefined && (config.extra = 1) === 1", true },
        { "section_changed",
            "config['policy.rule.rule'].items.length === 1 && config['policy.rule.rule'].items.push(2) === 2",
            true },
        { "prototype_member_added",
            "Array.prototype.extra === undefined && (Array.prototype.extra = 1) === 1", false },
        { "built_in_replaced", "Math.max(1, 2) === 2 && (Math.max = function () { return 0; }) !== null", false },
        { "fixed_global", "!('fixed' in this) && Object.defineProperty(this, 'fixed', { value: 1 }) !== null", false },
        { "global_not_extensible", "Object.isExtensible(this) && Object.preventExtensions(this) !== null", false },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // One engine serves the three calls below; a new one per call would hide anything left
        // behind.
        SchemaConfig engine(schemaWithRule(QString::fromUtf8(row.script)), {}, nullptr);
        addOneRuleItem(engine);
        const int before = vek::schemaconfig::DocumentRuleEvaluator::enginesCreated();
        for (int call = 0; call < 3; ++call) {
            QString message;
            EXPECT_TRUE(engine.validateConfiguration(engine.config(), &message)) << "call " << call;
        }
        const int made = vek::schemaconfig::DocumentRuleEvaluator::enginesCreated() - before;
        // One script engine for the three calls when the traces could be removed, or three when
        // each call had to start with a new one.
        EXPECT_EQ(made, row.engineKept ? 1 : 3);
    }
}

// The lazily converted object reads as the whole section converted at once.
TEST(DocumentRules, TheDocumentReadsAsTheExportedSection)
{
    SchemaConfig probe(policySchema(), {}, nullptr);
    addOneRuleItem(probe);
    probe.config()->crudpages["general"].values = mapFromJson(R"({"level": 2, "engine": "e1"})");
    QJSEngine reference;
    // A script value belongs to the engine that made it, so this object cannot be handed to the
    // rule under test. Only its text travels on, as a literal inside the rule.
    const QJSValue whole
        = reference.toScriptValue(probe.exportConfiguration(probe.config(), 1).value(QStringLiteral("config")).toMap());
    const QString text = reference.evaluate(QStringLiteral("JSON.stringify"))
                             .call({ whole })
                             .toString();
    // Makes sure the reference includes the page as well as the lists, so that the comparisons
    // below cover both kinds of section.
    ASSERT_TRUE(text.contains(QStringLiteral("policy.settings.general")));

    // A JSON string is also a valid JavaScript string literal, so the quoted text can be put
    // straight into a script.
    const QString quoted = vek::variantListToJson({ text }).mid(1).chopped(1);
    // The rows after the first two cover what a lazy conversion could get wrong: making a new
    // object on each read, overwriting a value that a script assigned before the first read, and
    // claiming to have a section that the document lacks.
    const struct
    {
        const char *name;
        QString script;
    } rows[] = {
        { "whole_text", QStringLiteral("JSON.stringify(config) === %1").arg(quoted) },
        { "keys_in_order", QStringLiteral("Object.keys(config).join() === Object.keys(JSON.parse(%1)).join()").arg(quoted) },
        { "same_object_on_each_read", QStringLiteral("config['policy.rule.rule'] === config['policy.rule.rule']") },
        { "written_before_read", QStringLiteral("(config['policy.rule.rule'] = 5, config['policy.rule.rule'] === 5)") },
        { "unknown_key", QStringLiteral("config.nothing === undefined && !('nothing' in config)") },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        SchemaConfig engine(schemaWithRule(row.script), {}, nullptr);
        addOneRuleItem(engine);
        // Has to match what was put into the probe above, or the text comparison would fail for
        // the wrong reason.
        engine.config()->crudpages["general"].values = mapFromJson(R"({"level": 2, "engine": "e1"})");
        QString message;
        EXPECT_TRUE(engine.validateConfiguration(engine.config(), &message));
    }
}

// Everything a script can tell about a value: types, prototypes, members in order with their attributes.
const char *const DescribeScript = R"~(function describe(v) {
    if (typeof v !== 'object' || v === null)
        return typeof v + ':' + (Object.is(v, -0) ? '-0' : String(v));
    var prototype = Object.getPrototypeOf(v);
    var text = Object.prototype.toString.call(v) + (Array.isArray(v) ? 'A' : '')
        + (prototype === Object.prototype ? 'o' : prototype === Array.prototype ? 'a' : '?')
        + (Object.isExtensible(v) ? 'x' : '') + String(v.valueOf === Date.prototype.valueOf ? +v : '') + '{';
    var keys = Reflect.ownKeys(v);
    for (var i = 0; i < keys.length; ++i) {
        var d = Reflect.getOwnPropertyDescriptor(v, keys[i]);
        text += String(keys[i]) + (d.writable ? 'w' : '') + (d.enumerable ? 'e' : '') + (d.configurable ? 'c' : '')
            + ('get' in d ? 'G' : '') + '=' + describe(d.value) + ',';
    }
    return text + '}';
})~";

// The document of one validation: its section "s" holds the given value.
QVariantMap sectionHolding(const QVariant &value)
{
    return QVariantMap { { QStringLiteral("s"), value } };
}

// What a fresh conversion of the value looks like to a script.
QString describedConversion(const QVariant &value)
{
    // A separate engine for each call, so nothing done by a rule can affect the reference. The
    // parentheses make the function declaration an expression, so that evaluate returns the
    // function itself.
    QJSEngine reference;
    return reference.evaluate(QStringLiteral("(%1)").arg(QString::fromUtf8(DescribeScript)))
        .call({ reference.toScriptValue(value) })
        .toString();
}

// A rule that holds when section "s" reads as the given value converted afresh.
vek::schemaconfig::DocumentRule readsAsConverted(const QVariant &value)
{
    const QString quoted = vek::variantListToJson({ describedConversion(value) }).mid(1).chopped(1);
    // The script declares describe first and ends with the comparison, whose result becomes the
    // value of the rule. Both texts go in with a single arg call, because chained calls would
    // treat a percent marker inside the first text as a place to fill.
    return { QStringLiteral("reads"), QStringLiteral("reads"),
        QStringLiteral("%1; describe(config.s) === %2").arg(QString::fromUtf8(DescribeScript), quoted) };
}

// Script values of the document are kept between validations and only copies reach a rule: each rule,
// after a rule that changed everything it could reach, reads what a fresh conversion would give, whatever
// changed in the document since the last validation.
TEST(DocumentRules, KeptSectionsReadAsFreshConversions)
{
    // The items differ in ways that matter for a conversion: nested lists, empty containers, and
    // in the third one a member named "7", which JavaScript lists before ordinary names whatever
    // its place in the map.
    const QVariantMap first = mapFromJson(R"({"id": 1, "name": "one", "option_values": {"level": 4, "n": [1, 2]}})");
    const QVariantMap second = mapFromJson(R"({"id": 2, "name": "two", "option_values": {}})");
    const QVariantMap third = mapFromJson(R"({"id": 3, "name": "three", "7": "index-like", "empty": []})");
    QVariantMap firstRenamed = first;
    firstRenamed.insert(QStringLiteral("name"), QStringLiteral("one renamed"));
    QVariantMap firstNested = first;
    firstNested.insert(QStringLiteral("option_values"), mapFromJson(R"({"level": 0, "n": [1, 2]})"));
    QVariantMap zero { { QStringLiteral("zero"), 0.0 }, { QStringLiteral("nothing"), QVariant::fromValue(nullptr) },
        { QStringLiteral("text"), QStringLiteral("Règle") } };
    // 0.0 and -0.0 compare equal in C++, so noticing changes by plain equality would miss this
    // step. The describing script tells them apart with Object.is.
    QVariantMap minusZero = zero;
    minusZero.insert(QStringLiteral("zero"), -0.0);
    // Same id when read as text, but a string instead of a number. The step that uses it checks
    // that a kept value is not taken for this one.
    QVariantMap idAsText = second;
    idAsText.insert(QStringLiteral("id"), QStringLiteral("2"));
    const auto section = [](const QVariantList &items, const QVariantMap &flags) {
        return QVariant(QVariantMap { { QStringLiteral("items"), items }, { QStringLiteral("flags"), flags } });
    };
    const QVariant start = section({ first, second, third }, zero);
    // The order of the steps matters: each is evaluated after the one before it, so a name such as
    // "item_removed" describes the change from the previous value. The last step returns to the
    // first value after the section has been a number and a list.
    const struct
    {
        const char *name;
        QVariant value;
    } steps[] = {
        { "first_read", start },
        { "same_data_again", start },
        { "item_changed", section({ firstRenamed, second, third }, zero) },
        { "nested_member_changed", section({ firstNested, second, third }, zero) },
        { "item_removed", section({ second, third }, zero) },
        { "item_added", section({ second, third, first }, zero) },
        { "items_reordered", section({ first, third, second }, zero) },
        { "same_item_twice", section({ second, second }, zero) },
        { "one_twin_changed_from_number_to_text", section({ second, idAsText }, zero) },
        { "zero_becomes_minus_zero", section({ second, idAsText }, minusZero) },
        { "member_named_proto", section({ mapFromJson(R"({"__proto__": {"x": 1}, "y": 2})") }, zero) },
        { "date",
            section({ QVariantMap { { QStringLiteral("at"), QDateTime::fromMSecsSinceEpoch(5, Qt::UTC) } } }, zero) },
        { "scalar_section", 5 },
        { "list_section", QVariantList { first, 2 } },
        { "back_to_the_start", start },
    };
    // Changes every member and element it reaches, two levels deep.
    const vek::schemaconfig::DocumentRule changer { QStringLiteral("changes"), QStringLiteral("changes"),
        QStringLiteral("(function (s) { for (var k in s) { var v = s[k];"
                       " if (v && typeof v === 'object') { for (var m in v) v[m] = 'changed'; v.added = 1; }"
                       " s[k] = 'changed'; } return true; })(config.s)") };
    // One evaluator for the whole sequence, since sections can be kept between validations only
    // within it.
    vek::schemaconfig::DocumentRuleEvaluator evaluator;
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        const QVariantMap config = sectionHolding(step.value);
        QString message;
        // The same check runs before and after the changing rule. So even within one call a rule
        // does not see what an earlier rule did to the document, although variables are shared
        // between rules.
        EXPECT_TRUE(evaluator.evaluate(
            { readsAsConverted(step.value), changer, readsAsConverted(step.value) }, config, &message));
    }
}

// A rule that changes what assignments to fresh objects and arrays do leaves later rules of its call
// reading the document as converted afresh.
TEST(DocumentRules, ChangedPrototypesDoNotReachTheDocument)
{
    const QVariant value
        = QVariantMap { { QStringLiteral("items"), QVariantList { mapFromJson(R"({"name": "one"})") } } };
    // With such a setter on the prototype, assigning copy.name = 'one' to a fresh object calls the
    // empty function and creates no member. A copy of the section built by plain assignment would
    // then lack its name or its element 0.
    const struct
    {
        const char *name;
        const char *script;
    } rows[] = {
        { "member_setter",
            "Object.defineProperty(Object.prototype, 'name', { set: function () {}, configurable: true }) !== null" },
        { "element_setter",
            "Object.defineProperty(Array.prototype, '0', { set: function () {}, configurable: true }) !== null" },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        vek::schemaconfig::DocumentRuleEvaluator evaluator;
        const QVariantMap config = sectionHolding(value);
        const vek::schemaconfig::DocumentRule tamper { QStringLiteral("t"), QStringLiteral("t"),
            QString::fromUtf8(row.script) };
        QString message;
        // The first validation keeps the section; the second reads it after the change of the prototype.
        EXPECT_TRUE(evaluator.evaluate({ readsAsConverted(value) }, config, &message));
        // The tampering rule runs first in the same call, so the section has to be handed out
        // correctly while the prototype is already changed.
        EXPECT_TRUE(evaluator.evaluate({ tamper, readsAsConverted(value) }, config, &message));
    }
}

// The engine's script engine belongs to the thread that made it; after a move the new owner makes its own.
TEST(DocumentRules, AMovedEngineValidatesWithAScriptEngineOfItsNewThread)
{
    SchemaConfig engine(schemaWithRule(QStringLiteral("typeof config === 'object'")), {}, nullptr);
    QString message;
    // The count starts before the first validation, which makes the script engine of this thread.
    const int before = vek::schemaconfig::DocumentRuleEvaluator::enginesCreated();
    EXPECT_TRUE(engine.validateConfiguration(engine.config(), &message));

    QThread owner;
    owner.start();
    engine.moveToThread(&owner);
    bool held = false;
    QThread *const main = QThread::currentThread();
    // The call blocks until the function has run on the owner thread, so capturing locals by
    // reference is fine. Two validations run there to show that the second uses the engine made by
    // the first.
    vek::invokeBlocking(&engine, [&] {
        held = engine.validateConfiguration(engine.config(), &message)
            && engine.validateConfiguration(engine.config(), &message);
        // Moving back has to happen here, on the thread the engine lives in at this moment.
        engine.moveToThread(main);
    });
    owner.quit();
    owner.wait();
    EXPECT_TRUE(held);
    // One script engine for the first thread and one for the owner thread, not one per call.
    EXPECT_EQ(vek::schemaconfig::DocumentRuleEvaluator::enginesCreated(), before + 2);
    EXPECT_TRUE(engine.validateConfiguration(engine.config(), &message));
    // Coming back makes a third one: the script engine from before the move is not taken up again.
    EXPECT_EQ(vek::schemaconfig::DocumentRuleEvaluator::enginesCreated(), before + 3);
}

} // namespace
