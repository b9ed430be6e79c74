/*
 * Checks which workflow option definitions checkWorkflowOptionsDefinition accepts and which
 * message it throws for the others. Each entry of Rows becomes a test of its own: verdict parses
 * the JSON text, calls the check and turns a thrown exception into its message, and the test
 * compares that with the expected one. A separate test covers the sets of option types and which
 * of them can hold nested fields.
 */
#include "common/base/exception.h"
#include "common/rest/workflowoptions/workflowoptionsdefinition.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

using vek::rest::checkWorkflowOptionsDefinition;

// One definition and its expected outcome.
struct Row
{
    // Becomes part of the test's name, so it must be unique in the table and consist of letters,
    // digits and underscores.
    const char *name;
    // Must be well-formed JSON with an object at the top; verdict reports a text that does not
    // parse.
    const char *definition;
    // Compared in full, including the quotes around names.
    const char *message; // empty: accepted
};

// Stands in the namespace of Row so that GoogleTest finds it by argument-dependent lookup. Without
// it a failure would print the bytes of the struct, which are just pointers.
void PrintTo(const Row &row, std::ostream *out)
{
    *out << row.name;
}

// Returns the message of the thrown exception, or an empty text when the definition is accepted.
QString verdict(const char *text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(text), &error);
    // Guards against a slip in the table. Text that fails to parse yields an empty object, and an
    // object without "wf_options" is accepted, so a broken row expecting "" would otherwise pass
    // unnoticed.
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
    try {
        checkWorkflowOptionsDefinition(document.object());
    } catch (const vek::Exception &e) {
        // A refused definition is expected to carry code 0, whatever its message. An exception of
        // another kind is not caught here and fails the test.
        EXPECT_EQ(e.code(), 0);
        return e.message();
    }
    // A null QString becomes an empty std::string, which equals the "" of an accepted row.
    return QString();
}

// Empty because the base class already supplies GetParam.
class WorkflowOptionsDefinition : public ::testing::TestWithParam<Row>
{
};

TEST_P(WorkflowOptionsDefinition, AcceptsOrNamesTheFirstFault)
{
    // With a std::string on the left the comparison goes by content, not by the address of the
    // expected text.
    EXPECT_EQ(verdict(GetParam().definition).toStdString(), GetParam().message);
}

// The check stops at the first fault and goes level by level. In the last row the group "deep"
// holds the type "deeper", but its sibling "shallow" is one level higher and is reported first.
// Likewise a wrong top-level type comes before an unknown nested one. A select needs values unless
// a repeater stands anywhere above it, as in r, w, s. "validator" is examined for string and
// stringlist but not for number, and the fields of a statictext are not looked at. A repeater may
// lack a display name.
const Row Rows[] = {
    { "no_wf_options", R"({"blocks": {}})", "" },
    { "empty_wf_options", R"({"wf_options": []})", "" },
    { "wf_options_not_a_list", R"({"wf_options": {}})", "'wf_options' is not an list" },
    { "every_type_accepted",
        R"({"wf_options": [{"type": "group", "id": "g", "display_name": "G", "fields": [
            {"type": "feature", "id": "f", "display_name": "F", "fields": []},
            {"type": "objectlist", "id": "o", "display_name": "O", "fields": []},
            {"type": "select", "id": "s", "display_name": "S", "values": [1]},
            {"type": "selectlist", "id": "sl", "display_name": "SL"},
            {"type": "string", "id": "st", "display_name": "ST", "validator": "^a+$"},
            {"type": "stringlist", "id": "stl", "display_name": "STL"},
            {"type": "bool", "id": "b", "display_name": "B"},
            {"type": "number", "id": "n", "display_name": "N"},
            {"type": "regex", "id": "r", "display_name": "R"},
            {"type": "repeater", "id": "rp", "fields": []},
            {"type": "statictext", "id": "t", "display_name": "T"},
            {"type": "row", "id": "rw", "display_name": "RW", "fields": []},
            {"type": "advanced_setting", "id": "a", "display_name": "A", "fields": []}]}]})",
        "" },
    { "top_level_row", R"({"wf_options": [{"type": "row", "id": "r", "display_name": "R", "fields": []}]})",
        "Top level workflow options must be 'group', type given is 'row'" },
    { "top_level_checked_before_nested",
        R"({"wf_options": [{"type": "group", "id": "g", "display_name": "G", "fields": [{"type": "nope"}]},
                           {"type": "bool", "id": "b", "display_name": "B"}]})",
        "Top level workflow options must be 'group', type given is 'bool'" },
    { "top_level_without_type", R"({"wf_options": [{"id": "g"}]})", "Missing key in object; key='type'" },
    { "unknown_nested_type",
        R"({"wf_options": [{"type": "group", "id": "g", "display_name": "G", "fields": [
            {"type": "Bool", "id": "b", "display_name": "B"}]}]})",
        "Invalid workflow option type 'Bool'" },
    { "empty_id", R"({"wf_options": [{"type": "group", "id": "", "display_name": "G", "fields": []}]})",
        "Empty workflow option id" },
    { "id_not_a_string", R"({"wf_options": [{"type": "group", "id": 7, "display_name": "G", "fields": []}]})",
        "'id' is not a string" },
    { "missing_display_name", R"({"wf_options": [{"type": "group", "id": "g", "fields": []}]})",
        "Missing key in object; key='display_name'" },
    { "display_name_not_a_string", R"({"wf_options": [{"type": "group", "id": "g", "display_name": 1, "fields": []}]})",
        "'display_name' is not a string" },
    { "group_without_fields", R"({"wf_options": [{"type": "group", "id": "g", "display_name": "G"}]})",
        "Missing key in object; key='fields'" },
    { "select_empty_values_outside_repeater",
        R"({"wf_options": [{"type": "group", "id": "g", "display_name": "G", "fields": [
            {"type": "select", "id": "s", "display_name": "S", "values": []}]}]})",
        "Empty values provided for select workflow option" },
    { "select_without_values_outside_repeater",
        R"({"wf_options": [{"type": "group", "id": "g", "display_name": "G", "fields": [
            {"type": "select", "id": "s", "display_name": "S"}]}]})",
        "Missing key in object; key='values'" },
    { "select_empty_values_deep_inside_repeater",
        R"({"wf_options": [{"type": "group", "id": "g", "display_name": "G", "fields": [
            {"type": "repeater", "id": "r", "values": "%DS_CONFIG%", "fields": [
                {"type": "row", "id": "w", "display_name": "W", "fields": [
                    {"type": "select", "id": "s", "display_name": "S", "values": []}]}]}]}]})",
        "" },
    { "bad_validator_on_string",
        R"({"wf_options": [{"type": "group", "id": "g", "display_name": "G", "fields": [
            {"type": "string", "id": "s", "display_name": "S", "validator": "[a-"}]}]})",
        "Invalid regexp provided for workflow option, regexp: '[a-'" },
    { "bad_validator_on_stringlist",
        R"({"wf_options": [{"type": "group", "id": "g", "display_name": "G", "fields": [
            {"type": "stringlist", "id": "s", "display_name": "S", "validator": "(x"}]}]})",
        "Invalid regexp provided for workflow option, regexp: '(x'" },
    { "bad_validator_on_number_ignored",
        R"({"wf_options": [{"type": "group", "id": "g", "display_name": "G", "fields": [
            {"type": "number", "id": "n", "display_name": "N", "validator": "[a-"}]}]})",
        "" },
    { "statictext_fields_not_examined",
        R"({"wf_options": [{"type": "group", "id": "g", "display_name": "G", "fields": [
            {"type": "statictext", "id": "t", "display_name": "T", "fields": [{"type": "nope"}]}]}]})",
        "" },
    { "breadth_first_order",
        R"({"wf_options": [{"type": "group", "id": "g", "display_name": "G", "fields": [
            {"type": "group", "id": "deep", "display_name": "D", "fields": [{"type": "deeper"}]},
            {"type": "shallow", "id": "s", "display_name": "S"}]}]})",
        "Invalid workflow option type 'shallow'" },
};

// Names each test after its row instead of its index, so adding a row does not rename the others.
INSTANTIATE_TEST_SUITE_P(Rows, WorkflowOptionsDefinition, ::testing::ValuesIn(Rows),
    [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

// Pins down the set of types, so adding a type means changing this test as well.
TEST(WorkflowOptionTypes, ContainerTypesAreTheSixThatNestFields)
{
    // Agrees with the row every_type_accepted: a group with 13 different types nested in it makes
    // 14.
    EXPECT_EQ(vek::rest::workflowOptionTypes().size(), 14);
    for (const char *type : { "group", "feature", "objectlist", "repeater", "row", "advanced_setting" })
        EXPECT_TRUE(vek::rest::isContainerOptionType(QString::fromLatin1(type))) << type;
    // Samples types without nested fields, an empty name and a wrong case. "Group" fails because
    // the lookup minds the case.
    for (const char *type : { "select", "statictext", "string", "", "Group" })
        EXPECT_FALSE(vek::rest::isContainerOptionType(QString::fromLatin1(type))) << type;
    // Given a set, contains asks whether all of its members are present, so a container type that
    // is not also a known option type would fail here.
    EXPECT_TRUE(vek::rest::workflowOptionTypes().contains(vek::rest::workflowOptionContainerTypes()));
}

} // namespace
