/*
 * Builds user and role records, directly or from request JSON, and checks the JSON they answer and
 * what a modification request leaves in them. Answers and details are compared as one compact text
 * with sorted keys, so a field that should stay hidden fails a case just as a missing one does.
 * The modification functions take a request and a user, and return an empty code on success or an
 * error code on refusal. Nothing outside the records is involved, so the tests can run in any
 * order.
 */
#include "common/rest/user.h"
#include "jsontext.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace vek::rest;

using vek::test::compact;
using vek::test::json;

// Every secret a local user can carry.
const char *const LocalDetails = R"({"password":"h","salt":"s","old_passwords":[{"salt":"a","password":"b"}],
    "reset_password_token":"t","reset_password_token_expiry_date":5,"password_expiry_date":9,"email":"e@x",
    "api_key":"K","last_seen_ip":"10.0.0.1","last_password_change_timestamp":7})";

struct AnswerRow
{
    const char *name;
    User user;
    const char *expected; // compact, sorted keys
};

// The directory type decides which fields are answered: e-mail for type 1, empty if none is
// stored; dn, group and cached for types 2 and 3; role_modifiable for types 4 and 5, true unless
// the details say otherwise. Types 4 and 5 answer the display name as the name.
TEST(UserRecord, AnswerPerDirectoryType)
{
    const QStringList roles { "1" };
    // The numbers at the end of each constructor call are id, directory id and directory type,
    // with the state as an optional fourth. `2, 3, 2` therefore answers id 2 and directory_id 3
    // with the fields of type 2.
    const AnswerRow rows[] = {
        { "local answers e-mail, key and last-seen, no secret",
            User("LOCAL/anna", "Anna", roles, {}, json(LocalDetails), 4, 1, 1),
            R"({"api_key":"K","directory_id":1,"display_name":"Anna","email":"e@x","id":4,)"
            R"("last_password_change_timestamp":7,"last_seen_ip":"10.0.0.1","name":"anna","rights":{},"roles":["1"],)"
            R"("ui_settings":{}})" },
        { "local without e-mail answers an empty one", User("anna", "Anna", {}, {}, {}, 0, 1, 1),
            R"({"directory_id":1,"display_name":"Anna","email":"","id":0,"name":"anna","rights":{},"roles":[],)"
            R"("ui_settings":{}})" },
        { "cached LDAP user without dn", User("AD/bob", "Bob", {}, {}, {}, 2, 3, 2, User::CachedState),
            R"({"cached":true,"directory_id":3,"display_name":"Bob","dn":"","group":false,"id":2,"name":"bob",)"
            R"("rights":{},"roles":[],"ui_settings":{}})" },
        { "active directory user with e-mail and secrets",
            User("AD/bob", "Bob", {}, {}, json(R"({"dn":"cn=b","group":true,"email":"b@x","password":"p"})"), 2, 3, 3),
            R"({"cached":false,"directory_id":3,"display_name":"Bob","dn":"cn=b","email":"b@x","group":true,"id":2,)"
            R"("name":"bob","rights":{},"roles":[],"ui_settings":{}})" },
        { "state 3 in a local directory is not cached", User("x", "X", {}, {}, {}, 1, 1, 1, User::CachedState),
            R"({"directory_id":1,"display_name":"X","email":"","id":1,"name":"x","rights":{},"roles":[],)"
            R"("ui_settings":{}})" },
        { "OIDC user answers its display name", User("SSO/sub-1", "Carol", {}, {}, {}, 5, 4, 4),
            R"({"directory_id":4,"display_name":"Carol","id":5,"name":"Carol","rights":{},"role_modifiable":true,)"
            R"("roles":[],"ui_settings":{}})" },
        { "SAML user with fixed roles",
            User("SSO/x", "Dan", {}, {}, json(R"({"role_modifiable":false,"salt":"s"})"), 6, 5, 5),
            R"({"directory_id":5,"display_name":"Dan","id":6,"name":"Dan","rights":{},"role_modifiable":false,)"
            R"("roles":[],"ui_settings":{}})" },
        { "two slashes answer an empty name", User("A/B/c", "C", {}, {}, {}, 7, 0, 0),
            R"({"directory_id":0,"display_name":"C","id":7,"name":"","rights":{},"roles":[],"ui_settings":{}})" },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(compact(row.user.toJson()), QString::fromUtf8(row.expected));
    }
}

TEST(UserRecord, RightsAnsweredAsArrays)
{
    User user("a", "A", {}, {}, {}, 1, 1, 1);
    user.rights = { { "policy", { "read", "write" } } };
    EXPECT_TRUE(compact(user.toJson()).contains(R"("rights":{"policy":["read","write"]})"));
}

// The pair holds the user name first and the directory second, the reverse of the text's order.
// The directory is upper-cased, the user name is not. Without a separator the whole text is the
// user name; with more than one, both parts are empty.
TEST(UserRecord, SplitUserName)
{
    const struct
    {
        const char *name;
        const char *text;
        QString user;
        QString directory;
    } rows[] = {
        { "qualified", "local/anna", "anna", "LOCAL" },
        { "bare", "anna", "anna", "" },
        { "empty directory", "/anna", "anna", "" },
        { "two separators", "a/b/c", "", "" },
        { "empty", "", "", "" },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const auto parts = splitUserName(row.text, '/');
        EXPECT_EQ(parts.first, row.user);
        EXPECT_EQ(parts.second, row.directory);
    }
}

TEST(UserRecord, BuildersFromJson)
{
    const User ldap = User::fromLdapUserJson(
        json(R"({"name":"bob","display_name":"Bob","directory_id":3,"dn":"cn=b","group":true,"roles":["2"]})"));
    EXPECT_EQ(ldap.directory_type, 2);
    EXPECT_EQ(ldap.directory_id, 3u);
    EXPECT_EQ(ldap.roles, QStringList { "2" });
    // Name, display name, directory id and roles have moved into fields of the record, so the
    // details keep just the rest.
    EXPECT_EQ(compact(ldap.details), R"({"dn":"cn=b","group":true})");

    const User local = User::fromLocalUserJson(
        json(R"({"name":"anna","display_name":"A","directory_id":1,"password":"pw","email":"e",)"
             R"("reset_password_token_expiry_date":12})"));
    EXPECT_EQ(local.directory_type, 1);
    // A record built from a request has no stored id yet, so the id is 0.
    EXPECT_EQ(local.id, 0u);
    EXPECT_EQ(local.state, 1u);
    // The request gave no api_key, so the builder stores an empty one. The password is stored as
    // received.
    EXPECT_EQ(
        compact(local.details), R"({"api_key":"","email":"e","password":"pw","reset_password_token_expiry_date":12})");
}

struct ModificationRow
{
    const char *name;
    std::function<QString(const QVariantMap &, User &)> apply;
    User user;
    const char *request;
    QString code;
    const char *details; // compact details afterwards; null: the user must be unchanged
    QString displayName; // afterwards
    QStringList roles; // afterwards
};

// This and the two functions below give the modification functions the one signature that
// ModificationRow::apply holds.
QString ldapApply(const QVariantMap &r, User &u)
{
    return applyLdapUserModification(r, u);
}
QString localApply(const QVariantMap &r, User &u)
{
    return applyLocalUserModification(r, u);
}
QString ssoApply(const QVariantMap &r, User &u)
{
    return applySsoUserModification(r, u);
}

TEST(UserRecord, Modifications)
{
    const User ldapUser("AD/bob", "Bob", { "1" }, {}, json(R"({"dn":"cn=b","group":false})"), 2, 3, 2);
    // Starts with a password, a salt, a reset token and both expiry dates, so that the rows can
    // tell which of them are dropped, replaced or moved into the history.
    const User localUser("LOCAL/anna", "Anna", { "1" }, {},
        json(R"({"password":"h0","salt":"s0","reset_password_token":"t","reset_password_token_expiry_date":5,)"
             R"("password_expiry_date":3})"),
        4, 1, 1);
    // The same user with one history entry already present, which separates a first password
    // change from a later one.
    User historyUser = localUser;
    historyUser.details.insert(
        "old_passwords", QVariantList { QVariantMap { { "salt", "s9" }, { "password", "h9" } } });
    const User ssoFixed("SSO/x", "Dan", { "1" }, {}, json(R"({"role_modifiable":false})"), 6, 5, 5);

    // A local password change drops the old salt, the reset token and both expiry dates before the
    // request's own fields go in. That order lets "r2" survive in the row that sends a new token,
    // while the old date 5 is gone. The pair h0 and s0 becomes the first history entry; where h9
    // and s9 are already there, h0 is not added. An expiry of 0 removes the token and its date but
    // leaves password_expiry_date at 3.
    const ModificationRow rows[] = {
        { "LDAP: name refused, display name untouched", ldapApply, ldapUser, R"({"name":"x","display_name":"Z"})",
            "INVALID", nullptr, "Bob", { "1" } },
        { "LDAP: directory refused", ldapApply, ldapUser, R"({"directory_id":4})", "INVALID", nullptr, "Bob", { "1" } },
        { "LDAP: fields and last seen", ldapApply, ldapUser,
            R"({"display_name":"Z","roles":["2"],"dn":"cn=z","group":true,"email":"z@x","last_seen_ip":"1.2.3.4",)"
            R"("last_seen_timestamp":99})",
            "", R"({"dn":"cn=z","email":"z@x","group":true,"last_seen_ip":"1.2.3.4","last_seen_timestamp":99})", "Z",
            { "2" } },
        { "local: directory refused", localApply, localUser, R"({"directory_id":2,"display_name":"Z"})", "INVALID",
            nullptr, "Anna", { "1" } },
        { "local: first password change starts the history and drops the reset token", localApply, localUser,
            R"({"password":"new","last_password_change_timestamp":50})", "",
            R"({"last_password_change_timestamp":50,"old_passwords":[{"password":"h0","salt":"s0"}],)"
            R"("password":"new"})",
            "Anna", { "1" } },
        { "local: existing history is not extended", localApply, historyUser,
            R"({"password":"new","last_password_change_timestamp":50,"password_expiry_date":80})", "",
            R"({"last_password_change_timestamp":50,"old_passwords":[{"password":"h9","salt":"s9"}],)"
            R"("password":"new","password_expiry_date":80})",
            "Anna", { "1" } },
        { "local: the request's reset token outlives the password change", localApply, localUser,
            R"({"password":"new","last_password_change_timestamp":1,"reset_password_token":"r2"})", "",
            R"({"last_password_change_timestamp":1,"old_passwords":[{"password":"h0","salt":"s0"}],)"
            R"("password":"new","reset_password_token":"r2"})",
            "Anna", { "1" } },
        { "local: expiry 0 removes the token", localApply, localUser, R"({"reset_password_token_expiry_date":0})", "",
            R"({"password":"h0","password_expiry_date":3,"salt":"s0"})", "Anna", { "1" } },
        { "local: other fields", localApply, localUser,
            R"({"name":"anne","display_name":"Anne","roles":["3"],"api_key":"AB","email":"a@x"})", "",
            R"({"api_key":"AB","email":"a@x","password":"h0","password_expiry_date":3,"reset_password_token":"t",)"
            R"("reset_password_token_expiry_date":5,"salt":"s0"})",
            "Anne", { "3" } },
        { "SSO: fixed roles refused, ui settings not applied", ssoApply, ssoFixed,
            R"({"roles":["2"],"ui_settings":{"a":1}})", "FORBIDDEN", nullptr, "Dan", { "1" } },
        { "SSO: name refused", ssoApply, ssoFixed, R"({"name":"x"})", "INVALID", nullptr, "Dan", { "1" } },
        { "SSO: display name and details stay", ssoApply, User("SSO/x", "Dan", { "1" }, {}, {}, 6, 5, 4),
            R"({"roles":["2"],"display_name":"Q","email":"q","last_seen_ip":"::1"})", "", R"({"last_seen_ip":"::1"})",
            "Dan", { "2" } },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // A copy, so that row.user remains the untouched reference for refused requests.
        User user = row.user;
        EXPECT_EQ(row.apply(json(row.request), user), row.code);
        EXPECT_EQ(user.display_name, row.displayName);
        EXPECT_EQ(user.roles, row.roles);
        // A refusal is all or nothing: a display name or ui_settings sent along with the refused
        // field must not have been applied. Details are compared on their own, since the answer
        // leaves out passwords and tokens.
        if (row.details == nullptr) {
            EXPECT_EQ(compact(user.toJson()), compact(row.user.toJson()));
            EXPECT_EQ(user.details, row.user.details);
            EXPECT_EQ(user.ui_settings, row.user.ui_settings);
        } else {
            EXPECT_EQ(compact(user.details), QString::fromUtf8(row.details));
        }
    }
}

TEST(UserRecord, PasswordChangeWithoutTimestampTakesNow)
{
    User user("anna", "Anna", {}, {}, {}, 4, 1, 1);
    // Taken before the call, so the stored time may be equal within the same millisecond but not
    // smaller. A missing timestamp reads as 0 and fails.
    const quint64 before = quint64(QDateTime::currentMSecsSinceEpoch());
    applyLocalUserModification(json(R"({"password":"x"})"), user);
    EXPECT_GE(user.details.value("last_password_change_timestamp").toULongLong(), before);
}

TEST(RoleRecord, Answer)
{
    EXPECT_EQ(compact(Role().toJson()),
        R"({"directory_count":0,"display_name":"","editable":true,"id":0,"name":"","rights":{},"user_count":0})");
    // Of the three numbers at the end, the 3 is the user_count.
    const Role admin("admin", "Administrators", false, { { "users", { "read" } } }, 1, 3, 1);
    EXPECT_EQ(compact(admin.toJson()),
        R"({"directory_count":1,"display_name":"Administrators","editable":false,"id":1,"name":"admin",)"
        R"("rights":{"users":["read"]},"user_count":3})");
}

TEST(UserRecord, MoveAssignmentKeepsEveryField)
{
    User source("a/b", "B", { "1" }, { { "k", 1 } }, { { "email", "e" } }, 9, 2, 3, 3);
    source.rights = { { "p", { "read" } } };
    // Copied before the move, because a moved-from record can no longer serve as the reference.
    const User copy = source;
    User target;
    target = std::move(source);
    EXPECT_EQ(compact(target.toJson()), compact(copy.toJson()));
    // The answer shows neither the state number nor the record type, so both are checked directly.
    EXPECT_EQ(target.state, 3u);
    EXPECT_EQ(target.type, USER);
}

} // namespace
