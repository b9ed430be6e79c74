// Each upgrade step alone. Golden pairs tests/data/core/schema/upgrade-<step>-input.json and
// -expected.json hold one document per step whose items cover the step's cases.
#include "../../common/schemaconfig/loadingtestutil.h"
#include "core/schema/coreschemaconfigupgrader10to11.h"
#include "core/schema/coreschemaconfigupgrader11to12.h"
#include "core/schema/coreschemaconfigupgrader12to13.h"
#include "core/schema/coreschemaconfigupgrader1to2.h"
#include "core/schema/coreschemaconfigupgrader2to3.h"
#include "core/schema/coreschemaconfigupgrader3to4.h"
#include "core/schema/coreschemaconfigupgrader4to5.h"
#include "core/schema/coreschemaconfigupgrader5_2to6.h"
#include "core/schema/coreschemaconfigupgrader6_1to7.h"
#include "core/schema/coreschemaconfigupgrader7to8.h"
#include "core/schema/coreschemaconfigupgrader8to9.h"
#include "core/schema/coreschemaconfigupgrader9to10.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

using vek::schemaconfig::SchemaConfigUpgrader;
using vek::test::compactJson;
using vek::test::goldenDocument;
using vek::test::mapFromJson;
using StepMaker = std::function<std::unique_ptr<SchemaConfigUpgrader::Upgrader>()>;

// Hides the concrete step type behind StepMaker, so that one table can hold steps of different
// classes. Nothing is constructed here; a step comes into being when the maker is called.
template <typename Step> StepMaker make()
{
    // The lambda returns a unique_ptr<Step>, which std::function converts to a pointer to the base
    // class, so Step must derive publicly from SchemaConfigUpgrader::Upgrader or the table does
    // not compile.
    return [] { return std::make_unique<Step>(); };
}

// Makes a new step for each call, so no state can pass from one row or document to the next.
QVariantMap run(const StepMaker &maker, const QVariantMap &document)
{
    // The step gets a copy of its own, which leaves the caller's map as it was; the tests that
    // compare an output with its input afterwards depend on that.
    return maker()->upgrade(QVariantMap(document));
}

struct StepRow
{
    const char *name; // the golden pair's part of the file name
    StepMaker step;
};

// The names must match the golden file names exactly, since the tests build paths from them and
// stepNamed() looks them up. The order of the rows has no effect, because the steps run apart from
// one another and not as a chain. A new step needs a row here and its two golden files; the table
// for documents without a config is separate and needs its own row.
const StepRow Steps[] = {
    { "1to2", make<vek::core::CoreSchemaConfigUpgrader1to2>() },
    { "2to3", make<vek::core::CoreSchemaConfigUpgrader2to3>() },
    { "3to4", make<vek::core::CoreSchemaConfigUpgrader3to4>() },
    { "4to5", make<vek::core::CoreSchemaConfigUpgrader4to5>() },
    { "5_2to6", make<vek::core::CoreSchemaConfigUpgrader5_2to6>() },
    { "6_1to7", make<vek::core::CoreSchemaConfigUpgrader6_1to7>() },
    { "7to8", make<vek::core::CoreSchemaConfigUpgrader7to8>() },
    { "8to9", make<vek::core::CoreSchemaConfigUpgrader8to9>() },
    { "9to10", make<vek::core::CoreSchemaConfigUpgrader9to10>() },
    { "10to11", make<vek::core::CoreSchemaConfigUpgrader10to11>() },
    { "11to12", make<vek::core::CoreSchemaConfigUpgrader11to12>() },
    { "12to13", make<vek::core::CoreSchemaConfigUpgrader12to13>() },
};

// The reference points into Steps, which lives until the program ends, so callers may keep it. A
// name without a row throws, and the test that asked for it fails instead of passing over the
// step.
const StepMaker &stepNamed(const char *name)
{
    for (const StepRow &row : Steps) {
        // Compares the text, because equal literals at two places need not share an address.
        if (qstrcmp(row.name, name) == 0)
            return row.step;
    }
    throw std::logic_error(name);
}

TEST(UpgradeStepsTest, EachStepTurnsItsGoldenInputIntoItsExpectedOutput)
{
    for (const StepRow &row : Steps) {
        SCOPED_TRACE(row.name);
        // For the row 1to2 the stem is "upgrade-1to2-", which leads to upgrade-1to2-input.json and
        // upgrade-1to2-expected.json.
        const QString stem = QStringLiteral("upgrade-%1-").arg(QLatin1String(row.name));
        const QVariantMap output = run(row.step, goldenDocument(stem + "input.json"));
        // Both sides are compared as JSON, so an int in place of an unsigned value passes here.
        // StepsWriteTheTypesOfTheStoredFormat checks the types that matter.
        EXPECT_EQ(compactJson(output), compactJson(goldenDocument(stem + "expected.json")));
    }
}

// Runs the steps on an empty document and then on one whose config is a list. Either way the
// config counts as empty, and a step that works on a section still writes that section with empty
// items. Two rows stand out: 10to11 adds nothing, and 6_1to7 adds its rule even here.
TEST(UpgradeStepsTest, DocumentWithoutConfigFollowsTheReadingConvention)
{
    const char *const rulesOnly = R"({"config": {"policy.rule.rule": {"items": []}}})";
    const char *const rulesAndWorkflows
        = R"({"config": {"policy.rule.rule": {"items": []}, "policy.workflow.workflow": {"items": []}}})";
    const struct
    {
        const char *step;
        // In the 6_1to7 row there is no rule to take an id from, so the largest id counts as 0,
        // the added rule gets id 1 and the order becomes [1].
        const char *expected;
    } rows[] = {
        { "1to2", rulesOnly },
        { "2to3", rulesOnly },
        { "3to4", rulesOnly },
        { "4to5", R"({"config": {"policy.zone.zone": {"items": []}}})" },
        { "5_2to6", rulesAndWorkflows },
        { "6_1to7", R"({"config": {"policy.rule.rule": {"items": [{"id": 1, "name": "Sentavia for Secure Storage",
            "active": true, "mutable": false, "zone_id": 1, "workflow_id": 1, "allow_cert": false,
            "allow_cert.cert": "None", "allow_cert.cert_validity": 24, "option_values": {}}], "order": [1]}}})" },
        { "7to8", rulesOnly },
        { "8to9", rulesOnly },
        { "9to10", rulesAndWorkflows },
        { "10to11", "{}" },
        { "11to12", rulesAndWorkflows },
        { "12to13", rulesAndWorkflows },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.step);
        EXPECT_EQ(compactJson(run(stepNamed(row.step), {})), compactJson(mapFromJson(row.expected)));
        // A "config" of another type reads as empty too.
        const QVariantMap mistyped { { "config", QVariantList { 1 } } };
        const QVariantMap output = run(stepNamed(row.step), mistyped);
        // This step hands the document back with the list still in it, so the output is compared
        // with the input and not with the row's "{}". The other steps replace the list with a
        // config map.
        if (qstrcmp(row.step, "10to11") == 0)
            EXPECT_EQ(output, mistyped);
        else
            EXPECT_EQ(compactJson(output), compactJson(mapFromJson(row.expected)));
    }
}

// Runs the golden input twice, with a text as version and with no version, so that neither a
// rewritten nor a newly inserted version gets through.
TEST(UpgradeStepsTest, NoStepTouchesTheSchemaVersion)
{
    // Not even a version that is no version: the chain alone reads and writes it.
    for (const StepRow &row : Steps) {
        SCOPED_TRACE(row.name);
        QVariantMap input = goldenDocument(QStringLiteral("upgrade-%1-input.json").arg(QLatin1String(row.name)));
        // Replaces a version the golden file may hold. The text would be lost if a step converted
        // it to a number and wrote it back.
        input.insert("schema-version", "not a number");
        EXPECT_EQ(run(row.step, input).value("schema-version"), QVariant("not a number"));
        input.remove("schema-version");
        EXPECT_FALSE(run(row.step, input).contains("schema-version"));
    }
}

// Where the stored format binds a type, JSON would hide a wrong one.
TEST(UpgradeStepsTest, StepsWriteTheTypesOfTheStoredFormat)
{
    // A section, list or index that is not there yields an empty map, since value() and the
    // conversions fall back to empty values. The type checks below then meet an invalid QVariant
    // and fail without a crash.
    const auto item = [](const QVariantMap &document, const char *section, int index) {
        return document.value("config").toMap().value(section).toMap().value("items").toList().value(index).toMap();
    };
    const auto options = [&item](const QVariantMap &document, const char *section, int index) {
        return item(document, section, index).value("option_values").toMap();
    };
    // The indexes used below are positions in the items of the golden inputs, so reordering or
    // inserting items in those files breaks this test.
    const auto output = [](const char *step) {
        return run(stepNamed(step), goldenDocument(QStringLiteral("upgrade-%1-input.json").arg(QLatin1String(step))));
    };

    const QVariantMap v3 = output("2to3");
    const QVariantMap certificate = item(v3, "policy.rule.rule", 0);
    // The dots belong to the key. "allow_cert.cert" is a flat entry beside "allow_cert", not a
    // value nested in it.
    EXPECT_EQ(certificate.value("allow_cert").typeId(), QMetaType::Bool);
    EXPECT_EQ(certificate.value("allow_cert.cert").typeId(), QMetaType::QString);
    EXPECT_EQ(certificate.value("allow_cert.cert_validity").typeId(), QMetaType::Int);

    const QVariantMap v6 = output("5_2to6");
    const QVariantMap group = options(v6, "policy.workflow.workflow", 0);
    EXPECT_EQ(group.value("blacklist.filegroup.3.group").typeId(), QMetaType::Bool);
    const QVariantMap type = group.value("blacklist.filegroup.3.group.types").toList().value(0).toMap();
    EXPECT_EQ(type.value("size_check").typeId(), QMetaType::Bool);
    // Qt's JSON reader produces no unsigned type, so an unsigned size shows that the step
    // converted the number it had read.
    EXPECT_EQ(type.value("size_check.size").typeId(), QMetaType::ULongLong);
    EXPECT_EQ(type.value("size_check.size").toULongLong(), 100u);

    const QVariantMap v7 = output("6_1to7");
    const QVariantMap rules = v7.value("config").toMap().value("policy.rule.rule").toMap();
    // The added rule goes to the end of both lists, so last() reaches it. Its id must have the
    // same unsigned type in the item and in the order.
    EXPECT_EQ(rules.value("items").toList().last().toMap().value("id").typeId(), QMetaType::UInt);
    EXPECT_EQ(rules.value("order").toList().last().typeId(), QMetaType::UInt);

    const QVariantMap v9 = output("8to9");
    const QVariantMap signature = item(v9, "policy.rule.rule", 1);
    EXPECT_EQ(signature.value("include_webhook_signature").typeId(), QMetaType::Bool);
    EXPECT_EQ(signature.value("include_webhook_signature.webhook_certificate_id").typeId(), QMetaType::Int);

    const QVariantMap v10 = output("9to10");
    // This step writes the switch to workflows and rules alike, so its type is checked in both
    // sections.
    EXPECT_EQ(options(v10, "policy.workflow.workflow", 1).value("ds.filescan").typeId(), QMetaType::Bool);
    EXPECT_EQ(options(v10, "policy.rule.rule", 1).value("ds.filescan").typeId(), QMetaType::Bool);

    const QVariantMap v12 = output("11to12");
    EXPECT_EQ(options(v12, "policy.workflow.workflow", 2).value("compression.quindle_cdr").typeId(), QMetaType::Bool);
}

// Calls the conversion directly on a map of options. The old form spreads a group over three flat
// keys; the new form has the switch and a list of types with one entry for "ALL". A list is kept
// if its switch or size check is true or its size is not 0, and dropped otherwise.
TEST(UpgradeStepsTest, ConvertFileGroups)
{
    const struct
    {
        const char *name;
        // The group is named by the one character after the "filegroup." prefix. "3", "a" and "b"
        // are converted, while "12" stays as it is, as does a key that ends right after the
        // prefix. Matching heeds letter case, so "Blacklist." is left alone.
        const char *options;
        // Keys that are missing from a kept group are filled in. With the switch false and a size
        // of 50 the entry becomes size_check false and size 50; with only the switch true, the
        // size becomes 0. Blacklist and whitelist are judged apart, so one can be dropped while
        // the other of the same group is kept.
        const char *expected;
    } rows[] = {
        { "all three keys of a list",
            R"({"blacklist.filegroup.3.grouprow.group": true, "blacklist.filegroup.3.grouprow.group.size_check": true,
                "blacklist.filegroup.3.grouprow.group.size_check.size": 100})",
            R"({"blacklist.filegroup.3.group": true,
                "blacklist.filegroup.3.group.types": [{"type": "ALL", "size_check": true, "size_check.size": 100}]})" },
        { "all-false list is dropped",
            R"({"whitelist.filegroup.3.grouprow.group": false, "whitelist.filegroup.3.grouprow.group.size_check": false,
                "whitelist.filegroup.3.grouprow.group.size_check.size": 0})",
            "{}" },
        { "a size alone keeps the list",
            R"({"blacklist.filegroup.3.grouprow.group": false, "blacklist.filegroup.3.grouprow.group.size_check.size": 50})",
            R"({"blacklist.filegroup.3.group": false,
                "blacklist.filegroup.3.group.types": [{"type": "ALL", "size_check": false, "size_check.size": 50}]})" },
        { "blacklist key converts the whitelist keys of its group",
            R"({"blacklist.filegroup.3.grouprow.group": false, "whitelist.filegroup.3.grouprow.group.size_check": true,
                "whitelist.filegroup.3.grouprow.group.size_check.size": 20})",
            R"({"whitelist.filegroup.3.group": false,
                "whitelist.filegroup.3.group.types": [{"type": "ALL", "size_check": true, "size_check.size": 20}]})" },
        { "whitelist keys convert a group without blacklist keys", R"({"whitelist.filegroup.8.grouprow.group": true})",
            R"({"whitelist.filegroup.8.group": true,
                "whitelist.filegroup.8.group.types": [{"type": "ALL", "size_check": false, "size_check.size": 0}]})" },
        { "new-form blacklist key converts the old whitelist keys of its group",
            R"({"blacklist.filegroup.7.group": true, "whitelist.filegroup.7.grouprow.group.size_check": true})",
            R"({"blacklist.filegroup.7.group": true, "whitelist.filegroup.7.group": false,
                "whitelist.filegroup.7.group.types": [{"type": "ALL", "size_check": true, "size_check.size": 0}]})" },
        { "groups are apart",
            R"({"blacklist.filegroup.a.grouprow.group": true, "blacklist.filegroup.b.grouprow.group": false})",
            R"({"blacklist.filegroup.a.group": true,
                "blacklist.filegroup.a.group.types": [{"type": "ALL", "size_check": false, "size_check.size": 0}]})" },
        { "one character names the group", R"({"blacklist.filegroup.12.grouprow.group": true})",
            R"({"blacklist.filegroup.12.grouprow.group": true})" },
        { "a size that is no number counts as 0", R"({"blacklist.filegroup.3.grouprow.group.size_check.size": "big"})",
            "{}" },
        { "key ending with the prefix is passed over", R"({"blacklist.filegroup.": true, "whitelist.filegroup.": 1})",
            R"({"blacklist.filegroup.": true, "whitelist.filegroup.": 1})" },
        { "new-form and foreign keys stay",
            R"({"whitelist.filegroup.9.group": true, "whitelist.filegroup.9.group.types": [{"type": "ALL"}],
                "Blacklist.filegroup.3.grouprow.group": true, "scan.filescan.x": 1})",
            R"({"whitelist.filegroup.9.group": true, "whitelist.filegroup.9.group.types": [{"type": "ALL"}],
                "Blacklist.filegroup.3.grouprow.group": true, "scan.filescan.x": 1})" },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QVariantMap converted
            = vek::core::CoreSchemaConfigUpgrader5_2to6::convertFileGroups(mapFromJson(row.options));
        EXPECT_EQ(compactJson(converted), compactJson(mapFromJson(row.expected)));
    }
}

// Takes the value of the rule section as JSON text and puts the config around it. The text must be
// a complete JSON value, since only the two outer braces are closed here.
QVariantMap document61(const char *rules)
{
    // The joined QByteArray is a temporary that lives until the end of this full expression, so
    // the pointer from constData() is valid during the call.
    return mapFromJson((QByteArray(R"({"config": {"policy.rule.rule": )") + rules + "}}").constData());
}

// The new id is the largest one plus 1, wherever that one stands: ids 7 and 3 give 8, although 3
// comes last. The name is compared with letter case, so a rule in capitals does not count as
// present and the new rule is added beside it.
TEST(UpgradeStepsTest, SecureStorageRuleIsAppendedAfterTheLargestId)
{
    const struct
    {
        const char *name;
        const char *rules;
        quint32 id;
        // An existing order is kept and the new id goes to its end. Where the order is missing, it
        // starts with the new id alone; the two rules without numeric ids are not put into it.
        QVariantList order;
    } rows[] = {
        { "after ids 3 and 7", R"({"items": [{"id": 7, "name": "a"}, {"id": 3, "name": "b"}], "order": [3, 7]})", 8,
            { 3, 7, 8 } },
        { "no rules", R"({"items": []})", 1, { 1 } },
        { "ids that are no numbers count as 0", R"({"items": [{"id": "x", "name": "a"}, {"name": "b"}]})", 1, { 1 } },
        { "letter case differs", R"({"items": [{"id": 2, "name": "SENTAVIA FOR SECURE STORAGE"}], "order": [2]})", 3,
            { 2, 3 } },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QVariantMap input = document61(row.rules);
        const QVariantMap output = run(make<vek::core::CoreSchemaConfigUpgrader6_1to7>(), input);
        const QVariantMap rules = output.value("config").toMap().value("policy.rule.rule").toMap();
        const QVariantList items = rules.value("items").toList();
        const QVariantList inputItems
            = input.value("config").toMap().value("policy.rule.rule").toMap().value("items").toList();
        // Stops before last(), which must not be called on an empty list. It also ends the whole
        // test, so later rows do not run after a failure here.
        ASSERT_EQ(items.size(), inputItems.size() + 1);
        // The rules that were there must stay in front, in their order and with their values.
        EXPECT_EQ(items.mid(0, inputItems.size()), inputItems);
        EXPECT_EQ(items.last().toMap().value("name"), QVariant("Sentavia for Secure Storage"));
        // QVariant compares numbers of different types by value, so this checks the number and
        // leaves its type to StepsWriteTheTypesOfTheStoredFormat.
        EXPECT_EQ(items.last().toMap().value("id"), QVariant(row.id));
        EXPECT_EQ(rules.value("order"), QVariant(row.order));
    }
}

TEST(UpgradeStepsTest, PresentSecureStorageRuleLeavesTheDocumentUnchanged)
{
    // The text "x" among the items is no map. The step has to pass over it, find the rule behind
    // it and leave even this odd entry in place.
    const QVariantMap input
        = document61(R"({"items": ["x", {"id": 4, "name": "Sentavia for Secure Storage"}], "order": [4]})");
    EXPECT_EQ(run(make<vek::core::CoreSchemaConfigUpgrader6_1to7>(), input), input);
}

// The document's text rewrite, seen on a key and on a value of the same text.
TEST(UpgradeStepsTest, ContentDisarmPrefixRewritesKeysAndStringValues)
{
    const struct
    {
        const char *name;
        // A match needs "ds." in lower case right after a quote, or "&ds." there. The quote may be
        // an escaped one inside a value, because the rewrite works on the JSON text. A text
        // already under "ds.filescan." gets a second "filescan.", so running the step again
        // changes the result again.
        QString text;
        QString expected;
    } rows[] = {
        { "beginning with ds.", "ds.level", "ds.filescan.level" },
        { "beginning with &ds.", "&ds.level", "&ds.filescan.level" },
        { "already under ds.filescan.", "ds.filescan.level", "ds.filescan.filescan.level" },
        { "after an escaped inner quote", R"(say "ds.level")", R"(say "ds.filescan.level")" },
        { "not right after the quote", "x ds.level", "x ds.level" },
        { "upper case", "DS.level", "DS.level" },
        { "inside a key", "archive.ds.level", "archive.ds.level" },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Puts the text in as a plain value, as a list element and, below, as a key with itself as
        // value.
        QVariantMap zone { { "name", row.text }, { "networks", QVariantList { row.text } } };
        zone.insert(row.text, row.text);
        // A zone is used because this step adds no switch to it, as it does to workflows and
        // rules. Whatever differs in the item is therefore the work of the rewrite.
        const QVariantMap input { { "config",
            QVariantMap { { "policy.zone.zone", QVariantMap { { "items", QVariantList { zone } } } } } } };
        const QVariantMap output = run(make<vek::core::CoreSchemaConfigUpgrader9to10>(), input);
        const QVariantMap converted
            = output.value("config").toMap().value("policy.zone.zone").toMap().value("items").toList().value(0).toMap();
        // Comparing whole items also catches a renamed key whose old entry was left behind.
        QVariantMap expected { { "name", row.expected }, { "networks", QVariantList { row.expected } } };
        expected.insert(row.expected, row.expected);
        EXPECT_EQ(compactJson(converted), compactJson(expected));
    }
}

// The rows treat a side as on if any of its switches is true. For a rule, its own options are laid
// over those of its workflow first, and "ds.filescan" is written only if the result differs from
// the workflow's. With workflow 1, a rule that sets convert.pdf to false leaves no switch on,
// while the workflow is on, so it gets false.
TEST(UpgradeStepsTest, RuleGetsTheSwitchOnlyWhereItDiffersFromItsWorkflow)
{
    // Workflow 1 is on through convert.pdf and workflow 2 is off. The id 9 used in two rows
    // matches neither, and a missing workflow counts as off.
    const char *const workflows = R"([
        {"id": 1, "option_values": {"ds.group.convert.pdf": true, "ds.group.compress.zip": false}},
        {"id": 2, "option_values": {"ds.group.convert.pdf": false}}])";
    const struct
    {
        const char *name;
        int workflowId;
        // The keys are in the form before this step, without "filescan.". Only a boolean true
        // turns a switch on; the text "true" does not.
        const char *ruleOptions;
        QVariant expected; // the rule's "ds.filescan"; invalid: the rule is left as it was
    } rows[] = {
        { "inherited, equal to the workflow", 1, "{}", QVariant() },
        { "own switch equal to the workflow's", 1, R"({"ds.group.convert.pdf": true})", QVariant() },
        { "overridden off", 1, R"({"ds.group.convert.pdf": false})", false },
        { "inherited on, own switch adds nothing", 1, R"({"ds.group.compress.zip": false})", QVariant() },
        { "overridden on", 2, R"({"ds.group.convert.pdf": true})", true },
        { "own switch on where the workflow has none", 2, R"({"ds.group.compress.rar": true})", true },
        { "no workflow, own switch on", 9, R"({"ds.group.convert.pdf": true})", true },
        { "no workflow, own switch off", 9, R"({"ds.group.convert.pdf": false})", QVariant() },
        { "text true is no switch", 2, R"({"ds.group.convert.pdf": "true"})", QVariant() },
        { "switch anywhere in the key", 2, R"({"archive.ds.group.compress": true})", true },
        { "blacklist switch", 2, R"({"ds.blacklist": true})", true },
        { "longer blacklist key is no switch", 2, R"({"ds.blacklist.extra": true})", QVariant() },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The last piece closes, in turn, the rule, its list, the rule section, the config and the
        // document.
        const QByteArray json = QByteArray(R"({"config": {"policy.workflow.workflow": {"items": )") + workflows
            + R"(}, "policy.rule.rule": {"items": [{"id": 1, "workflow_id": )" + QByteArray::number(row.workflowId)
            + R"(, "option_values": )" + row.ruleOptions + "}]}}}";
        const QVariantMap output = run(make<vek::core::CoreSchemaConfigUpgrader9to10>(), mapFromJson(json.constData()));
        const QVariantMap options = output.value("config")
                                        .toMap()
                                        .value("policy.rule.rule")
                                        .toMap()
                                        .value("items")
                                        .toList()
                                        .value(0)
                                        .toMap()
                                        .value("option_values")
                                        .toMap();
        // A missing key gives an invalid QVariant, which is not equal to false. The comparison
        // thus tells "switched off" from "nothing written".
        EXPECT_EQ(options.value("ds.filescan"), row.expected);
    }
}

} // namespace
