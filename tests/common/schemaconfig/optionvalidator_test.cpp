/*
 * Runs one table of cases through validators built from small JSON field schemas and checks the
 * whole outcome of a validation. For each row the test builds a validator from the row's fields,
 * points a context at three local outputs and calls validate with the row's mode. It then compares
 * the verdict, the error text, the list of invalid keys and the list of detailed errors. The rows
 * vary the mode, missing and extra keys, nested object lists and a context without an error text.
 */
#include "common/base/commonfunctions.h"
#include "common/schemaconfig/optionvalidator.h"
#include "schematestutil.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using vek::schemaconfig::OptionValidator;
using vek::schemaconfig::SchemaFieldsValidator;
using vek::test::listFromJson;
using vek::test::mapFromJson;

const char *const ThreeNumbers = R"([{"type": "number", "id": "a", "min": 0, "max": 1},
                                      {"type": "number", "id": "b", "min": 0, "max": 1},
                                      {"type": "number", "id": "c", "min": 0, "max": 1}])";
const char *const OneNumber = R"([{"type": "number", "id": "a", "min": 0, "max": 1}])";
const char *const ObjectList
    = R"([{"type": "objectlist", "id": "o", "fields": [{"type": "number", "id": "x", "min": 0, "max": 1}]}])";
const char *const OptionValues = R"([{"type": "number", "id": "option_values", "min": 0, "max": 1}])";

struct Row
{
    const char *name;
    const char *fields;
    // With 1 a missing key is refused, with 2 an extra key is let through; with 0 missing keys
    // pass and extra ones are refused.
    int mode;
    const char *values;
    bool withError; // whether the context carries an error text
    bool accepted;
    // Expected text of the context's error. It is empty for accepted rows and for the row without
    // an error pointer, where the local string is never handed over.
    const char *error;
    const char *invalid; // JSON array
    const char *errors; // JSON array, as the item validation would print it
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name for a failing
// parameter instead of its raw bytes.
void PrintTo(const Row &row, std::ostream *out)
{
    *out << row.name;
}

const char *const OutOfRange = "The value out of range. Accepted values: min = 0, max = 1";

// In the nested case {"o": [{"x": 0}, {"x": 5}]} the second element fails, so "x" enters the
// invalid list before its container "o", while the error text names them outside in, as "o, x".
const Row Rows[] = {
    { "missing_one_key", ThreeNumbers, 1, R"({"a": 0, "b": 0})", true, false, "Missing key: c", "[]", "[]" },
    { "missing_two_keys", ThreeNumbers, 1, R"({"a": 0})", true, false, "Missing keys: b, c", "[]", "[]" },
    { "missing_checked_before_extra", ThreeNumbers, 1, R"({"a": 0, "b": 0, "x": 0})", true, false, "Missing key: c",
        "[]", "[]" },
    { "missing_allowed_without_bit_1", ThreeNumbers, 0, R"({"a": 0})", true, true, "", "[]", "[]" },
    { "not_allowed_one_key", OneNumber, 0, R"({"a": 0, "x": 1})", true, false, "Not allowed key: x", "[]", "[]" },
    { "not_allowed_two_keys", OneNumber, 0, R"({"a": 0, "y": 1, "x": 1})", true, false, "Not allowed keys: x, y", "[]",
        "[]" },
    { "extra_allowed_passes_over", OneNumber, 2, R"({"a": 0, "x": 1})", true, true, "", "[]", "[]" },
    { "extra_allowed_verdict_of_known", OneNumber, 2, R"({"a": 5, "x": 1})", true, false, "a", R"(["a"])",
        R"([{"error": "The value out of range. Accepted values: min = 0, max = 1", "key": "a", "value": 5}])" },
    { "every_field_validated_last_named", ThreeNumbers, 0, R"({"a": 5, "b": 7, "c": 0})", true, false, "b",
        R"(["a", "b"])",
        R"([{"error": "The value out of range. Accepted values: min = 0, max = 1", "key": "a", "value": 5},
          {"error": "The value out of range. Accepted values: min = 0, max = 1", "key": "b", "value": 7}])" },
    { "object_list_element_adds_nested_text", ObjectList, 0, R"({"o": [{"x": 0}, {"x": 5}]})", true, false, "o, x",
        R"(["x", "o"])",
        R"([{"error": "The value out of range. Accepted values: min = 0, max = 1", "key": "x", "value": 5},
          {"error": "", "key": "o", "value": [{"x": 0}, {"x": 5}]}])" },
    { "object_list_element_not_allowed_key", ObjectList, 0, R"({"o": [{"y": 0}]})", true, false,
        "o, Not allowed key: y", R"(["o"])", R"([{"error": "", "key": "o", "value": [{"y": 0}]}])" },
    { "option_values_left_to_its_option_check", OptionValues, 0, R"({"option_values": 5})", true, false,
        "option_values", "[]", "[]" },
    { "no_error_text_no_lists", OneNumber, 0, R"({"a": 5})", false, false, "", "[]", "[]" },
};

class OptionValidatorTable : public ::testing::TestWithParam<Row>
{
};

TEST_P(OptionValidatorTable, ModesAndOutputs)
{
    const Row &row = GetParam();
    const std::unique_ptr<OptionValidator> validator(SchemaFieldsValidator::createValidator(listFromJson(row.fields)));
    QString error;
    QVariantList invalid;
    QVariantList errors;
    // The context holds bare pointers to the locals above, so they have to stay alive until
    // validate has returned.
    SchemaFieldsValidator::ValidationContext context;
    context.value = mapFromJson(row.values);
    context.item = context.value.toMap();
    // A null pointer here is the case in which a refused value leaves both lists empty.
    context.error = row.withError ? &error : nullptr;
    context.invalid = &invalid;
    context.errors = &errors;

    EXPECT_EQ(validator->validate(context, row.mode), row.accepted);
    EXPECT_EQ(error, QString::fromUtf8(row.error));
    EXPECT_EQ(invalid, listFromJson(row.invalid));
    EXPECT_EQ(vek::variantListToJson(errors), vek::variantListToJson(listFromJson(row.errors)));
}

// The row names become test names, so they must be unique and consist of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Modes, OptionValidatorTable, ::testing::ValuesIn(Rows),
    [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

} // namespace
