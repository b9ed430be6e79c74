/*
 * Checks how zones, workflows and rules are filled from a JSON map and written back to one, and
 * how entity types map to names. The first test is table-driven: a new record reads the parsed
 * source, and its compact JSON form is compared with a literal. The next reads members directly,
 * because some values are taken in by fromMap but do not appear in toJson. The last two cover
 * defaults, the plain base entity and the two name tables.
 */
#include "common/rest/rule.h"
#include "common/rest/workflow.h"
#include "common/rest/zone.h"

#include "jsontext.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

using namespace vek::rest;

using vek::test::compact;
using vek::test::json;

// One conversion case. The row holds a factory instead of a record, so the loop starts each case
// from a newly built object.
struct RecordRow
{
    const char *name;
    // Returns the base type, so one loop can drive zones, workflows and rules alike.
    std::function<std::unique_ptr<BaseEntity>()> make;
    const char *source;
    const char *expected; // the JSON form, compact with sorted keys
};

// Also the expected form for an id that is not a number: "forty" ends as 0, the same as no id.
const char *const EmptyZone = R"({"description":"","id":0,"name":"","networks":[],"rule_count":0})";
// Also expected when "workflow" holds text instead of a map: the value is dropped and an empty map
// is written.
const char *const EmptyWorkflow
    = R"({"description":"","id":0,"name":"","option_values":{},"rule_count":0,"workflow":{},"workflow_ui":[]})";

TEST(EntityRecords, FromMapToJson)
{
    const auto zone = [] { return std::make_unique<Zone>(); };
    const auto workflow = [] { return std::make_unique<Workflow>(); };
    const auto rule = [] { return std::make_unique<Rule>(); };
    // What is read and what is written differ on purpose. A network given twice comes out once, an
    // incoming rule_count of 9 comes out as 0, and workflow_ui comes out empty even when the input
    // has an entry. A rule reads "allow_local_files.local_paths" but writes "local_paths"; the
    // short key is ignored on input, so a rule's output cannot simply be fed back in.
    const RecordRow rows[] = {
        { "empty zone", zone, "{}", EmptyZone },
        { "zone with duplicate network", zone,
            R"({"id":7,"name":"lan","description":"d","networks":["10.0.0.0/8","10.0.0.0/8"],"last_modified":5,"rule_count":9})",
            R"({"description":"d","id":7,"name":"lan","networks":["10.0.0.0/8"],"rule_count":0})" },
        { "id as text", zone, R"({"id":"42"})",
            R"({"description":"","id":42,"name":"","networks":[],"rule_count":0})" },
        { "id not a number", zone, R"({"id":"forty"})", EmptyZone },
        { "empty workflow", workflow, "{}", EmptyWorkflow },
        { "workflow", workflow,
            R"({"id":3,"name":"w","workflow":{"blocks":[1]},"option_values":{"scan.x":true},"workflow_ui":[{"id":"p"}],"last_modified":8})",
            R"({"description":"","id":3,"name":"w","option_values":{"scan.x":true},"rule_count":0,"workflow":{"blocks":[1]},"workflow_ui":[]})" },
        { "workflow definition not a map", workflow, R"({"workflow":"text"})", EmptyWorkflow },
        { "rule with dotted keys", rule,
            R"({"id":"5","name":"r","description":"x","user_agents":["curl"],"allow_local_files":true,)"
            R"("allow_local_files.local_paths":["/data"],"allow_local_files.local_files_white_list":true,)"
            R"("scan_allowed":["1","2"],"result_allowed":[{"role":"1"}],"option_values":{"a":1},)"
            R"("pref_hashes":{"h":"x"},"allow_cert":true,"allow_cert.cert":"c","include_webhook_signature":true,)"
            R"("last_modified":12})",
            R"({"allow_local_files":true,"description":"x","id":5,"local_files_white_list":true,"local_paths":["/data"],)"
            R"("name":"r","option_values":{"a":1},"result_allowed":[{"role":"1"}],"scan_allowed":["1","2"],)"
            R"("user_agents":["curl"],"workflow":{"description":"","id":0,"name":"","option_values":{},"rule_count":0,)"
            R"("workflow":{},"workflow_ui":[]},"zone":{"description":"","id":0,"name":"","networks":[],"rule_count":0}})" },
        { "rule with short key local_paths", rule, R"({"local_paths":["/data"]})",
            R"({"allow_local_files":false,"description":"","id":0,"local_files_white_list":false,"local_paths":[],)"
            R"("name":"","option_values":{},"result_allowed":[],"scan_allowed":[],"user_agents":[],)"
            R"("workflow":{"description":"","id":0,"name":"","option_values":{},"rule_count":0,)"
            R"("workflow":{},"workflow_ui":[]},"zone":{"description":"","id":0,"name":"","networks":[],"rule_count":0}})" },
    };
    for (const RecordRow &row : rows) {
        SCOPED_TRACE(row.name);
        auto record = row.make();
        // True even for the rows with an unusable id or workflow, so the result does not tell
        // whether every value was understood.
        EXPECT_TRUE(record->fromMap(json(row.source)));
        // Comparing the whole text also catches a member that should not be written, such as
        // last_modified or pref_hashes.
        EXPECT_EQ(compact(record->toJson()).toStdString(), row.expected);
        // No row's source text has such a key, so the 1 does not come from the input.
        EXPECT_EQ(record->source, 1);
    }
}

// These members have to be checked on the record itself, since the table above shows that a rule's
// JSON form leaves them out.
TEST(EntityRecords, FieldsReadButNotEmitted)
{
    Rule rule;
    rule.fromMap(json(R"({"allow_cert":true,"allow_cert.cert":"pem","allow_cert.cert_validity":30,)"
                      R"("include_webhook_signature":true,"include_webhook_signature.webhook_certificate_id":"4",)"
                      R"("pref_hashes":{"a":"b"},"last_modified":99})"));
    EXPECT_TRUE(rule.allow_cert);
    EXPECT_EQ(rule.cert, QStringLiteral("pem"));
    EXPECT_EQ(rule.cert_validity, 30u);
    EXPECT_TRUE(rule.include_webhook_signature);
    // Given as the text "4" and stored as a number.
    EXPECT_EQ(rule.webhook_certificate_id, 4u);
    EXPECT_EQ(rule.pref_hashes, (QVariantMap { { "a", "b" } }));
    EXPECT_EQ(rule.last_modified, 99);
    EXPECT_EQ(rule.type, RULE);

    // Assigned directly, past fromMap, so the repeated "a" must be gone by the time toJson writes:
    // three entries in, two out.
    rule.zone.networks = { "a", "b", "a" };
    // Set by hand because fromMap does not take the count from its input.
    rule.zone.rule_count = 3;
    const QVariantMap form = rule.toJson();
    EXPECT_EQ(form.value("zone").toMap().value("networks").toList().size(), 2);
    // The toInt() below would accept the text "3" as well, so the type needs a check of its own.
    EXPECT_NE(form.value("zone").toMap().value("rule_count").typeId(), QMetaType::QString) << "a JSON number";
    EXPECT_EQ(form.value("zone").toMap().value("rule_count").toInt(), 3);
}

TEST(EntityRecords, DefaultsAndBase)
{
    EXPECT_EQ(Zone().type, ZONE);
    EXPECT_EQ(Workflow().type, WORKFLOW);
    EXPECT_EQ(Rule().id, 0u);
    // A plain base entity reads the common members but has no JSON form: toJson gives an empty
    // map.
    BaseEntity base(REPORT);
    EXPECT_TRUE(base.fromMap({ { "id", 17 }, { "name", "x" } }));
    EXPECT_EQ(base.id, 17u);
    EXPECT_TRUE(base.toJson().isEmpty());
}

// The tables run in opposite directions: upper-case name to number, and number to lower-case name.
// "ZONE" stands at index 2 and so has number 3, and number 3 gives "zone".
TEST(EntityRecords, NameTables)
{
    const QStringList upper { "USER", "ROLE", "ZONE", "RULE", "WORKFLOW", "DIRECTORY", "REPORT", "PRODUCT" };
    // Guards against additional names, which the lookups below would not notice.
    EXPECT_EQ(entityTypesByName().keys().size(), 8);
    for (int i = 0; i < upper.size(); ++i)
        EXPECT_EQ(entityTypesByName().value(upper[i]), i + 1) << upper[i].toStdString();
    // Starts at number 0 with "invalid", so here the index is the number itself, without the + 1
    // used above.
    const QStringList lower { "invalid", "user", "role", "zone", "rule", "workflow", "directory", "report" };
    for (int i = 0; i < lower.size(); ++i)
        EXPECT_EQ(entityTypeNames().value(i), lower[i]);
    // PRODUCT has an upper-case name only; a number without an entry gives an empty string.
    EXPECT_TRUE(entityTypeNames().value(PRODUCT).isEmpty());
    EXPECT_TRUE(entityTypeNames().value(-1).isEmpty());
}

} // namespace
