/*
 * Tests the shared validation rules one by one, their combination with &, and a validator built
 * from them. A rule takes a value and a text to write to, and returns whether the value passes.
 * The validator runs its rules over a body, returns a code (empty when the body is accepted) and
 * logs the key that failed. The fixture records log output, so a test can check both the returned
 * code and the logged fields.
 */
#include "common/log/log.h"
#include "common/rest/entityvalidator.h"
#include "fakes/recordingoutput.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <ostream>

// GoogleTest finds this through the namespace of QString, the global one, so it must stay outside
// the unnamed namespace below; otherwise failures would not show the text in readable form. It is
// inline so that several test sources can hold the same definition.
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

using vek::rest::EntityValidator;
using vek::test::RecordingOutput;
using Rule = EntityValidator::Rule;

// One call of one rule, with the verdict and the text it should leave behind.
struct RuleRow
{
    const char *name;
    // A reference, so the rule named in a row must outlive the table.
    const Rule &rule;
    QVariant value;
    bool passes;
    // Empty after a pass, but also after a failure of nonZeroUnsigned, nonEmptyObject or isObject,
    // which reject without a text.
    QString text; // what the rule wrote
};

TEST(EntityValidatorRules, SharedRules)
{
    // 16 + 16 + 4 = 36 digits, the one length besides empty that apiKey accepts here; the rows cut
    // it to 35 and extend it to 37 to test both sides.
    const QString hex36 = QStringLiteral("0123456789abcdef0123456789abcdef0123");
    // Several rows sit right at a limit. unsignedInteger accepts 4294967295 (2^32-1) and refuses
    // 4294967296, as text and as number. isBoolean takes real booleans and the words in any case,
    // but not 1. roleIdList wants its ids as texts, so the numbers 1 and 2 are refused. "Abcdefg"
    // lacks a digit too, yet only the length is reported, so passwordPolicy checks length first.
    // The qlonglong casts pick one QVariant type for numbers that do not fit an int.
    const RuleRow rows[] = {
        { "nonEmptyString text", EntityValidator::nonEmptyString, "a", true, "" },
        { "nonEmptyString empty", EntityValidator::nonEmptyString, "", false, "EMPTY" },
        { "nonEmptyString number", EntityValidator::nonEmptyString, 5, false, "INVALID" },
        { "isString list", EntityValidator::isString, QStringList { "a" }, false, "INVALID" },
        { "nonZeroUnsigned text 12", EntityValidator::nonZeroUnsigned, "12", true, "" },
        { "nonZeroUnsigned number 12", EntityValidator::nonZeroUnsigned, 12, true, "" },
        { "nonZeroUnsigned 0", EntityValidator::nonZeroUnsigned, "0", false, "" },
        { "nonZeroUnsigned -1", EntityValidator::nonZeroUnsigned, "-1", false, "" },
        { "nonZeroUnsigned abc", EntityValidator::nonZeroUnsigned, "abc", false, "" },
        { "stringList QStringList", EntityValidator::stringList, QStringList { "a" }, true, "" },
        { "stringList of texts", EntityValidator::stringList, QVariantList { "a", "b" }, true, "" },
        { "stringList with number", EntityValidator::stringList, QVariantList { "a", 1 }, false, "INVALID" },
        { "stringList text", EntityValidator::stringList, "a", false, "INVALID" },
        { "nonEmptyObject {}", EntityValidator::nonEmptyObject, QVariantMap(), false, "" },
        { "nonEmptyObject", EntityValidator::nonEmptyObject, QVariantMap { { "a", 1 } }, true, "" },
        { "isObject text", EntityValidator::isObject, "x", false, "" },
        { "isBoolean true", EntityValidator::isBoolean, true, true, "" },
        { "isBoolean TrUe", EntityValidator::isBoolean, "TrUe", true, "" },
        { "isBoolean false", EntityValidator::isBoolean, "false", true, "" },
        { "isBoolean 1", EntityValidator::isBoolean, 1, false, "INVALID FORMAT" },
        { "isBoolean yes", EntityValidator::isBoolean, "yes", false, "INVALID FORMAT" },
        { "email", EntityValidator::email, "a.b@x", true, "" },
        { "email blank", EntityValidator::email, "a b@x", false, "INVALID FORMAT" },
        { "email two ats", EntityValidator::email, "a@b@x", false, "INVALID FORMAT" },
        { "apiKey empty", EntityValidator::apiKey, "", true, "" },
        { "apiKey 36", EntityValidator::apiKey, hex36, true, "" },
        { "apiKey 36 upper", EntityValidator::apiKey, hex36.toUpper(), true, "" },
        { "apiKey 35", EntityValidator::apiKey, hex36.left(35), false, "INVALID FORMAT" },
        { "apiKey 37", EntityValidator::apiKey, hex36 + "a", false, "INVALID FORMAT" },
        { "unsignedInteger", EntityValidator::unsignedInteger, "7", true, "" },
        { "unsignedInteger beyond 32 bits", EntityValidator::unsignedInteger, "4294967296", false, "INVALID FORMAT" },
        { "unsignedInteger -7", EntityValidator::unsignedInteger, "-7", false, "INVALID FORMAT" },
        { "unsignedInteger number 2^32-1", EntityValidator::unsignedInteger, qlonglong(4294967295), true, "" },
        { "unsignedInteger number 2^32", EntityValidator::unsignedInteger, qlonglong(4294967296), false,
            "INVALID FORMAT" },
        { "unsignedInteger number -7", EntityValidator::unsignedInteger, qlonglong(-7), false, "INVALID FORMAT" },
        { "integer -7", EntityValidator::integer, "-7", true, "" },
        { "integer x", EntityValidator::integer, "x", false, "INVALID FORMAT" },
        { "url", EntityValidator::url, "https://host/path", true, "" },
        { "url broken", EntityValidator::url, "http://ho st/", false, "INVALID FORMAT" },
        { "ipAddress v4", EntityValidator::ipAddress, "10.1.2.3", true, "" },
        { "ipAddress v6", EntityValidator::ipAddress, "::1", true, "" },
        { "ipAddress name", EntityValidator::ipAddress, "host", false, "INVALID FORMAT" },
        { "noForbiddenCharacters", EntityValidator::noForbiddenCharacters, "name-1_x y", true, "" },
        { "noForbiddenCharacters @", EntityValidator::noForbiddenCharacters, "a@b", false, "INVALID" },
        { "noForbiddenCharacters backslash", EntityValidator::noForbiddenCharacters, "a\\b", false, "INVALID" },
        { "nonEmptyList", EntityValidator::nonEmptyList, QVariantList { 1 }, true, "" },
        { "nonEmptyList empty", EntityValidator::nonEmptyList, QStringList(), false, "EMPTY" },
        { "nonEmptyList map", EntityValidator::nonEmptyList, QVariantMap(), false, "INVALID" },
        { "passwordPolicy", EntityValidator::passwordPolicy, "Abcdefg1", true, "" },
        { "passwordPolicy short", EntityValidator::passwordPolicy, "Abcdefg", false,
            "Password must have at least 8 characters." },
        { "passwordPolicy no digit", EntityValidator::passwordPolicy, "Abcdefgh", false,
            "Password must contain at least one arabic number." },
        { "passwordPolicy no upper", EntityValidator::passwordPolicy, "abcdefg1", false,
            "Password must contain at least one uppercase character." },
        { "passwordPolicy no lower", EntityValidator::passwordPolicy, "ABCDEFG1", false,
            "Password must contain at least one lowercase character." },
        { "passwordPolicy number", EntityValidator::passwordPolicy, 12345678, false, "INVALID" },
        { "roleIdList", EntityValidator::roleIdList, QVariantList { "1", "2" }, true, "" },
        { "roleIdList numbers", EntityValidator::roleIdList, QVariantList { 1, 2 }, false,
            "Please use a String Array to create/update the user's role" },
        { "roleIdList empty", EntityValidator::roleIdList, QVariantList(), false,
            "Please grant at least one role to this user." },
        { "roleIdList x", EntityValidator::roleIdList, QVariantList { "1", "x" }, false, "'x' is invalid integer." },
        { "roleIdList too large", EntityValidator::roleIdList, QVariantList { "4294967296" }, false,
            "'4294967296' is invalid integer." },
    };
    for (const RuleRow &row : rows) {
        SCOPED_TRACE(row.name);
        // New for each row, so an empty text afterwards proves that the rule wrote nothing.
        QString text;
        EXPECT_EQ(row.rule(row.value, text), row.passes);
        EXPECT_EQ(text, row.text);
    }
}

// The rules are joined from left to right and a later one may rely on the earlier ones:
// nonEmptyString is not asked about the number 5, since isString has already refused it.
TEST(EntityValidatorRules, CombinedRulesStopAtTheFirstFailure)
{
    int third = 0;
    // Passes on each call here and counts the calls, which shows whether the chain got this far.
    const Rule counting = [&third](const QVariant &, QString &) { return ++third > 0; };
    const Rule combined = EntityValidator::isString & EntityValidator::nonEmptyString & counting;
    QString text;
    EXPECT_FALSE(combined(5, text));
    EXPECT_EQ(text, QStringLiteral("INVALID"));
    // Cleared between calls so that each check sees only what the latest call wrote.
    text.clear();
    EXPECT_FALSE(combined("", text));
    EXPECT_EQ(text, QStringLiteral("EMPTY"));
    // Neither failing value reached the third rule.
    EXPECT_EQ(third, 0);
    text.clear();
    EXPECT_TRUE(combined("x", text));
    EXPECT_EQ(third, 1);
}

TEST(EntityValidatorRules, ValidationCodes)
{
    // List comparison includes the order, so moving or adding a code fails here. Free-text
    // messages, such as those of passwordPolicy, are not among the codes.
    EXPECT_EQ(vek::rest::validationCodes(),
        (QStringList { "MISSING", "EMPTY", "UNIQUE", "NOTEXISTS", "INTERNAL", "INVALID", "INVALID FORMAT", "SIZE" }));
}

// A small validator covering the cases below: required and optional keys, a rule that fails
// without a text, and one that writes a code of its own. The name "Test" comes back as the type
// field of the log records.
class TestValidator : public EntityValidator
{
public:
    TestValidator()
        : EntityValidator("Test")
    {
        // Rules run in the order they are added, not by key name: with an empty name and a bad
        // count, the name is reported although "count" sorts first. The second argument marks a
        // key that a new entity must have.
        addRule("name", true, nonEmptyString);
        addRule("count", false, unsignedInteger);
        addRule("options", true, nonEmptyObject); // fails silently
        // Fails with the same code that an absent key gives. validateNew reports it, while
        // validateModification accepts the body, as it does for a key that is really absent.
        addRule("mark", false, [](const QVariant &, QString &error) {
            error = "MISSING";
            return false;
        });
    }
};

// Each test gets its own validator and recorder, as GoogleTest builds a new fixture object per
// test.
class EntityValidatorTest : public ::testing::Test
{
protected:
    void SetUp() override { recorder = RecordingOutput::install(Log::Dump); }
    // Detaches the recorder so that it does not take part in the next test's logging.
    void TearDown() override { Log::Logger::instance()->removeAllOutputs(); }

    // Gives one text per record with this message id, its fields joined in order, for example
    // "type=Test|key=name".
    QStringList logged(quint64 msgid)
    {
        // Must come before the records are read. A false result marks the test as failed but does
        // not stop the helper.
        EXPECT_TRUE(recorder->settle());
        QStringList texts;
        for (const auto &record : recorder->recordsWithId(msgid)) {
            QStringList fields;
            for (const auto &field : record->params)
                fields.append(field.first + "=" + field.second);
            texts.append(fields.join('|'));
        }
        return texts;
    }

    RecordingOutput *recorder = nullptr;
    TestValidator validator;
};

// Runs each body through both entry points. An empty body is MISSING "name" when new but
// acceptable as a modification, where absent keys are left alone. An empty options map gives EMPTY
// although its rule writes nothing, so a silent failure still yields a code. The body with count
// "-1" lacks options as well, but count is checked earlier and decides.
TEST_F(EntityValidatorTest, Bodies)
{
    const QVariantMap options { { "a", 1 } };
    struct Row
    {
        const char *name;
        QVariantMap body;
        // Codes expected from validateNew and validateModification; empty means accepted.
        QString forNew, forModification;
        QString key; // of the 1301 and 1302 records; empty: none
    } rows[] = {
        { "valid", { { "name", "n" }, { "options", options } }, "", "", "" },
        { "empty body", {}, "MISSING", "", "name" },
        { "earlier key decides", { { "name", "" }, { "count", "x" }, { "options", options } }, "EMPTY", "EMPTY",
            "name" },
        { "silent failure", { { "name", "n" }, { "options", QVariantMap() } }, "EMPTY", "EMPTY", "options" },
        { "later key", { { "name", "n" }, { "count", "-1" } }, "INVALID FORMAT", "INVALID FORMAT", "count" },
        { "rule writes MISSING", { { "name", "n" }, { "options", options }, { "mark", 1 } }, "MISSING", "", "mark" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Drops the records of earlier rows, as the log checks below compare complete lists.
        recorder->clear();
        EXPECT_EQ(validator.validateNew(row.body), row.forNew);
        EXPECT_EQ(validator.validateModification(row.body), row.forModification);
        const QString field = "type=Test|key=" + row.key;
        // A refused new body logs exactly one 1301 record and an accepted one logs none; 1302 does
        // the same for modifications.
        EXPECT_EQ(logged(1301), row.forNew.isEmpty() ? QStringList() : QStringList { field });
        EXPECT_EQ(logged(1302), row.forModification.isEmpty() ? QStringList() : QStringList { field });
    }
}

// An unknown key is refused before any rule is applied, for new bodies and modifications alike.
TEST_F(EntityValidatorTest, UnknownKeys)
{
    // The required "options" is absent too, so a result of MISSING instead of INTERNAL would mean
    // that the rules ran first.
    const QVariantMap body { { "name", "n" }, { "zeta", 1 }, { "alpha", 2 } };
    EXPECT_FALSE(validator.allowedKeys(body));
    EXPECT_EQ(validator.validateNew(body), QStringLiteral("INTERNAL"));
    EXPECT_EQ(validator.validateModification(body), QStringLiteral("INTERNAL"));
    // The unknown keys are listed in sorted order because a QVariantMap iterates by key, whatever
    // order the body was written in.
    const QString field = R"(type=Test|input_keys=QList("alpha", "zeta"))";
    // Three records: one from the direct allowedKeys call and one from each validate call, which
    // repeat the check.
    EXPECT_EQ(logged(1303), (QStringList { field, field, field }));
    EXPECT_TRUE(logged(1301).isEmpty()) << "no rule runs";
    // Only the keys count here: the number 1 is no valid name and "options" is absent, yet the
    // answer is true.
    EXPECT_TRUE(validator.allowedKeys({ { "name", 1 }, { "count", 2 } }));
}

} // namespace
