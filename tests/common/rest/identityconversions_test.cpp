/*
 * Tests the conversions between JSON and the types used for LDAP servers, access rights and single
 * sign-on settings. Most are checked in both directions: a value is read, compared, then written
 * and compared again. Unusable input does not raise an error in these conversions; it turns into
 * 0, an empty value or the name "content_invalid", and the tables pin down which. The single
 * sign-on test instead edits a map in place and checks what is left.
 */
#include "common/rest/ldapserver.h"
#include "common/rest/rights.h"
#include "common/rest/ssofields.h"
#include "jsontext.h"

#include <gtest/gtest.h>

#include <ostream>

// Kept outside the unnamed namespace, where GoogleTest would not find it for a QString.
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

using namespace vek::rest;
using vek::test::compact;
using vek::test::json;

TEST(IdentityConversions, Tables)
{
    EXPECT_EQ(ldapEncryptionTypes(), (QMap<QString, int> { { "None", 1 }, { "SSL", 2 }, { "StartTLS", 3 } }));
    EXPECT_EQ(restRightsVocabulary(), (QSet<QString> { "read", "write", "selfonly", "anyone" }));
}

// Names are matched with case: "ssl" gives 0, the number for an unknown name, and 0 reads back as
// "content_invalid".
TEST(IdentityConversions, EncryptionNames)
{
    const struct
    {
        const char *name;
        int number;
        const char *readBack;
    } rows[] = {
        { "None", 1, "None" },
        { "SSL", 2, "SSL" },
        { "StartTLS", 3, "StartTLS" },
        { "ssl", 0, "content_invalid" },
        { "", 0, "content_invalid" },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ldapEncryptionFromName(row.name), row.number);
        EXPECT_EQ(ldapEncryptionName(row.number), row.readBack);
    }
    // One past the last valid number, 3; it gets the same name as 0.
    EXPECT_EQ(ldapEncryptionName(4), "content_invalid");
}

TEST(IdentityConversions, LdapServers)
{
    const struct
    {
        const char *name;
        const char *entry;
        const char *host;
        int port, encryption;
        // The normal form, not the input text: scheme gone, port a number, and an unknown
        // encryption such as "TLS" replaced by "content_invalid".
        const char *readBack;
    } rows[] = {
        { "plain", R"({"host": "ldap.example.org", "port": 389, "encryption": "None"})", "ldap.example.org", 389, 1,
            R"({"encryption":"None","host":"ldap.example.org","port":389})" },
        { "scheme removed", R"({"host": "ldap://a.example.org", "port": "636", "encryption": "SSL"})", "a.example.org",
            636, 2, R"({"encryption":"SSL","host":"a.example.org","port":636})" },
        { "capitalised secure scheme", R"({"host": "LDAPS://b.example.org", "port": 636, "encryption": "StartTLS"})",
            "b.example.org", 636, 3, R"({"encryption":"StartTLS","host":"b.example.org","port":636})" },
        { "mixed case scheme inside the text", R"({"host": "x-LdAp://c", "port": 1, "encryption": "None"})", "x-c", 1,
            1, R"({"encryption":"None","host":"x-c","port":1})" },
        { "both schemes", R"({"host": "ldaps://ldap://d", "port": 1, "encryption": "None"})", "d", 1, 1,
            R"({"encryption":"None","host":"d","port":1})" },
        { "unknown encryption", R"({"host": "e", "port": 1, "encryption": "TLS"})", "e", 1, 0,
            R"({"encryption":"content_invalid","host":"e","port":1})" },
        { "port not numeric", R"({"host": "f", "port": "x", "encryption": "None"})", "f", 0, 1,
            R"({"encryption":"None","host":"f","port":0})" },
        { "nothing", "{}", "", 0, 0, R"({"encryption":"content_invalid","host":"","port":0})" },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const LdapServer server = ldapServerFromJson(json(row.entry));
        EXPECT_EQ(server.host, row.host);
        EXPECT_EQ(server.port, row.port);
        EXPECT_EQ(server.encryption, row.encryption);
        EXPECT_EQ(compact(ldapServerToJson(server)), row.readBack);
    }
}

// An array, text that is not JSON and an empty text all give empty rights, just like "{}". A
// category without levels is different: it stays, with an empty list.
TEST(IdentityConversions, Rights)
{
    const struct
    {
        const char *name;
        const char *text;
        Rights rights;
    } rows[] = {
        { "two categories", R"({"users": ["read", "write"], "fetch": ["anyone"]})",
            { { "fetch", { "anyone" } }, { "users", { "read", "write" } } } },
        { "empty levels", R"({"users": []})", { { "users", {} } } },
        { "empty object", "{}", {} },
        { "array", R"(["read"])", {} },
        { "not JSON", "users=read", {} },
        { "empty text", "", {} },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const Rights rights = rightsFromJson(row.text);
        EXPECT_EQ(rights, row.rights);
        // Compares rights, not texts, so it also holds for malformed input: "users=read" gives no
        // rights, which are written and read back as none.
        EXPECT_EQ(rightsFromJson(compact(rightsToJson(rights))), rights) << "round trip";
    }
}

// A field is removed only when its support member says no, which may be false, "false" or 0.
// Without a support member the field stays.
TEST(IdentityConversions, UnsupportedSsoFields)
{
    // A fragment without braces, so that each row can put its support members in front.
    const char *const fields = R"("logout_url": "https://idp/out", "private_key": "k", "entity_id": "e")";
    const struct
    {
        const char *name;
        // Ends with a comma unless empty, because the three fields follow directly in the joined
        // text.
        QByteArray support;
        const char *kept; // the three fields left, in this order
    } rows[] = {
        { "no support members", "", "logout_url private_key entity_id" },
        { "all supported", R"("support_logout_url": true, "support_private_key": "true", "support_entity_id": 1,)",
            "logout_url private_key entity_id" },
        { "logout unsupported", R"("support_logout_url": false,)", "private_key entity_id" },
        { "all unsupported", R"("support_logout_url": false, "support_private_key": "false", "support_entity_id": 0,)",
            "" },
        { "key unsupported as text", R"("support_private_key": "false",)", "logout_url entity_id" },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QVariantMap given = json("{" + row.support + fields + "}");
        // Kept unchanged for the comparison below, as the removal works on its argument.
        QVariantMap entity = given;
        removeUnsupportedSsoFields(entity);
        QStringList kept;
        // This fixed order decides how the kept text reads, since the map itself would sort the
        // keys.
        for (const char *field : { "logout_url", "private_key", "entity_id" }) {
            if (entity.contains(field))
                kept.append(field);
        }
        EXPECT_EQ(kept.join(' '), row.kept);
        // The support members must survive with their values unchanged, including those that
        // caused a removal.
        for (auto it = given.cbegin(); it != given.cend(); ++it) {
            if (it.key().startsWith("support_")) {
                EXPECT_EQ(entity.value(it.key()), it.value()) << "support members stay";
            }
        }
    }
}

} // namespace
