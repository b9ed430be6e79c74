#include "common/base/exception.h"
#include "common/rest/oidcdirectoryvalidator.h"
#include "common/rest/samldirectoryvalidator.h"
#include "ssofixture.h"

#include <functional>
#include <memory>

namespace vek::test {
namespace {

struct Row
{
    const char *name;
    std::vector<Edit> edits;
    QString result;
};

class SsoDirectoryValidatorTest : public SsoFixture
{
protected:
    using Make = std::function<std::unique_ptr<rest::SsoDirectoryValidator>()>;

    Make oidc()
    {
        return [this] { return std::make_unique<rest::OidcDirectoryValidator>(&registry); };
    }
    Make saml()
    {
        return [this] { return std::make_unique<rest::SamlDirectoryValidator>(&registry); };
    }

    // Each row on a fresh validator; only a directory that passes every check reaches "auth", once.
    void checkRows(const Make &make, const QString &fixture, const std::vector<Row> &rows)
    {
        const QVariantMap base = directoryFixture(fixture);
        for (const Row &row : rows) {
            SCOPED_TRACE(row.name);
            auth().reset();
            auth().setReply(OidcCheck, FakeAuth::Reply::accept());
            auth().setReply(SamlCheck, FakeAuth::Reply::accept());
            EXPECT_EQ(make()->validateNew(withEdits(base, row.edits)), row.result);
            EXPECT_EQ(auth().calls().size(), row.result.isEmpty() ? 1 : 0);
        }
    }

    QStringList failedTypes()
    {
        QStringList types;
        for (const auto &record : logged(1301))
            types.append(RecordingOutput::field(*record, "type"));
        return types;
    }
};

TEST_F(SsoDirectoryValidatorTest, OidcDirectory)
{
    checkRows(oidc(), "oidc",
        {
            { "complete", {}, "" },
            { "version 2.0", { { "version", "\"2.0\"" } }, "Unsupported version" },
            { "version as a number", { { "version", "1.0" } }, "INVALID" },
            { "no version", { { "version", nullptr } }, "MISSING" },
            { "type of another kind", { { "type", "\"Security Assertion Markup Language (SAML)\"" } }, "INVALID" },
            { "unknown top-level key", { { "extra", "1" } }, "INTERNAL" },
            { "empty user attribute", { { "user_identified_by", "\"\"" } }, "EMPTY" },
            { "login URL off the pattern", { { "sp/login_url", "\"https://scan.example/login/corp\"" } },
                "Login URL format does not match" },
            { "login URL without a path", { { "sp/login_url", "\"https://scan.example\"" } }, "INVALID FORMAT" },
            { "nothing after the login path", { { "sp/login_url", "\"https://scan.example/ssologin/oidc/\"" } },
                "Login URL format does not match" },
            { "logout URL of the other kind", { { "sp/logout_url", "\"https://scan.example/ssologout/saml/c\"" } },
                "Logout URL format does not match" },
            { "logout flag in capitals", { { "sp/support_logout_url", "\"TRUE\"" } }, "" },
            { "logout flag as a number", { { "sp/support_logout_url", "1" } }, "INVALID FORMAT" },
            { "logout flag without its URL", { { "sp/support_logout_url", "true" }, { "sp/logout_url", nullptr } },
                "Key 'logout_url' not found" },
            { "no logout URL, flag false", { { "sp/logout_url", nullptr } }, "" },
            { "client without secret", { { "sp/client_secret", nullptr } }, "MISSING" },
            { "private key in the client", { { "sp/private_key", "\"k\"" } }, "INTERNAL" },
            { "client as text", { { "sp", "\"x\"" } }, "EMPTY" },
            { "empty client", { { "sp", "{}" } }, "EMPTY" },
            { "empty provider", { { "idp", "{}" } }, "EMPTY" },
            { "provider without optional keys", { { "idp/issuer", nullptr }, { "idp/end_session_endpoint", nullptr } },
                "" },
            { "provider without user info", { { "idp/userinfo_endpoint", nullptr } }, "MISSING" },
            { "no claims", { { "idp/claims_supported", "[]" } }, "EMPTY" },
            { "claim as a number", { { "idp/claims_supported", "[1]" } }, "INVALID" },
            { "unknown provider key", { { "idp/jwks_uri", "\"https://id.example/keys\"" } }, "INTERNAL" },
            { "unknown mapping entry key", { { "role/details/0/extra", "1" } }, "INTERNAL" },
            { "mapped claim not declared", { { "role/details/0/key", "\"Groups\"" } }, "Unsupported matching key" },
            { "mapping without scope", { { "role/details/0/scope", nullptr } }, "MISSING" },
            { "mapped scope not declared", { { "role/details/0/scope", "\"email\"" } }, "Unsupported matching scope" },
            { "default role needs no claims",
                { { "idp/claims_supported", "[\"sub\"]" },
                    { "role", "{\"option\": \"default role\", \"details\": {\"default\": 1}}" } },
                "" },
        });
}

TEST_F(SsoDirectoryValidatorTest, SamlDirectory)
{
    checkRows(saml(), "saml",
        {
            { "complete", {}, "" },
            { "version 1.0", { { "version", "\"1.0\"" } }, "Unsupported version" },
            { "type of another kind", { { "type", "\"OpenID Connect (OIDC)\"" } }, "INVALID" },
            { "provider as text", { { "idp", "\"x\"" } }, "MISSING" },
            { "empty provider", { { "idp", "{}" } }, "MISSING" },
            { "service provider as text", { { "sp", "\"x\"" } }, "EMPTY" },
            { "validity as a number", { { "idp/valid_until", "5" } }, "INVALID" },
            { "no validity", { { "idp/valid_until", nullptr } }, "MISSING" },
            { "signing flag as a number", { { "idp/authn_request_signed", "2" } }, "INVALID FORMAT" },
            { "login binding without redirect", { { "idp/login_method/redirect", nullptr } }, "MISSING" },
            { "login binding as text", { { "idp/login_method", "\"x\"" } }, "MISSING" },
            { "unknown provider key", { { "idp/extra", "1" } }, "INTERNAL" },
            { "unknown binding key", { { "idp/login_method/extra", "1" } }, "INTERNAL" },
            { "login binding with redirect only", { { "idp/login_method/post", nullptr } }, "" },
            { "logout binding", { { "idp/logout_method", "{\"redirect\": \"https://id.example/saml/slo\"}" } }, "" },
            { "logout binding with a bad post",
                { { "idp/logout_method", "{\"redirect\": \"https://i.example/s\", \"post\": \"x\"}" } },
                "INVALID FORMAT" },
            { "login URL of the other kind", { { "sp/login_url", "\"https://scan.example/ssologin/oidc/corp\"" } },
                "Login URL format does not match" },
            { "logout URL off the pattern", { { "sp/logout_url", "\"https://scan.example/out\"" } },
                "Logout URL format does not match" },
            { "key flag without key", { { "sp/support_private_key", "true" }, { "sp/private_key", nullptr } },
                "Key 'private_key' not found" },
            { "every flag, no field",
                { { "sp/support_private_key", "true" }, { "sp/private_key", nullptr }, { "sp/logout_url", nullptr },
                    { "sp/support_entity_id", "true" } },
                "Key 'entity_id' not found" },
            { "empty entity id with its flag false", { { "sp/entity_id", "\"\"" } }, "EMPTY" },
            { "error URL", { { "sp/error_url", "\"https://scan.example/error\"" } }, "" },
            { "client id of the other kind", { { "sp/client_id", "\"x\"" } }, "INTERNAL" },
            { "mapping entry with a scope",
                { { "role",
                    "{\"option\": \"role mapping\", \"details\": [{\"key\": \"g\", \"scope\": \"s\", \"values\": "
                    "[{\"type\": \"regex\", \"condition\": \"a\", \"role_ids\": [1]}]}]}" } },
                "INTERNAL" },
        });
}

TEST_F(SsoDirectoryValidatorTest, RoleAssignment)
{
    const char *mapping = "{\"option\": \"role mapping\", \"details\": [{\"key\": \"g\", \"values\": "
                          "[{\"type\": \"regex\", \"condition\": \"a\", \"role_ids\": [1]}]}]}";
    const auto mapped = [mapping](std::vector<Edit> edits) {
        edits.insert(edits.begin(), Edit { "role", mapping });
        return edits;
    };
    checkRows(saml(), "saml",
        {
            { "default role that exists", {}, "" },
            { "default role that does not exist", { { "role/details/default", "99" } }, "User role doesn't exist" },
            { "default role as text", { { "role/details/default", "\"abc\"" } }, "INVALID FORMAT" },
            { "default role as numeric text", { { "role/details/default", "\"1\"" } }, "" },
            { "empty default details", { { "role/details", "{}" } }, "Invalid role details" },
            { "default details as a list", { { "role/details", "[1]" } }, "Invalid role details" },
            { "default details with another key", { { "role/details/other", "1" } }, "INTERNAL" },
            { "default details without default", { { "role/details", "{\"other\": 1}" } }, "INTERNAL" },
            { "option in other letter case", { { "role/option", "\"Default role\"" } }, "Invalid role option" },
            { "empty option", { { "role/option", "\"\"" } }, "EMPTY" },
            { "no option", { { "role/option", nullptr } }, "MISSING" },
            { "no details", { { "role/details", nullptr } }, "MISSING" },
            { "role as text", { { "role", "\"default role\"" } }, "MISSING" },
            { "role as a list", { { "role", "[]" } }, "MISSING" },
            { "unknown key in role", { { "role/extra", "1" } }, "INTERNAL" },
            { "mapping", mapped({}), "" },
            { "mapping with empty details", mapped({ { "role/details", "[]" } }), "Invalid role details" },
            { "mapping details as an object", mapped({ { "role/details", "{\"a\": 1}" } }), "Invalid role details" },
            { "mapping entry as text", mapped({ { "role/details/0", "\"x\"" } }), "Invalid format" },
            { "mapping entry without key", mapped({ { "role/details/0/key", nullptr } }), "MISSING" },
            { "mapping entry without values", mapped({ { "role/details/0/values", nullptr } }), "MISSING" },
            { "empty values", mapped({ { "role/details/0/values", "[]" } }), "EMPTY" },
            { "values as text", mapped({ { "role/details/0/values", "\"x\"" } }), "INVALID" },
            { "match value as text", mapped({ { "role/details/0/values/0", "\"x\"" } }), "Invalid format" },
            { "type in capitals", mapped({ { "role/details/0/values/0/type", "\"REGEX\"" } }),
                "Invalid matching type" },
            { "program type", mapped({ { "role/details/0/values/0/type", "\"program\"" } }), "" },
            { "no condition", mapped({ { "role/details/0/values/0/condition", nullptr } }), "MISSING" },
            { "condition that does not compile", mapped({ { "role/details/0/values/0/condition", "\"([\"" } }), "" },
            { "role ids as number and text", mapped({ { "role/details/0/values/0/role_ids", "[1, \"2\"]" } }), "" },
            { "role id not a number", mapped({ { "role/details/0/values/0/role_ids", "[1, \"abc\"]" } }),
                "INVALID FORMAT" },
            { "role id that does not exist", mapped({ { "role/details/0/values/0/role_ids", "[1, 99]" } }),
                "User role doesn't exist" },
            { "no role ids", mapped({ { "role/details/0/values/0/role_ids", "[]" } }), "EMPTY" },
            { "unknown key in a match value", mapped({ { "role/details/0/values/0/extra", "1" } }), "INTERNAL" },
            { "second entry fails", mapped({ { "role/details/1", "{\"key\": \"h\"}" } }), "MISSING" },
        });
}

TEST_F(SsoDirectoryValidatorTest, NoRolesFailEveryId)
{
    fake().setRows("setup.getAllRoles", {});
    checkRows(saml(), "saml", { { "default role", {}, "User role doesn't exist" } });
}

TEST_F(SsoDirectoryValidatorTest, DeepFailureLoggedInnermostFirst)
{
    const QVariantMap directory = withEdits(directoryFixture("saml"),
        { { "role",
            "{\"option\": \"role mapping\", \"details\": [{\"key\": \"g\", \"values\": "
            "[{\"type\": \"regex\", \"condition\": \"a\", \"role_ids\": [99]}]}]}" } });
    EXPECT_EQ(rest::SamlDirectoryValidator(&registry).validateNew(directory), "User role doesn't exist");
    EXPECT_EQ(failedTypes(),
        QStringList({ "MatchValue", "Match", "Role", "Security Assertion Markup Language (SAML)Directory" }));
}

TEST_F(SsoDirectoryValidatorTest, ModificationNeedsTheWholeDirectory)
{
    QVariantMap directory = directoryFixture("oidc");
    directory.remove("user_identified_by");
    EXPECT_EQ(rest::OidcDirectoryValidator(&registry).validateModification(directory), "MISSING");
    EXPECT_EQ(rest::OidcDirectoryValidator(&registry).validateModification(directoryFixture("oidc")), "");
}

// The provider settings as the module receives them: fields of false flags left out, the rest unchanged.
TEST_F(SsoDirectoryValidatorTest, WhatReachesTheAuthModule)
{
    struct Case
    {
        const char *name;
        Make make;
        const char *fixture;
        int mid;
        QStringList leftOut;
    };
    for (const Case &c : { Case { "oidc", oidc(), "oidc", OidcCheck, { "logout_url" } },
             Case { "saml", saml(), "saml", SamlCheck, { "private_key" } } }) {
        SCOPED_TRACE(c.name);
        auth().reset();
        auth().setReply(c.mid, FakeAuth::Reply::accept());
        const QVariantMap directory = directoryFixture(c.fixture);
        ASSERT_EQ(c.make()->validateNew(directory), "");
        QVariantMap sp = directory.value("sp").toMap();
        for (const QString &field : c.leftOut) {
            ASSERT_TRUE(sp.contains(field));
            sp.remove(field);
        }
        const QList<FakeAuth::Call> calls = auth().calls();
        ASSERT_EQ(calls.size(), 1);
        EXPECT_EQ(calls.first().mid, c.mid);
        EXPECT_EQ(calls.first().input, QVariantMap({ { "idp", directory.value("idp") }, { "sp", sp } }));
    }
}

TEST_F(SsoDirectoryValidatorTest, AuthModuleReplies)
{
    struct Case
    {
        const char *name;
        std::function<void(int mid)> script;
        QString result;
    };
    const std::vector<Case> cases {
        { "accept", [](int mid) { auth().setReply(mid, FakeAuth::Reply::accept()); }, "" },
        { "positive rc", [](int mid) { auth().setReply(mid, FakeAuth::Reply::refuse(3, std::nullopt)); }, "" },
        { "no rc", [](int mid) { auth().setReply(mid, FakeAuth::Reply::withoutRc()); }, "" },
        { "refuse with text",
            [](int mid) { auth().setReply(mid, FakeAuth::Reply::refuse(-1, QString("Bad issuer certificate"))); },
            "Bad issuer certificate" },
        { "refuse without text", [](int mid) { auth().setReply(mid, FakeAuth::Reply::refuse(-2, std::nullopt)); },
            "Rejected by the authentication module" },
        { "refuse with empty text", [](int mid) { auth().setReply(mid, FakeAuth::Reply::refuse(-1, QString())); },
            "Rejected by the authentication module" },
        { "refuse with rc -2^32",
            [](int mid) { auth().setReply(mid, FakeAuth::Reply::refuse(-4294967296, QString("far"))); }, "far" },
        { "throw", [](int mid) { auth().setThrow(mid, std::make_exception_ptr(vek::Exception("module crashed"))); },
            "Extension invoke failed" },
    };
    for (const auto &[kind, make] : { std::pair { "oidc", oidc() }, std::pair { "saml", saml() } }) {
        const int mid = QString(kind) == "oidc" ? OidcCheck : SamlCheck;
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(kind) + " " + c.name);
            auth().reset();
            c.script(mid);
            EXPECT_EQ(make()->validateNew(directoryFixture(kind)), c.result);
        }
    }
}

TEST_F(SsoDirectoryValidatorTest, NoAuthModuleLoaded)
{
    Extension::ExtensionManager bare;
    registry.add(&bare);
    EXPECT_EQ(rest::SamlDirectoryValidator(&registry).validateNew(directoryFixture("saml")), "Extension invoke failed");
    registry.add(&manager);
}

} // namespace
} // namespace vek::test
