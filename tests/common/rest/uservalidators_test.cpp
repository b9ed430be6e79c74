/*
 * Feeds JSON bodies to the validators of users, roles and directories and compares three things
 * for each: the answer of validateNew, the answer of validateModification, and the log records
 * that both calls leave behind. Each test builds one validator and hands it, with an accepted base
 * body and a table of rows, to the fixture's check, which derives one body per row, runs both
 * calls and reads the records back through validationRecords. The recorder installed in SetUp is
 * the state shared between these steps, so it is cleared before the calls of each row. An empty
 * answer means that the body is accepted.
 */
#include "common/log/log.h"
#include "common/rest/rolevalidator.h"
#include "common/rest/userdirectoryvalidator.h"
#include "common/rest/uservalidator.h"
#include "fakes/recordingoutput.h"
#include "jsontext.h"

#include <gtest/gtest.h>

#include <ostream>

// GoogleTest finds PrintTo by argument-dependent lookup, so this stands in the global namespace
// beside QString and not in the unnamed namespace below. Without it a failed comparison would show
// a QString as a run of characters or bytes instead of readable text.
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

using vek::rest::EntityValidator;
using vek::test::RecordingOutput;

// One body: the base with the members of `patch` put over it and the key `removed` taken out.
struct Row
{
    // Goes into the trace of a failed expectation, since all rows of a table run inside one test.
    const char *name;
    // JSON text of an object. "{}" leaves the base as it is.
    const char *patch;
    // May be nullptr, which takes nothing out.
    const char *removed;
    // The exact answers of the two calls. They differ where a required key is missing: a LocalUser
    // body without "password" gives MISSING for a new user and an empty answer for a modification.
    // A null and an empty QString compare equal, so "" matches either.
    QString forNew, forModification;
    // The validation records of validateNew and then validateModification, in the order written.
    QStringList records;
};

// Gives each test a fresh recorder on the shared logger, plus the table runner.
class IdentityValidatorsTest : public ::testing::Test
{
protected:
    // The recorder has to be in place before a validator runs, because check reads its expected
    // records from it.
    void SetUp() override { recorder = RecordingOutput::install(Log::Dump); }
    // The logger outlives a single test, so its outputs are taken off here; otherwise the recorder
    // of one test would still be attached while the next one runs. The pointer in recorder is not
    // to be used after this.
    void TearDown() override { Log::Logger::instance()->removeAllOutputs(); }

    // Turns the recorded messages 1301 to 1303 into lines of the form "id type detail", for
    // example "1301 LocalUser name", and keeps their order, since check compares the whole list.
    QStringList validationRecords()
    {
        // Comes before records() so that the list is read after the recorder reports that it has
        // settled. It is an EXPECT because the fatal ASSERT macros cannot be used in a function
        // that returns a value.
        EXPECT_TRUE(recorder->settle());
        QStringList texts;
        for (const auto &record : recorder->records()) {
            // Both ends of the range are included. Other messages logged during the calls are
            // skipped and so cannot upset the comparison.
            if (record->msgid < 1301 || record->msgid > 1303)
                continue;
            // 1303 reports the keys that are not accepted as a list, so its detail looks like
            // QList("dn"); 1301 and 1302 name a single key.
            const QString detail = record->msgid == 1303 ? RecordingOutput::field(*record, "input_keys")
                                                         : RecordingOutput::field(*record, "key");
            // The type and the detail go in through one two-argument arg call, which fills both
            // places in a single pass, so a percent sign followed by a digit in the type is not
            // taken for a place marker.
            texts.append(
                QStringLiteral("%1 %2 %3").arg(record->msgid).arg(RecordingOutput::field(*record, "type"), detail));
        }
        return texts;
    }

    // Runs both validations for each row. The texts in base and in the rows are plain pointers, so
    // whatever holds them must live until this call returns.
    void check(EntityValidator &validator, const char *base, std::initializer_list<Row> rows)
    {
        for (const Row &row : rows) {
            // Names the row in each failure message of this pass. The expectations below are not
            // fatal, so the rows after a failed one still run.
            SCOPED_TRACE(row.name);
            // The base is parsed again for each row, so no row sees the patch of an earlier one.
            QVariantMap body = vek::test::json(base);
            const QVariantMap patch = vek::test::json(row.patch);
            // The patch replaces top-level keys whole and does not merge nested objects. A patch
            // of {"bind": {"anonymous": true}} therefore drops the user and password of the base's
            // "bind", which is what lets that row pass.
            for (auto it = patch.cbegin(); it != patch.cend(); ++it)
                body.insert(it.key(), it.value());
            // Taking out comes after patching, so a key named in both would end up absent.
            if (row.removed)
                body.remove(row.removed);
            // Drops what the previous row logged. There is no clearing between the two calls
            // below, so their records end up in one list.
            recorder->clear();
            // The order of these two calls is part of the expected result: the records of
            // validateNew come first in each row's list.
            EXPECT_EQ(validator.validateNew(body), row.forNew);
            EXPECT_EQ(validator.validateModification(body), row.forModification);
            EXPECT_EQ(validationRecords(), row.records);
        }
    }

    // Set by SetUp for each test and not deleted by this class.
    RecordingOutput *recorder = nullptr;
};

// Accepted as it stands by both calls, so an answer other than the empty one comes from the row's
// change. The ids in "directory_id" and "roles" are written as text.
const char *const LocalUser = R"({"name": "alice", "directory_id": "1", "display_name": "Alice", "roles": ["1", "2"],
    "password": "pw", "email": "alice@example.org"})";

// Covers the rules for single keys. A missing password or email is a fault for a new user but not
// for a modification, while a bad value that is present fails both. A "directory_id" of "0" counts
// as EMPTY, though the number 7 is accepted. The last row has two faults, an empty display name
// and a bad email; just the first is answered and logged, so the order in which keys are checked
// matters.
TEST_F(IdentityValidatorsTest, LocalUser)
{
    vek::rest::LocalUserValidator validator;
    // 16 + 16 + 3 = 35 characters, all of them hexadecimal digits, so a character outside that
    // alphabet cannot be the reason why the key is refused.
    const QString hex35 = "0123456789abcdef0123456789abcdef012";
    // The rows are written inside the call on purpose: qPrintable in the row with 35 digits points
    // into a temporary that lives until the end of this full expression. Moving the table into a
    // variable would leave that pointer dangling.
    check(validator, LocalUser,
        {
            { "valid", "{}", nullptr, "", "", {} },
            { "weak password: the user feature applies the policy", R"({"password": "a"})", nullptr, "", "", {} },
            { "all optional keys", R"({"ui_settings": {"a": 1}, "last_seen_ip": "::1", "last_seen_timestamp": -5,
                "api_key": "", "last_password_change_timestamp": 1, "password_expiry_date": "2",
                "reset_password_token": "t", "reset_password_token_expiry_date": 3})",
                nullptr, "", "", {} },
            { "no password", "{}", "password", "MISSING", "", { "1301 LocalUser password" } },
            { "empty body keys of another kind", R"({"dn": "cn=a"})", nullptr, "INTERNAL", "INTERNAL",
                { R"(1303 LocalUser QList("dn"))", R"(1303 LocalUser QList("dn"))" } },
            { "name with slash", R"({"name": "a/b"})", nullptr, "INVALID", "INVALID",
                { "1301 LocalUser name", "1302 LocalUser name" } },
            { "name number", R"({"name": 5})", nullptr, "INVALID", "INVALID",
                { "1301 LocalUser name", "1302 LocalUser name" } },
            { "directory 0", R"({"directory_id": "0"})", nullptr, "EMPTY", "EMPTY",
                { "1301 LocalUser directory_id", "1302 LocalUser directory_id" } },
            { "directory number", R"({"directory_id": 7})", nullptr, "", "", {} },
            { "display name empty", R"({"display_name": ""})", nullptr, "EMPTY", "EMPTY",
                { "1301 LocalUser display_name", "1302 LocalUser display_name" } },
            { "roles numbers", R"({"roles": [1]})", nullptr,
                "Please use a String Array to create/update the user's role",
                "Please use a String Array to create/update the user's role",
                { "1301 LocalUser roles", "1302 LocalUser roles" } },
            { "roles empty", R"({"roles": []})", nullptr, "Please grant at least one role to this user.",
                "Please grant at least one role to this user.", { "1301 LocalUser roles", "1302 LocalUser roles" } },
            { "role not a number", R"({"roles": ["1", "x"]})", nullptr, "'x' is invalid integer.",
                "'x' is invalid integer.", { "1301 LocalUser roles", "1302 LocalUser roles" } },
            { "ui settings empty", R"({"ui_settings": {}})", nullptr, "EMPTY", "EMPTY",
                { "1301 LocalUser ui_settings", "1302 LocalUser ui_settings" } },
            { "last seen ip name", R"({"last_seen_ip": "host"})", nullptr, "INVALID FORMAT", "INVALID FORMAT",
                { "1301 LocalUser last_seen_ip", "1302 LocalUser last_seen_ip" } },
            { "last seen time text", R"({"last_seen_timestamp": "x"})", nullptr, "INVALID FORMAT", "INVALID FORMAT",
                { "1301 LocalUser last_seen_timestamp", "1302 LocalUser last_seen_timestamp" } },
            { "email without at", R"({"email": "alice"})", nullptr, "INVALID FORMAT", "INVALID FORMAT",
                { "1301 LocalUser email", "1302 LocalUser email" } },
            { "no email", "{}", "email", "MISSING", "", { "1301 LocalUser email" } },
            { "api key number", R"({"api_key": 5})", nullptr, "INVALID", "INVALID",
                { "1301 LocalUser api_key", "1302 LocalUser api_key" } },
            { "api key 35 digits", qPrintable(QStringLiteral(R"({"api_key": "%1"})").arg(hex35)), nullptr,
                "INVALID FORMAT", "INVALID FORMAT", { "1301 LocalUser api_key", "1302 LocalUser api_key" } },
            { "reset token empty", R"({"reset_password_token": ""})", nullptr, "EMPTY", "EMPTY",
                { "1301 LocalUser reset_password_token", "1302 LocalUser reset_password_token" } },
            { "reset expiry text", R"({"reset_password_token_expiry_date": "soon"})", nullptr, "INVALID FORMAT",
                "INVALID FORMAT",
                { "1301 LocalUser reset_password_token_expiry_date",
                    "1302 LocalUser reset_password_token_expiry_date" } },
            { "earlier key decides", R"({"display_name": "", "email": "x"})", nullptr, "EMPTY", "EMPTY",
                { "1301 LocalUser display_name", "1302 LocalUser display_name" } },
        });
}

// Differs from the local user in its keys: "dn" and "group" are required for a new user, "email"
// may be absent but is checked when given, and "password" is refused as a foreign key with
// INTERNAL and record 1303.
TEST_F(IdentityValidatorsTest, LdapUser)
{
    vek::rest::LdapUserValidator validator;
    // The base gives "group" as a JSON boolean. The rows show that the text "TRUE" passes too,
    // while "yes" is INVALID FORMAT.
    check(validator,
        R"({"name": "bob", "directory_id": "2", "display_name": "Bob", "roles": ["1"], "dn": "cn=bob",
            "group": false})",
        {
            { "valid", "{}", nullptr, "", "", {} },
            { "group as text in any case", R"({"group": "TRUE"})", nullptr, "", "", {} },
            { "group yes", R"({"group": "yes"})", nullptr, "INVALID FORMAT", "INVALID FORMAT",
                { "1301 LdapUser group", "1302 LdapUser group" } },
            { "no group", "{}", "group", "MISSING", "", { "1301 LdapUser group" } },
            { "no dn", "{}", "dn", "MISSING", "", { "1301 LdapUser dn" } },
            { "email", R"({"email": "bob@example.org"})", nullptr, "", "", {} },
            { "email without at", R"({"email": "bob"})", nullptr, "INVALID FORMAT", "INVALID FORMAT",
                { "1301 LdapUser email", "1302 LdapUser email" } },
            { "password", R"({"password": "pw"})", nullptr, "INTERNAL", "INTERNAL",
                { R"(1303 LdapUser QList("password"))", R"(1303 LdapUser QList("password"))" } },
            { "roles missing", "{}", "roles", "MISSING", "", { "1301 LdapUser roles" } },
        });
}

// Checks the shape of "rights", an object that maps a category to a list of levels. An empty
// object and an empty list of levels are both accepted.
TEST_F(IdentityValidatorsTest, Role)
{
    // These are the categories the validator knows for this test. "zones" is refused because it is
    // not among them, and "Users" because the comparison minds the case.
    vek::rest::RoleValidator validator({ "users", "fetch" });
    // The faults inside "rights" share the answer EMPTY, even where the value is not empty. One
    // bad level spoils the whole key: ["read", "admin"] fails although "read" alone is fine.
    check(validator, R"({"name": "ops", "display_name": "Operators", "rights": {"users": ["read", "write"]}})",
        {
            { "valid", "{}", nullptr, "", "", {} },
            { "every level", R"({"rights": {"fetch": ["anyone", "selfonly", "read", "write"], "users": []}})", nullptr,
                "", "", {} },
            { "no rights at all", R"({"rights": {}})", nullptr, "", "", {} },
            { "unknown category", R"({"rights": {"zones": ["read"]}})", nullptr, "EMPTY", "EMPTY",
                { "1301 Role rights", "1302 Role rights" } },
            { "category in other case", R"({"rights": {"Users": ["read"]}})", nullptr, "EMPTY", "EMPTY",
                { "1301 Role rights", "1302 Role rights" } },
            { "level outside the vocabulary", R"({"rights": {"users": ["read", "admin"]}})", nullptr, "EMPTY", "EMPTY",
                { "1301 Role rights", "1302 Role rights" } },
            { "level number", R"({"rights": {"users": 5}})", nullptr, "EMPTY", "EMPTY",
                { "1301 Role rights", "1302 Role rights" } },
            { "rights not an object", R"({"rights": ["read"]})", nullptr, "EMPTY", "EMPTY",
                { "1301 Role rights", "1302 Role rights" } },
            { "name number", R"({"name": 1})", nullptr, "INVALID", "INVALID", { "1301 Role name", "1302 Role name" } },
            { "no display name", "{}", "display_name", "MISSING", "", { "1301 Role display_name" } },
            { "extra key", R"({"id": 1})", nullptr, "INTERNAL", "INTERNAL",
                { R"(1303 Role QList("id"))", R"(1303 Role QList("id"))" } },
        });
}

// The type has to match "Local" exactly: "local" and "LDAP" are INVALID, and an empty text is
// EMPTY. "enabled" is optional and takes a text such as "False", but not the number 1.
TEST_F(IdentityValidatorsTest, LocalDirectory)
{
    vek::rest::LocalUserDirectoryValidator validator;
    // One lockout value is a number and the other a text, so the valid row covers both notations.
    // The text "-1" is refused as INVALID FORMAT.
    check(validator, R"({"name": "Local", "type": "Local", "lockout_timeout": 30, "lockout_attempts": "5"})",
        {
            { "valid", "{}", nullptr, "", "", {} },
            { "enabled", R"({"enabled": "False"})", nullptr, "", "", {} },
            { "enabled number", R"({"enabled": 1})", nullptr, "INVALID FORMAT", "INVALID FORMAT",
                { "1301 LocalDirectory enabled", "1302 LocalDirectory enabled" } },
            { "type of another kind", R"({"type": "LDAP"})", nullptr, "INVALID", "INVALID",
                { "1301 LocalDirectory type", "1302 LocalDirectory type" } },
            { "type in lower case", R"({"type": "local"})", nullptr, "INVALID", "INVALID",
                { "1301 LocalDirectory type", "1302 LocalDirectory type" } },
            { "type empty", R"({"type": ""})", nullptr, "EMPTY", "EMPTY",
                { "1301 LocalDirectory type", "1302 LocalDirectory type" } },
            { "no type", "{}", "type", "MISSING", "", { "1301 LocalDirectory type" } },
            { "name with colon", R"({"name": "a:b"})", nullptr, "INVALID", "INVALID",
                { "1301 LocalDirectory name", "1302 LocalDirectory name" } },
            { "time-out text", R"({"lockout_timeout": "x"})", nullptr, "INVALID FORMAT", "INVALID FORMAT",
                { "1301 LocalDirectory lockout_timeout", "1302 LocalDirectory lockout_timeout" } },
            { "attempts negative", R"({"lockout_attempts": "-1"})", nullptr, "INVALID FORMAT", "INVALID FORMAT",
                { "1301 LocalDirectory lockout_attempts", "1302 LocalDirectory lockout_attempts" } },
            { "no attempts", "{}", "lockout_attempts", "MISSING", "", { "1301 LocalDirectory lockout_attempts" } },
            { "servers", R"({"servers": []})", nullptr, "INTERNAL", "INTERNAL",
                { R"(1303 LocalDirectory QList("servers"))", R"(1303 LocalDirectory QList("servers"))" } },
        });
}

// Also the starting point of the ActiveDirectory test, so a change here reaches both. The two
// servers differ on purpose: a bare host with a numeric port, and a host with a scheme and its
// port as text. The user part has "email_attributes" and the group part has none, because the
// group part refuses that key.
const char *const LdapDirectory = R"({"name": "Corp", "type": "LDAP",
    "servers": [{"host": "ldap.example.org", "port": 389, "encryption": "None"},
                {"host": "ldaps://backup.example.org", "port": "636", "encryption": "SSL"}],
    "bind": {"user": "cn=reader", "password": "secret"}, "user_base_dn": "ou=people", "group_base_dn": "ou=groups",
    "schema": {
        "user": {"object_classes": ["person"], "account_attributes": ["uid"], "display_name_attributes": ["cn"],
                 "email_attributes": ["mail"]},
        "group": {"object_classes": ["groupOfNames"], "account_attributes": ["cn"],
                  "display_name_attributes": ["cn"]}}})";

// A schema whose user part has the given "object_classes" member.
QByteArray schemaWithObjectClasses(const char *objectClasses)
{
    // The argument is spliced in unquoted, so it must be JSON itself: [1] gives a list with a
    // number, while a plain text has to bring its own quotes. Starting with a QByteArray makes the
    // plus signs join text; two character pointers cannot be added.
    return QByteArray(R"({"schema": {"user": {"object_classes": )") + objectClasses
        + R"(, "account_attributes": ["uid"], "display_name_attributes": ["cn"]}, "group": {"object_classes": ["g"],
        "account_attributes": ["cn"], "display_name_attributes": ["cn"]}}})";
}

// Covers nested values. A fault inside a server or the schema is logged from the innermost part
// outwards, and the inner records carry 1301 in both calls; just the outermost one turns into 1302
// for a modification. A missing inner key, such as the host of the second server, is still logged
// as 1301 by validateModification, but the answer stays empty and no 1302 follows. Faults in
// "bind" leave no inner record.
TEST_F(IdentityValidatorsTest, LdapDirectory)
{
    vek::rest::LdapUserDirectoryValidator validator;
    // These four patches are kept in named variables because the rows hold pointers into them.
    // They break "object_classes" in four ways: two entries give SIZE, a number in the list
    // INVALID, an empty list EMPTY, and a text in place of the list INVALID.
    const QByteArray twoClasses = schemaWithObjectClasses(R"(["a", "b"])");
    const QByteArray numberClass = schemaWithObjectClasses("[1]");
    const QByteArray noClasses = schemaWithObjectClasses("[]");
    const QByteArray textClasses = schemaWithObjectClasses(R"("a")");
    // Three records for each call, from the user part through the schema to the directory. The
    // four rows with bad object classes can share them because a record names the type and key but
    // not the answer.
    const QStringList userPartRecords { "1301 LdapSchemaUserPart object_classes", "1301 LdapSchema user",
        "1301 LDAPDirectory schema", "1301 LdapSchemaUserPart object_classes", "1301 LdapSchema user",
        "1302 LDAPDirectory schema" };
    // For "bind", a true "anonymous" rules out both "user" and "password", and giving either is
    // INTERNAL; with false, or without the key, the two are needed for a new directory. In
    // "servers", an entry that is not an object is treated like one without members, so its host
    // is reported as MISSING.
    check(validator, LdapDirectory,
        {
            { "valid", "{}", nullptr, "", "", {} },
            { "type in lower case", R"({"type": "ldap"})", nullptr, "INVALID", "INVALID",
                { "1301 LDAPDirectory type", "1302 LDAPDirectory type" } },
            { "type of Active Directory", R"({"type": "Active Directory"})", nullptr, "INVALID", "INVALID",
                { "1301 LDAPDirectory type", "1302 LDAPDirectory type" } },
            { "no type", "{}", "type", "MISSING", "", { "1301 LDAPDirectory type" } },
            { "server with an extra member",
                R"({"servers": [{"host": "h", "port": 389, "encryption": "None", "weight": 1}]})", nullptr, "INTERNAL",
                "INTERNAL",
                { R"(1303 LdapServer QList("weight"))", "1301 LDAPDirectory servers",
                    R"(1303 LdapServer QList("weight"))", "1302 LDAPDirectory servers" } },
            { "second server without host", R"({"servers": [{"host": "h", "port": 1, "encryption": "None"},
                {"port": 389, "encryption": "None"}]})",
                nullptr, "MISSING", "",
                { "1301 LdapServer host", "1301 LDAPDirectory servers", "1301 LdapServer host" } },
            { "server not an object", R"({"servers": ["h"]})", nullptr, "MISSING", "",
                { "1301 LdapServer host", "1301 LDAPDirectory servers", "1301 LdapServer host" } },
            { "encryption name in lower case", R"({"servers": [{"host": "h", "port": 389, "encryption": "ssl"}]})",
                nullptr, "INVALID", "INVALID",
                { "1301 LdapServer encryption", "1301 LDAPDirectory servers", "1301 LdapServer encryption",
                    "1302 LDAPDirectory servers" } },
            { "StartTLS", R"({"servers": [{"host": "h", "port": 389, "encryption": "StartTLS"}]})", nullptr, "", "",
                {} },
            { "host not a URL", R"({"servers": [{"host": "ho st:x", "port": 389, "encryption": "None"}]})", nullptr,
                "INVALID FORMAT", "INVALID FORMAT",
                { "1301 LdapServer host", "1301 LDAPDirectory servers", "1301 LdapServer host",
                    "1302 LDAPDirectory servers" } },
            { "port negative", R"({"servers": [{"host": "h", "port": "-1", "encryption": "None"}]})", nullptr,
                "INVALID FORMAT", "INVALID FORMAT",
                { "1301 LdapServer port", "1301 LDAPDirectory servers", "1301 LdapServer port",
                    "1302 LDAPDirectory servers" } },
            { "no servers", R"({"servers": []})", nullptr, "EMPTY", "EMPTY",
                { "1301 LDAPDirectory servers", "1302 LDAPDirectory servers" } },
            { "servers as an object", R"({"servers": {"host": "h"}})", nullptr, "INVALID", "INVALID",
                { "1301 LDAPDirectory servers", "1302 LDAPDirectory servers" } },
            { "anonymous bind", R"({"bind": {"anonymous": true}})", nullptr, "", "", {} },
            { "anonymous bind as text", R"({"bind": {"anonymous": "True"}})", nullptr, "", "", {} },
            { "anonymous bind with a user", R"({"bind": {"anonymous": true, "user": "cn=a"}})", nullptr, "INTERNAL",
                "INTERNAL", { "1301 LDAPDirectory bind", "1302 LDAPDirectory bind" } },
            { "anonymous bind with a password", R"({"bind": {"anonymous": true, "password": "p"}})", nullptr,
                "INTERNAL", "INTERNAL", { "1301 LDAPDirectory bind", "1302 LDAPDirectory bind" } },
            { "anonymous neither true nor false", R"({"bind": {"anonymous": "maybe"}})", nullptr, "INVALID FORMAT",
                "INVALID FORMAT", { "1301 LDAPDirectory bind", "1302 LDAPDirectory bind" } },
            { "not anonymous without password", R"({"bind": {"anonymous": false, "user": "cn=a"}})", nullptr, "MISSING",
                "", { "1301 LDAPDirectory bind" } },
            { "not anonymous with both", R"({"bind": {"anonymous": false, "user": "cn=a", "password": "p"}})", nullptr,
                "", "", {} },
            { "empty bind user", R"({"bind": {"user": "", "password": "p"}})", nullptr, "EMPTY", "EMPTY",
                { "1301 LDAPDirectory bind", "1302 LDAPDirectory bind" } },
            { "bind password number", R"({"bind": {"user": "cn=a", "password": 5}})", nullptr, "INVALID", "INVALID",
                { "1301 LDAPDirectory bind", "1302 LDAPDirectory bind" } },
            { "empty bind", R"({"bind": {}})", nullptr, "EMPTY", "EMPTY",
                { "1301 LDAPDirectory bind", "1302 LDAPDirectory bind" } },
            { "base name empty", R"({"group_base_dn": ""})", nullptr, "EMPTY", "EMPTY",
                { "1301 LDAPDirectory group_base_dn", "1302 LDAPDirectory group_base_dn" } },
            { "two object classes", twoClasses.constData(), nullptr, "SIZE", "SIZE", userPartRecords },
            { "object class number", numberClass.constData(), nullptr, "INVALID", "INVALID", userPartRecords },
            { "no object classes", noClasses.constData(), nullptr, "EMPTY", "EMPTY", userPartRecords },
            { "object classes as text", textClasses.constData(), nullptr, "INVALID", "INVALID", userPartRecords },
            { "group part with email attributes", R"({"schema": {"user": {"object_classes": ["p"],
                "account_attributes": ["uid"], "display_name_attributes": ["cn"]}, "group": {"object_classes": ["g"],
                "account_attributes": ["cn"], "display_name_attributes": ["cn"], "email_attributes": ["mail"]}}})",
                nullptr, "INTERNAL", "INTERNAL",
                { R"(1303 LdapSchemaGroupPart QList("email_attributes"))", "1301 LdapSchema group",
                    "1301 LDAPDirectory schema", R"(1303 LdapSchemaGroupPart QList("email_attributes"))",
                    "1301 LdapSchema group", "1302 LDAPDirectory schema" } },
            { "schema without group part", R"({"schema": {"user": {"object_classes": ["p"],
                "account_attributes": ["uid"], "display_name_attributes": ["cn"]}}})",
                nullptr, "MISSING", "",
                { "1301 LdapSchema group", "1301 LDAPDirectory schema", "1301 LdapSchema group" } },
            { "schema not an object", R"({"schema": "x"})", nullptr, "INVALID", "INVALID",
                { "1301 LDAPDirectory schema", "1302 LDAPDirectory schema" } },
            { "no schema", "{}", "schema", "MISSING", "", { "1301 LDAPDirectory schema" } },
        });
}

// Runs the LDAP base without its schema against the Active Directory validator, which refuses
// "schema" as a foreign key even when it is an empty object.
TEST_F(IdentityValidatorsTest, ActiveDirectory)
{
    vek::rest::AdUserDirectoryValidator validator;
    // A copy of the base is edited as a map, so the servers, bind and base names stay the same as
    // in the LDAP test.
    QVariantMap ad = vek::test::json(LdapDirectory);
    ad.remove("schema");
    // Replaces the "LDAP" of the base, which this validator answers with INVALID, as the second
    // row shows.
    ad.insert("type", "Active Directory");
    // Has to outlive the call below, since check parses the text again for each row.
    const QByteArray base = vek::test::compact(ad).toUtf8();
    // The doubled word in the expected type is intended: the records name a directory by its type
    // value followed by "Directory", so "LDAP" gives LDAPDirectory and "Active Directory" gives
    // this longer form.
    check(validator, base.constData(),
        {
            { "valid", "{}", nullptr, "", "", {} },
            { "type of LDAP", R"({"type": "LDAP"})", nullptr, "INVALID", "INVALID",
                { "1301 Active DirectoryDirectory type", "1302 Active DirectoryDirectory type" } },
            { "with schema", R"({"schema": {}})", nullptr, "INTERNAL", "INTERNAL",
                { R"(1303 Active DirectoryDirectory QList("schema"))",
                    R"(1303 Active DirectoryDirectory QList("schema"))" } },
            { "anonymous with a user", R"({"bind": {"anonymous": true, "user": "cn=a"}})", nullptr, "INTERNAL",
                "INTERNAL", { "1301 Active DirectoryDirectory bind", "1302 Active DirectoryDirectory bind" } },
            { "server without port", R"({"servers": [{"host": "h", "encryption": "None"}]})", nullptr, "MISSING", "",
                { "1301 LdapServer port", "1301 Active DirectoryDirectory servers", "1301 LdapServer port" } },
            { "no user base", "{}", "user_base_dn", "MISSING", "", { "1301 Active DirectoryDirectory user_base_dn" } },
        });
}

} // namespace
