/*
 * Runs request JSON through the builders and modify functions of UserDirectory and compares both
 * forms a record has: the details kept for storage and the answer from toJson. The two differ on
 * purpose: the details hold milliseconds and clear secrets, the answer holds minutes and masks
 * secrets or leaves them out. Further tests apply changes to copies of built records and check the
 * URL rule and the type names. The tests share just the constant LDAP request and its expected
 * details.
 */
#include "common/rest/userdirectory.h"
#include "jsontext.h"

#include <gtest/gtest.h>

#include <ostream>

// GoogleTest finds PrintTo through the namespace of the argument's type, so it has to stand at
// global scope beside QString and not in the unnamed namespace below. Without it a failed
// comparison prints a QString as a container of characters.
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

using vek::rest::UserDirectory;
using vek::test::compact;
using vek::test::json;

using Build = UserDirectory (*)(const QVariantMap &);

// Mixes usable values with ones the builder has to normalise: a scheme in upper and in lower case,
// a port that is no number, an encryption name it does not know, and a schema entry besides
// object_classes.
const char *const LdapRequest = R"({"name": "corp", "type": "LDAP",
    "servers": [{"host": "LDAPS://dc1", "port": 636, "encryption": "SSL"},
                {"host": "ldap://dc2", "port": "x", "encryption": "TLS"}],
    "bind": {"user": "cn=reader", "password": "s3cret"}, "user_base_dn": "ou=people", "group_base_dn": "ou=groups",
    "schema": {"user": {"object_classes": ["person"], "filter": "x"}}})";

const char *const LdapDetails
    = R"({"group_base_dn":"ou=groups","password":"s3cret","schema":{"group":{},"user":{"object_classes":["person"]}},)"
      R"("servers":[{"encryption":"SSL","host":"dc1","port":636},{"encryption":"content_invalid","host":"dc2",)"
      R"("port":0}],"user":"cn=reader","user_base_dn":"ou=people"})";

// Each row checks the details and the answer separately, since a wrong conversion on the way in
// could be undone on the way out.
TEST(UserDirectoryRecord, RequestToStoredDetailsToJsonForm)
{
    const QByteArray adRequest = QByteArray(LdapRequest).replace(R"("type": "LDAP")", R"("type": "Active Directory")");
    const struct
    {
        const char *name;
        Build build;
        QByteArray request;
        // Upper-cased for local and LDAP records; the OIDC and SAML names keep their case.
        const char *recordName;
        // Local and LDAP records are enabled when the request says nothing, the OIDC record is
        // not.
        bool enabled;
        // The local and LDAP builders take it from the type name by exact match, so "local" in
        // lower case gives 0. The OIDC and SAML builders set 4 and 5 themselves, which is why
        // "ignored" has no effect.
        int type;
        // The lockout is stored in milliseconds, 5 minutes as 5 * 60000 = 300000. The longest is
        // 71582 whole minutes or 4294920000 ms, the last multiple of 60000 below 2^32. The limit
        // has to apply before the minutes are narrowed to 32 bits: 4294967296 and 4294967297 would
        // otherwise shrink to 0 and 1.
        const char *details;
        // The lockout is divided back into minutes, and left out for type 0. SSO secrets are
        // masked with one asterisk per character, twelve for "abcdefghijkl" and three for "key".
        // An LDAP bind password is left out altogether, and an anonymous bind answers no user
        // either.
        const char *json;
    } rows[] = {
        { "local", UserDirectory::fromLocalJson,
            R"({"name": "branch", "type": "Local", "lockout_timeout": 5, "lockout_attempts": 3})", "BRANCH", true, 1,
            R"({"lockout_attempts":3,"lockout_timeout":300000})",
            R"({"enabled":true,"id":0,"lockout_attempts":3,"lockout_timeout":5,"name":"BRANCH","type":"Local"})" },
        { "local, minutes beyond the millisecond field held at the longest lockout", UserDirectory::fromLocalJson,
            R"({"name": "b", "type": "Local", "enabled": false, "lockout_timeout": "100000", "lockout_attempts": 0})",
            "B", false, 1, R"({"lockout_attempts":0,"lockout_timeout":4294920000})",
            R"({"enabled":false,"id":0,"lockout_attempts":0,"lockout_timeout":71582,"name":"B","type":"Local"})" },
        { "local, 2^32 minutes as a number held at the longest lockout", UserDirectory::fromLocalJson,
            R"({"name": "b", "type": "Local", "lockout_timeout": 4294967296, "lockout_attempts": 1})", "B", true, 1,
            R"({"lockout_attempts":1,"lockout_timeout":4294920000})",
            R"({"enabled":true,"id":0,"lockout_attempts":1,"lockout_timeout":71582,"name":"B","type":"Local"})" },
        { "local, 2^32 + 1 minutes as a number held at the longest lockout", UserDirectory::fromLocalJson,
            R"({"name": "b", "type": "Local", "lockout_timeout": 4294967297, "lockout_attempts": 1})", "B", true, 1,
            R"({"lockout_attempts":1,"lockout_timeout":4294920000})",
            R"({"enabled":true,"id":0,"lockout_attempts":1,"lockout_timeout":71582,"name":"B","type":"Local"})" },
        { "unknown type name", UserDirectory::fromLocalJson,
            R"({"name": "b", "type": "local", "lockout_timeout": 1, "lockout_attempts": 1})", "B", true, 0,
            R"({"lockout_attempts":1,"lockout_timeout":60000})",
            R"({"enabled":true,"id":0,"name":"B","type":"content_invalid"})" },
        { "LDAP: hosts without scheme, unknown encryption, schema parts", UserDirectory::fromLdapJson, LdapRequest,
            "CORP", true, 2, LdapDetails,
            R"({"bind":{"user":"cn=reader"},"enabled":true,"group_base_dn":"ou=groups","id":0,"name":"CORP",)"
            R"("schema":{"group":{},"user":{"object_classes":["person"]}},"servers":[{"encryption":"SSL",)"
            R"("host":"dc1","port":636},{"encryption":"content_invalid","host":"dc2","port":0}],"type":"LDAP",)"
            R"("user_base_dn":"ou=people"})" },
        { "LDAP anonymous bind with a user", UserDirectory::fromLdapJson,
            R"({"name": "a", "type": "LDAP", "enabled": false, "servers": [], "user_base_dn": "u", "group_base_dn": "g",
                "bind": {"anonymous": true, "user": "cn=x", "password": "p"}})",
            "A", false, 2,
            R"({"group_base_dn":"g","password":"","schema":{"group":{},"user":{}},"servers":[],"user":"",)"
            R"("user_base_dn":"u"})",
            R"({"bind":{"anonymous":true},"enabled":false,"group_base_dn":"g","id":0,"name":"A",)"
            R"("schema":{"group":{},"user":{}},"servers":[],"type":"LDAP","user_base_dn":"u"})" },
        { "Active Directory keeps no schema", UserDirectory::fromLdapJson, adRequest, "CORP", true, 3,
            R"({"group_base_dn":"ou=groups","password":"s3cret","servers":[{"encryption":"SSL","host":"dc1",)"
            R"("port":636},{"encryption":"content_invalid","host":"dc2","port":0}],"user":"cn=reader",)"
            R"("user_base_dn":"ou=people"})",
            R"({"bind":{"user":"cn=reader"},"enabled":true,"group_base_dn":"ou=groups","id":0,"name":"CORP",)"
            R"("servers":[{"encryption":"SSL","host":"dc1","port":636},{"encryption":"content_invalid",)"
            R"("host":"dc2","port":0}],"type":"Active Directory","user_base_dn":"ou=people"})" },
        { "OIDC: disabled without enabled, name case kept, unsupported field dropped, secret masked",
            UserDirectory::fromOidcJson,
            R"({"name": "MyIdp", "type": "ignored", "version": 1, "idp": {"issuer": "https://idp/x"},
                "sp": {"client_id": "id", "client_secret": "abcdefghijkl", "support_logout_url": false,
                       "logout_url": "https://sp/out"}})",
            "MyIdp", false, 4,
            R"({"allow_local_user":false,"idp":{"issuer":"https://idp/x"},"sp":{"client_id":"id",)"
            R"("client_secret":"abcdefghijkl","support_logout_url":false},"version":1})",
            R"({"allow_local_user":false,"enabled":false,"id":0,"idp":{"issuer":"https://idp/x"},"name":"MyIdp",)"
            R"("sp":{"client_id":"id","client_secret":"************","support_logout_url":false},)"
            R"x("type":"OpenID Connect (OIDC)","version":1})x" },
        { "SAML: allow_local_user kept, private key masked", UserDirectory::fromSamlJson,
            R"({"name": "saml", "enabled": true, "allow_local_user": true, "role": {"option": "default role"},
                "sp": {"private_key": "key", "support_private_key": true}})",
            "saml", true, 5,
            R"({"allow_local_user":true,"role":{"option":"default role"},"sp":{"private_key":"key",)"
            R"("support_private_key":true}})",
            R"({"allow_local_user":true,"enabled":true,"id":0,"name":"saml","role":{"option":"default role"},)"
            R"("sp":{"private_key":"***","support_private_key":true},)"
            R"x("type":"Security Assertion Markup Language (SAML)"})x" },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const UserDirectory directory = row.build(json(row.request.constData()));
        // The record is not stored yet, so after each of the four builders the id is 0 and the
        // state 1.
        EXPECT_EQ(directory.type, vek::rest::DIRECTORY);
        EXPECT_EQ(directory.id, 0u);
        EXPECT_EQ(directory.state, 1u);
        EXPECT_EQ(directory.name, row.recordName);
        EXPECT_EQ(directory.enabled, row.enabled);
        EXPECT_EQ(directory.directory_type, row.type);
        EXPECT_EQ(compact(directory.details), row.details);
        EXPECT_EQ(compact(directory.toJson()), row.json);
    }
}

TEST(UserDirectoryRecord, StoredLockoutShowsWholeMinutes)
{
    // The type is needed, because a record of type 0 answers no lockout_timeout at all.
    UserDirectory local = UserDirectory::fromLocalJson(json(R"({"type": "Local"})"));
    // 90000 ms is a minute and a half, which a request in whole minutes cannot produce, so it is
    // put into the details directly.
    local.details.insert("lockout_timeout", 90000);
    // 90000 / 60000 is cut to 1, not rounded up to 2.
    EXPECT_EQ(local.toJson().value("lockout_timeout").toUInt(), 1u);
}

TEST(UserDirectoryRecord, Modifications)
{
    const UserDirectory ldap = UserDirectory::fromLdapJson(json(LdapRequest));
    const UserDirectory local = UserDirectory::fromLocalJson(
        json(R"({"name": "branch", "type": "Local", "lockout_timeout": 5, "lockout_attempts": 3})"));
    // Starts enabled and with allow_local_user set, to show that a change naming neither turns
    // both off.
    const UserDirectory saml = UserDirectory::fromSamlJson(
        json(R"({"name": "Saml", "enabled": true, "allow_local_user": true, "version": 2, "idp": {"a": 1}})"));
    using Modify = void (*)(const QVariantMap &, UserDirectory &);
    const struct
    {
        const char *name;
        const UserDirectory &base;
        Modify modify;
        const char *change;
        const char *recordName;
        bool enabled;
        // A stored LDAP password belongs to its bind user. Sending "cn=reader" again without a
        // password keeps "s3cret", sending "cn=other" empties it, and an anonymous bind empties
        // user and password. Without a bind map both stay. Servers and schema are replaced whole,
        // not merged: a schema with just a group part leaves an empty user part.
        const char *details;
    } rows[] = {
        { "local: name and time-out", local, UserDirectory::modifyLocal,
            R"({"name": "other", "lockout_timeout": 2, "type": "LDAP"})", "OTHER", true,
            R"({"lockout_attempts":3,"lockout_timeout":120000})" },
        { "local: nothing given", local, UserDirectory::modifyLocal, "{}", "BRANCH", true,
            R"({"lockout_attempts":3,"lockout_timeout":300000})" },
        { "LDAP: the stored bind user without password keeps the password", ldap, UserDirectory::modifyLdap,
            R"({"bind": {"user": "cn=reader"}, "enabled": false})", "CORP", false, LdapDetails },
        { "LDAP: another user without password", ldap, UserDirectory::modifyLdap, R"({"bind": {"user": "cn=other"}})",
            "CORP", true,
            R"({"group_base_dn":"ou=groups","password":"","schema":{"group":{},"user":{"object_classes":["person"]}},)"
            R"("servers":[{"encryption":"SSL","host":"dc1","port":636},{"encryption":"content_invalid","host":"dc2",)"
            R"("port":0}],"user":"cn=other","user_base_dn":"ou=people"})" },
        { "LDAP: the stored user with a new password", ldap, UserDirectory::modifyLdap,
            R"({"bind": {"user": "cn=reader", "password": "new"}})", "CORP", true,
            R"({"group_base_dn":"ou=groups","password":"new","schema":{"group":{},"user":{"object_classes":["person"]}},)"
            R"("servers":[{"encryption":"SSL","host":"dc1","port":636},{"encryption":"content_invalid","host":"dc2",)"
            R"("port":0}],"user":"cn=reader","user_base_dn":"ou=people"})" },
        { "LDAP: anonymous bind empties both", ldap, UserDirectory::modifyLdap, R"({"bind": {"anonymous": true}})",
            "CORP", true,
            R"({"group_base_dn":"ou=groups","password":"","schema":{"group":{},"user":{"object_classes":["person"]}},)"
            R"("servers":[{"encryption":"SSL","host":"dc1","port":636},{"encryption":"content_invalid","host":"dc2",)"
            R"("port":0}],"user":"","user_base_dn":"ou=people"})" },
        { "LDAP: servers, bases and schema replaced whole", ldap, UserDirectory::modifyLdap,
            R"({"name": "new", "servers": [{"host": "ldap://h", "port": 1, "encryption": "None"}],
                "user_base_dn": "u", "group_base_dn": "g", "schema": {"group": {"object_classes": ["g"]}}})",
            "NEW", true,
            R"({"group_base_dn":"g","password":"s3cret","schema":{"group":{"object_classes":["g"]},"user":{}},)"
            R"("servers":[{"encryption":"None","host":"h","port":1}],"user":"cn=reader","user_base_dn":"u"})" },
        { "SSO: allow_local_user falls back, other details stay", saml, UserDirectory::modifySso,
            R"({"name": "Renamed", "version": 3})", "Renamed", false,
            R"({"allow_local_user":false,"idp":{"a":1},"version":3})" },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The bases serve several rows, so each row changes a copy.
        UserDirectory directory = row.base;
        row.modify(json(row.change), directory);
        EXPECT_EQ(directory.name, row.recordName);
        EXPECT_EQ(directory.enabled, row.enabled);
        // A type in the change is ignored: the first row sends "LDAP" to a local record.
        EXPECT_EQ(directory.directory_type, row.base.directory_type);
        EXPECT_EQ(compact(directory.details), row.details);
    }

    UserDirectory ad = UserDirectory::fromLdapJson(json(R"({"type": "Active Directory"})"));
    UserDirectory::modifyLdap(json(R"({"schema": {"user": {"object_classes": ["p"]}}})"), ad);
    EXPECT_FALSE(ad.details.contains("schema")) << "an Active Directory record gets no schema";
}

TEST(UserDirectoryRecord, UrlRule)
{
    const struct
    {
        const char *url;
        bool passes;
    } rows[] = {
        { "https://idp.example.org/x", true },
        { "http://idp.example.org/", true },
        { "https://idp.example.org", false },
        { "HTTP://idp.example.org/x", true }, // QUrl lower-cases the scheme
        { "ftp://idp.example.org/x", false },
        { "http:///x", false },
        { "not a url", false },
        { "http://ho st/x", false },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.url);
        // A marker to show that the rule writes the error text when it refuses and leaves it alone
        // when it passes.
        QString error = "kept";
        const bool passes = vek::rest::urlRule(QString::fromLatin1(row.url), error);
        EXPECT_EQ(passes, row.passes);
        EXPECT_EQ(error, row.passes ? "kept" : "INVALID FORMAT");
    }
}

TEST(UserDirectoryRecord, TypeNames)
{
    // In the order of the type numbers, which start at 1, so type 3 stands at index 2.
    const QStringList names { "Local", "LDAP", "Active Directory", "OpenID Connect (OIDC)",
        "Security Assertion Markup Language (SAML)" };
    for (int type = 1; type <= 5; ++type) {
        EXPECT_EQ(UserDirectory::typeName(type), names.at(type - 1));
        EXPECT_EQ(UserDirectory::typeFromName(names.at(type - 1)), type);
    }
    EXPECT_EQ(UserDirectory::typeName(0), "content_invalid");
    EXPECT_EQ(UserDirectory::typeName(9), "content_invalid");
    // The lookup is case-sensitive and answers 0 for an unknown name.
    EXPECT_EQ(UserDirectory::typeFromName("ldap"), 0);
    EXPECT_EQ(vek::rest::directoryBaseKeys(), (QSet<QString> { "enabled", "name", "type" }));
}

} // namespace
