/*
 * Checks how schema field definitions, written as JSON text, turn into validators and what verdict
 * and message each one gives for a value. One group of tests is table driven: every row is built
 * into a small tree by createValidator, fed one value through a ValidationContext, and compared on
 * both result and errorMessage. Other tests call ValidatorFactory directly, or build whole trees
 * and look at the dotted keys under which the fields end up. The fixture-based tests also share
 * the global logger, whose records reveal processing order and warnings, so records must be
 * fetched after the call under test. The last test feeds broken definitions and expects
 * exceptions.
 */
#include "common/base/exception.h"
#include "common/log/logger.h"
#include "common/schemaconfig/optionvalidator.h"
#include "common/schemaconfig/schemafieldsvalidator.h"
#include "fakes/recordingoutput.h"
#include "schematestutil.h"

#include <QJsonArray>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace {

using vek::schemaconfig::OptionValidator;
using vek::schemaconfig::SchemaFieldsValidator;
using vek::test::fromJson;
using vek::test::listFromJson;
using vek::test::mapFromJson;
using vek::test::RecordingOutput;
using FieldValidator = SchemaFieldsValidator::FieldValidator;
using ValidationContext = SchemaFieldsValidator::ValidationContext;

// One case of the table. Rows are filled by aggregate initialisation, so the order of the members
// must match the order in the braces of fieldRows().
struct FieldRow
{
    // Becomes part of the test's name, so it must be unique in the table and use only letters,
    // digits and underscores; gtest rejects other names.
    const char *name;
    const char *definition; // a field definition without "id"
    QVariant value;
    bool accepted;
    // Compared exactly. It is empty for accepted values, but also for refusals that give no
    // reason, such as a host name in an address field.
    QString message;
};

// Builds the expected text from the bounds. The default number formatting drops a trailing
// fraction, so refusedNumber(1, 5) ends in "min = 1, max = 5".
QString refusedNumber(double min, double max)
{
    return QStringLiteral("The value out of range. Accepted values: min = %1, max = %2").arg(min).arg(max);
}

// Values that must count as lists come from listFromJson, because the list validators look at the
// variant's own type: the row with a QStringList holding "a" is refused as "not a list" although
// its content would fit.
std::vector<FieldRow> fieldRows()
{
    const QString noMessage;
    // Bool fields are lenient: even the text "text" passes. What they refuse is shown by a map,
    // and a feature field answers an empty list with the same message.
    const QString wrongBool = QStringLiteral("Wrong type, expected type is: bool");
    // Reported by numbers that lack one of the two bounds, as well as by remoteselector. With both
    // bounds set, the same word "abc" yields "The value is not a number" instead.
    const QString wrongDouble = QStringLiteral("Wrong type, expected type is: double");
    const QString notList = QStringLiteral("The value is not a list");
    const QString noItem = QStringLiteral("Contains none-existing item");
    const QString empty = QStringLiteral("Empty field");
    // Both ends are inclusive: 1 and 5 pass, 0.5 and 5.5 do not. NaN has a message of its own,
    // since every ordered comparison with NaN is false and could not place it in or out of the
    // range.
    const char *range = R"({"type": "number", "min": 1, "max": 5})";
    // Uniqueness ignores case, so ["A", "a"] counts as a duplicate while ["A", "b"] does not. The
    // selectlist row shows the same even when both spellings are listed values.
    const char *stringList = R"({"type": "stringlist", "unique": true})";
    // Blank entries do not count as content: [" ", ""] is refused just like an empty list. An
    // addresslist with the same flag still accepts an empty list.
    const char *notEmptyList = R"({"type": "stringlist", "not_empty": true})";
    // The labels must be as many as the values, or building the validator throws. Listed values
    // may mix numbers and text, and the double 2.0 matches the listed 2.
    const char *select = R"({"type": "select", "values": [1, 2, "x"], "labels": ["one", "two", "ex"]})";
    // With the $SCHEMA$ prefix the choices are looked up in context.config; without it, as in the
    // "choices" row, in context.item. A lookup that finds nothing leaves no valid choice, so the
    // value is refused rather than let through.
    const char *schemaSelect = R"({"type": "select", "data_from": "$SCHEMA$.engine_selector_values"})";
    // Members may be absent, so [{}] passes, but a present member must be known and valid: n = 3
    // breaks the maximum of 2, and an extra "x" is refused too.
    const char *objectList = R"({"type": "objectlist", "fields": [{"type": "number", "id": "n", "min": 1, "max": 2}]})";
    return {
        { "bool_true", R"({"type": "bool"})", true, true, noMessage },
        { "bool_any_text", R"({"type": "bool"})", "text", true, noMessage },
        { "bool_map", R"({"type": "bool"})", QVariantMap(), false, wrongBool },
        { "feature_list", R"({"type": "feature", "fields": []})", QVariantList(), false, wrongBool },
        { "number_plain_text_digits", R"({"type": "number"})", "12", true, noMessage },
        { "number_plain_map", R"({"type": "number", "min": 1})", QVariantMap(), false, wrongDouble },
        { "number_plain_word", R"({"type": "number"})", "abc", false, wrongDouble },
        { "number_min_only_large", R"({"type": "number", "min": 1})", 1000.0, true, noMessage },
        { "range_upper_bound", range, 5.0, true, noMessage },
        { "range_lower_bound", range, 1.0, true, noMessage },
        { "range_digits_text", range, "3", true, noMessage },
        { "range_above", range, 5.5, false, refusedNumber(1, 5) },
        { "range_below", range, 0.5, false, refusedNumber(1, 5) },
        { "range_word", range, "abc", false, QStringLiteral("The value is not a number") },
        { "range_nan", range, std::numeric_limits<double>::quiet_NaN(), false, QStringLiteral("Cannot convert value") },
        { "range_nan_text", range, "nan", false, QStringLiteral("Cannot convert value") },
        { "range_text_bound_counts_as_zero", R"({"type": "number", "min": "low", "max": 5})", -1.0, false,
            refusedNumber(0, 5) },
        { "address_any", R"({"type": "address"})", "*", true, noMessage },
        { "address_ipv4", R"({"type": "address"})", "192.168.1.1", true, noMessage },
        { "address_ipv4_subnet", R"({"type": "address"})", "10.0.0.0/8", true, noMessage },
        { "address_ipv6", R"({"type": "address"})", "fe80::1", true, noMessage },
        { "address_ipv6_subnet", R"({"type": "address"})", "fe80::/64", true, noMessage },
        { "address_number", R"({"type": "address"})", 42.0, false, noMessage },
        { "address_host_name", R"({"type": "address"})", "example.com", false, noMessage },
        { "addresslist_empty_despite_not_empty", R"({"type": "addresslist", "not_empty": true})", QVariantList(), true,
            noMessage },
        { "addresslist_bad_element", R"({"type": "addresslist"})", listFromJson(R"(["10.0.0.1", "bad"])"), false,
            noMessage },
        { "addresslist_text", R"({"type": "addresslist"})", "10.0.0.1", false, notList },
        { "regex_code_point_escape", R"({"type": "regex"})", "^\\u00e9+$", true, noMessage },
        { "regex_unbalanced", R"({"type": "regex"})", "(abc", false, QStringLiteral("missing closing parenthesis") },
        { "regex_number", R"({"type": "regex"})", 5.0, false, noMessage },
        { "string_default_pattern", R"({"type": "string"})", "", true, noMessage },
        { "string_pattern_match", R"({"type": "string", "validator": "^[a-z]+$"})", "abc", true, noMessage },
        { "string_pattern_unanchored", R"({"type": "string", "validator": "[0-9]"})", "ab1c", true, noMessage },
        { "string_pattern_mismatch", R"({"type": "string", "validator": "^[a-z]+$"})", "ABC", false, noMessage },
        { "string_number", R"({"type": "string"})", 5.0, false, noMessage },
        { "stringlist_unique_case_insensitive", stringList, listFromJson(R"(["A", "a"])"), false, noMessage },
        { "stringlist_unique_distinct", stringList, listFromJson(R"(["A", "b"])"), true, noMessage },
        { "stringlist_not_empty_empty", notEmptyList, QVariantList(), false, empty },
        { "stringlist_not_empty_blanks", notEmptyList, listFromJson(R"([" ", ""])"), false, empty },
        { "stringlist_element_pattern", R"({"type": "stringlist", "validator": "^x"})", listFromJson(R"(["xa", "b"])"),
            false, noMessage },
        { "stringlist_string_list_variant", R"({"type": "stringlist"})", QStringList { "a" }, false, notList },
        { "select_listed_number", select, 2.0, true, noMessage },
        { "select_listed_text", select, "x", true, noMessage },
        { "select_unlisted", select, 3.0, false, noItem },
        { "select_schema_lookup", schemaSelect, "engine-a", true, noMessage },
        { "select_schema_lookup_unlisted", schemaSelect, "engine-c", false, noItem },
        { "select_item_lookup", R"({"type": "select", "data_from": "choices"})", 7.0, true, noMessage },
        { "select_missing_lookup", R"({"type": "select", "data_from": "$SCHEMA$.absent"})", "engine-a", false, noItem },
        { "selectlist_unique", R"({"type": "selectlist", "values": ["a", "A"], "unique": true})",
            listFromJson(R"(["a", "A"])"), false, noMessage },
        { "selectlist_unlisted", R"({"type": "selectlist", "values": ["a"]})", listFromJson(R"(["a", "c"])"), false,
            noItem },
        { "remoteselector_number", R"({"type": "remoteselector"})", 3.0, true, noMessage },
        { "remoteselector_word", R"({"type": "remoteselector"})", "x", false, wrongDouble },
        { "objectlist_valid", objectList, listFromJson(R"([{"n": 1}, {"n": 2}])"), true, noMessage },
        { "objectlist_optional_member", objectList, listFromJson(R"([{}])"), true, noMessage },
        { "objectlist_refused_member", objectList, listFromJson(R"([{"n": 3}])"), false, noMessage },
        { "objectlist_unknown_member", objectList, listFromJson(R"([{"n": 1, "x": 2}])"), false, noMessage },
        { "objectlist_element_not_map", objectList, listFromJson("[5]"), false,
            QStringLiteral("The value is not a map") },
    };
}

// gtest finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// FieldRow. It makes failures show the row's name instead of a dump of the struct.
void PrintTo(const FieldRow &row, std::ostream *out)
{
    *out << row.name;
}

class FieldValidatorTable : public ::testing::TestWithParam<FieldRow>
{
};

TEST_P(FieldValidatorTable, VerdictAndMessage)
{
    const FieldRow &row = GetParam();
    QVariantMap definition = mapFromJson(row.definition);
    // createValidator throws for a field without an id, so each definition gets the same one here,
    // which is also the key for the lookup below.
    definition.insert(QStringLiteral("id"), QStringLiteral("f"));
    const std::unique_ptr<OptionValidator> tree(SchemaFieldsValidator::createValidator({ definition }));
    ASSERT_TRUE(tree);
    // A missing key yields a null pointer, which the assertion below catches before it is used.
    // The tree is kept in scope for as long as the field is in use.
    FieldValidator *field = tree->fields().value(QStringLiteral("f"));
    ASSERT_NE(field, nullptr);

    ValidationContext context;
    context.value = row.value;
    // Supplies the list for the row whose data_from is "choices"; 7 is among its values. Other
    // rows simply carry it along.
    context.item = mapFromJson(R"({"choices": {"values": [7, 8]}})");
    context.config = mapFromJson(R"({"engine_selector_values": {"values": ["engine-a", "engine-b"]}})");
    EXPECT_EQ(field->validate(context), row.accepted);
    // Qt treats a null and an empty string as equal, so noMessage matches either.
    EXPECT_EQ(field->errorMessage, row.message);
}

INSTANTIATE_TEST_SUITE_P(Types, FieldValidatorTable, ::testing::ValuesIn(fieldRows()),
    [](const ::testing::TestParamInfo<FieldRow> &info) { return std::string(info.param.name); });

// A refusal without a message of its own must not repeat the message of an earlier value.
TEST(FieldValidator, RefusalWithoutMessageClearsEarlierMessage)
{
    // Made straight from the factory, so no id is needed. Combining both flags gives one validator
    // with two ways to refuse, one with a message and one without.
    const std::unique_ptr<FieldValidator> field(SchemaFieldsValidator::ValidatorFactory().create(
        mapFromJson(R"({"type": "stringlist", "unique": true, "not_empty": true})")));
    ValidationContext context;
    context.value = QVariantList();
    EXPECT_FALSE(field->validate(context));
    EXPECT_EQ(field->errorMessage, QStringLiteral("Empty field"));
    // The list is not empty but repeats a letter in another case, so the second refusal comes from
    // the uniqueness rule, which sets no text. A leftover "Empty field" would show here.
    context.value = listFromJson(R"(["A", "a"])");
    EXPECT_FALSE(field->validate(context));
    EXPECT_EQ(field->errorMessage, QString());
}

// Type names are matched exactly, including case, so "Bool" finds nothing. Types with nested
// fields such as "objectlist" and "group" are unknown to the factory as well, although
// createValidator accepts them in a tree.
TEST(FieldValidator, FactoryMakesNothingForUnknownTypes)
{
    SchemaFieldsValidator::ValidatorFactory factory;
    for (const char *type : { "objectlist", "group", "Bool", "", "workflowjson", "GENERATED", "tabs" })
        EXPECT_EQ(factory.create({ { QStringLiteral("type"), QString::fromLatin1(type) } }), nullptr) << type;
}

class ValidatorTree : public ::testing::Test
{
protected:
    // Runs before each test body, so that whatever is logged while a tree is being built is
    // already captured.
    void SetUp() override { output = RecordingOutput::install(Log::Dump); }
    // The logger is a process-wide instance; without this, an output from one test would still be
    // attached during the next.
    void TearDown() override { Log::Logger::instance()->removeAllOutputs(); }

    // Every record logged so far, once a marker record has come through.
    QList<Log::log_info_ptr> records()
    {
        Log::Logger::instance()->log(Log::Error, MarkerId, QStringLiteral("test"), QStringLiteral("marker"));
        // Each round waits for one record more than are present, because the next arrival may not
        // be the marker. The number of rounds is bounded, so a lost marker ends in a failed
        // expectation instead of a hang.
        for (int tries = 0; tries < 100 && !output->contains(MarkerId); ++tries)
            output->waitForCount(output->count() + 1, 100);
        EXPECT_TRUE(output->contains(MarkerId));
        return output->records();
    }

    // Must differ from the message ids the tests search for: 1724, 1726 and 1728.
    static constexpr quint64 MarkerId = 999999;
    RecordingOutput *output = nullptr;
};

// The comparisons depend on order, so expected lists have to be written in sorted key order, not
// in the order of the definitions.
QStringList keysOf(const OptionValidator &validator)
{
    return validator.fields().keys();
}

TEST_F(ValidatorTree, SingleNumberField)
{
    const std::unique_ptr<OptionValidator> tree(
        SchemaFieldsValidator::createValidator(listFromJson(R"([{"type": "number", "id": "n", "min": 1, "max": 5}])")));
    EXPECT_EQ(keysOf(*tree), QStringList { "n" });
}

// Group, row, repeater and advanced_setting only add their id to the prefix of what they hold. A
// feature does that and is a field itself, hence both "f" and "f.r.x", while statictext leaves no
// entry.
TEST_F(ValidatorTree, ContainersFlattenUnderDottedIds)
{
    const std::unique_ptr<OptionValidator> tree(SchemaFieldsValidator::createValidator(listFromJson(R"([
        {"type": "group", "id": "g", "fields": [{"type": "bool", "id": "a"}, {"type": "string", "id": "b"}]},
        {"type": "feature", "id": "f", "fields": [{"type": "row", "id": "r", "fields": [{"type": "bool", "id": "x"}]}]},
        {"type": "repeater", "id": "rp", "fields": [{"type": "advanced_setting", "id": "adv",
            "fields": [{"type": "number", "id": "y"}]}]},
        {"type": "statictext", "id": "note"}
    ])")));
    EXPECT_EQ(keysOf(*tree), QStringList({ "f", "f.r.x", "g.a", "g.b", "rp.adv.y" }));
}

TEST_F(ValidatorTree, ObjectListKeepsItsFieldsInAChildValidator)
{
    const std::unique_ptr<OptionValidator> tree(SchemaFieldsValidator::createValidator(listFromJson(R"([
        {"type": "objectlist", "id": "o", "fields": [{"type": "group", "id": "g", "fields": [{"type": "bool", "id": "x"}]}]}
    ])")));
    EXPECT_EQ(keysOf(*tree), QStringList { "o" });
    ValidationContext context;
    // The child holds "g.x", not "o.g.x".
    context.value = listFromJson(R"([{"g.x": true}])");
    EXPECT_TRUE(tree->fields().value("o")->validate(context));
    context.value = listFromJson(R"([{"o.g.x": true}])");
    EXPECT_FALSE(tree->fields().value("o")->validate(context));
}

// Fields are taken level by level: "g", the top-level string "g.a" and "top" first, then the
// number "a" inside the group, whose full id is again "g.a". The later one wins, so the order
// decides which validator survives a clash of ids.
TEST_F(ValidatorTree, BreadthFirstOrderLetsDeeperFieldsReplaceEarlierOnes)
{
    const std::unique_ptr<OptionValidator> tree(SchemaFieldsValidator::createValidator(listFromJson(R"([
        {"type": "group", "id": "g", "fields": [{"type": "number", "id": "a"}]},
        {"type": "string", "id": "g.a"},
        {"type": "bool", "id": "top"}
    ])")));

    QStringList processed;
    for (const Log::log_info_ptr &record : records()) {
        // The capture also holds the marker and possibly other records, so only those announcing a
        // processed field are kept; realId carries the dotted id.
        if (record->msgid == 1728)
            processed << RecordingOutput::field(*record, QStringLiteral("realId"));
    }
    EXPECT_EQ(processed, QStringList({ "g", "g.a", "top", "g.a" }));

    // The group's number field came last and replaced the top-level string field.
    ValidationContext context;
    // This text tells the two candidates apart: a string field without a pattern would accept it,
    // a number field refuses it.
    context.value = QStringLiteral("text");
    FieldValidator *field = tree->fields().value("g.a");
    EXPECT_FALSE(field->validate(context));
    EXPECT_EQ(field->errorMessage, QStringLiteral("Wrong type, expected type is: double"));
}

TEST_F(ValidatorTree, EmptyFieldListGivesNoValidator)
{
    EXPECT_EQ(SchemaFieldsValidator::createValidator({}), nullptr);
    // Gathered over all records, since the expected one may sit anywhere before the marker.
    bool logged = false;
    for (const Log::log_info_ptr &record : records())
        logged = logged
            || (record->msgid == 1726 && record->message == QLatin1String("No field given to create validator"));
    EXPECT_TRUE(logged);
}

TEST_F(ValidatorTree, OverwritingAMakerIsLoggedAndTakesEffect)
{
    SchemaFieldsValidator::ValidatorFactory factory;
    // "bool" already has a maker, so this call replaces it. The maker returns a newly allocated
    // validator, which the unique_ptr below takes over from create.
    factory.addValidator(QStringLiteral("bool"), [](const QVariantMap &) {
        return new SchemaFieldsValidator::LambdaFieldValidator([](const QVariant &, QString &message) {
            message = QStringLiteral("never");
            return false;
        });
    });
    const std::unique_ptr<FieldValidator> field(factory.create({ { QStringLiteral("type"), QStringLiteral("bool") } }));
    ValidationContext context;
    // The built-in bool validator accepts true, so a refusal proves that the replacement is in
    // use.
    context.value = true;
    EXPECT_FALSE(field->validate(context));
    EXPECT_EQ(field->errorMessage, QStringLiteral("never"));

    Log::log_info_ptr overwrite;
    for (const Log::log_info_ptr &record : records()) {
        if (record->msgid == 1724)
            overwrite = record;
    }
    // Stops the test if no such record came, because the lines below dereference it.
    ASSERT_TRUE(overwrite);
    EXPECT_EQ(overwrite->level, Log::Debug);
    EXPECT_EQ(overwrite->message, QStringLiteral("Overwriting type validator"));
    EXPECT_EQ(RecordingOutput::field(*overwrite, QStringLiteral("type")), QStringLiteral("bool"));
}

// Each row pairs a broken field list with the exact exception text. The last row hides the fault
// two containers deep behind a valid field, which shows that nested definitions are checked while
// the tree is built and not only when a value arrives.
TEST(ValidatorTreeErrors, MalformedDefinitionsThrow)
{
    struct Row
    {
        const char *fields;
        const char *message;
    };
    const Row rows[] = {
        { R"([{"id": "a"}])", "Missing key in object; key='type'" },
        { R"([{"type": "bool"}])", "Missing key in object; key='id'" },
        { R"([{"type": 3, "id": "a"}])", "'type' is not a string" },
        { R"([{"type": "bool", "id": 7}])", "'id' is not a string" },
        { R"([{"type": "select", "id": "s", "values": [1, 2, 3], "labels": ["a", "b"]}])",
            "Select field's labels and values lists must have the same item count" },
        { R"([{"type": "selectlist", "id": "s", "labels": ["a"]}])", "Missing key in object; key='values'" },
        { R"([{"type": "select", "id": "s", "values": [1], "labels": "a"}])", "'labels' is not a list" },
        { R"([{"type": "group", "id": "g"}])", "Missing key in object; key='fields'" },
        { R"([{"type": "objectlist", "id": "o", "fields": {}}])", "'fields' is not a list" },
        { R"([{"type": "bool", "id": "ok"}, {"type": "row", "id": "r", "fields": [{"type": "advanced_setting",
              "id": "adv", "fields": [{"type": "bool"}]}]}])",
            "Missing key in object; key='id'" },
    };
    for (const Row &row : rows) {
        // Adds the definition to any failure message, since all rows run inside one test.
        SCOPED_TRACE(row.fields);
        try {
            // The caller owns the result. Deleting it matters only when nothing is thrown, and
            // then the next line reports the failure; a null result would be harmless to delete.
            delete SchemaFieldsValidator::createValidator(listFromJson(row.fields));
            ADD_FAILURE() << "no exception";
        } catch (const vek::Exception &e) {
            EXPECT_EQ(e.message(), QString::fromLatin1(row.message));
            EXPECT_EQ(e.code(), 0);
        }
    }
    // Without labels the counts are not compared.
    delete SchemaFieldsValidator::createValidator(listFromJson(R"([{"type": "select", "id": "s", "values": [1, 2]}])"));
}

} // namespace
