#include "common/base/exception.h"
#include "common/rest/oidcconnector.h"
#include "common/rest/ssoconnector.h"
#include "common/rest/ssorole.h"
#include "jsontext.h"
#include "ssofixture.h"

#include <algorithm>
#include <limits>

namespace vek::test {
namespace {

using rest::SsoConnector;
using rest::UserDirectory;

constexpr quint64 DirectoryId = 42;

// The "auth" message ids of one connector kind.
struct Kind
{
    const char *fixture;
    int setUp;
    int request;
    int response;
    int release;
    const char *prefix;
};
const Kind Oidc { "oidc", 2012, 2020, 2021, 2013, "oidc" };
const Kind Saml { "saml", 1013, 1020, 1021, 1014, "saml" };

// A fixture directory as the feature hands it to the manager: converted by its type, with an id.
UserDirectory directoryOf(const char *fixture, const std::vector<Edit> &edits = {})
{
    const QVariantMap data = withEdits(directoryFixture(fixture), edits);
    const int type = UserDirectory::typeFromName(data.value("type").toString());
    UserDirectory directory
        = type == UserDirectory::Local ? UserDirectory::fromLocalJson(data) : UserDirectory::fromSsoJson(type, data);
    directory.id = DirectoryId;
    return directory;
}

QStringList sorted(QStringList list)
{
    std::sort(list.begin(), list.end());
    return list;
}

FakeAuth::Reply replyWithoutRc(const QVariantMap &output)
{
    FakeAuth::Reply reply = FakeAuth::Reply::answer(0, output);
    reply.rc.reset();
    return reply;
}

class SsoConnectorTest : public SsoFixture
{
protected:
    void SetUp() override
    {
        SsoFixture::SetUp();
        auth().setConnectorIds(Oidc.setUp, Oidc.prefix);
        auth().setConnectorIds(Saml.setUp, Saml.prefix);
        clearLog();
    }

    std::shared_ptr<SsoConnector> create(const UserDirectory &directory)
    {
        return rest::createSsoConnector(directory, &registry);
    }

    // The ids of the connectors' records, in order.
    QList<quint64> connectorLogs() { return loggedIds(3940, 3942); }
};

TEST_F(SsoConnectorTest, Creation)
{
    struct Case
    {
        const char *name;
        const char *fixture;
        std::vector<Edit> edits;
        std::function<void()> script; // the set-up answer; the ids of SetUp when empty
        bool created;
        QList<quint64> logged;
        int setUpCalls;
    };
    const auto setUpAnswer = [](const FakeAuth::Reply &reply) {
        return [reply] {
            auth().setReply(Oidc.setUp, reply);
            auth().setReply(Saml.setUp, reply);
        };
    };
    const QVariantMap idOutput { { "id", "oidc-1" } };
    const std::vector<Case> cases {
        { "OpenID Connect", "oidc", {}, {}, true, {}, 1 },
        { "SAML", "saml", {}, {}, true, {}, 1 },
        { "another type", "local", {}, {}, false, {}, 0 },
        { "no role section", "saml", { { "role", nullptr } }, {}, false, { 3940 }, 0 },
        { "empty role option", "oidc", { { "role/option", "\"\"" } }, {}, false, { 3940 }, 0 },
        { "role mapping given a map", "oidc", { { "role/details", R"({"default": 1})" } }, {}, false, { 3941 }, 0 },
        { "role mapping given an empty list", "oidc", { { "role/details", "[]" } }, {}, false, { 3941 }, 0 },
        { "default role given a list", "saml", { { "role/details", R"([{"key": "uid", "values": []}])" } }, {}, false,
            { 3941 }, 0 },
        { "default role given an empty map", "saml", { { "role/details", "{}" } }, {}, false, { 3941 }, 0 },
        { "option in another letter case", "saml", { { "role/option", "\"Default Role\"" } }, {}, false, { 3941 }, 0 },
        { "module answers rc 1", "oidc", {}, setUpAnswer(FakeAuth::Reply::answer(1, idOutput)), false, {}, 1 },
        { "module refuses", "oidc", {}, setUpAnswer(FakeAuth::Reply::refuse(-1, QString("bad issuer"))), false, {}, 1 },
        { "rc -2^32, 0 in its low 32 bits", "oidc", {}, setUpAnswer(FakeAuth::Reply::answer(-4294967296, idOutput)),
            false, {}, 1 },
        { "reply without rc", "oidc", {}, setUpAnswer(replyWithoutRc(idOutput)), true, {}, 1 },
        { "module throws", "oidc", {},
            [] { auth().setThrow(Oidc.setUp, std::make_exception_ptr(Exception("module crashed"))); }, false, { 3942 },
            1 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auth().reset();
        auth().setConnectorIds(Oidc.setUp, Oidc.prefix);
        auth().setConnectorIds(Saml.setUp, Saml.prefix);
        if (c.script)
            c.script();
        clearLog();
        const UserDirectory directory = directoryOf(c.fixture, c.edits);
        const std::shared_ptr<SsoConnector> connector = create(directory);
        EXPECT_EQ(connector != nullptr, c.created);
        EXPECT_EQ(connectorLogs(), c.logged);
        EXPECT_EQ(auth().calls().size(), c.setUpCalls);
        if (connector) {
            EXPECT_EQ(connector->directoryId(), DirectoryId);
            EXPECT_EQ(connector->connectorId(),
                QString("%1-1").arg(directory.directory_type == UserDirectory::Oidc ? "oidc" : "saml"));
        }
    }
}

TEST_F(SsoConnectorTest, EachCallSendsItsInputUnderTheKindsMessageId)
{
    for (const Kind &kind : { Oidc, Saml }) {
        SCOPED_TRACE(kind.fixture);
        auth().reset();
        auth().setConnectorIds(kind.setUp, kind.prefix);
        auth().setReply(kind.request, FakeAuth::Reply::accept());
        auth().setReply(kind.response, FakeAuth::Reply::accept());
        auth().setReply(kind.release, FakeAuth::Reply::refuse(-5, QString("gone")));
        const UserDirectory directory = directoryOf(kind.fixture);
        const std::shared_ptr<SsoConnector> connector = create(directory);
        ASSERT_TRUE(connector);
        QVariantMap output;
        connector->request(&output);
        const QVariantMap providerAnswer { { "code", "c0de" }, { "state", "st4te" } };
        connector->response(providerAnswer, &output);
        connector->release();

        const QList<FakeAuth::Call> calls = auth().calls();
        ASSERT_EQ(calls.size(), 4);
        QVariantMap expectedSp = directory.details.value("sp").toMap();
        if (kind.setUp == Oidc.setUp)
            expectedSp.insert("scopes", QStringList { "profile" });
        EXPECT_EQ(calls[0].mid, kind.setUp);
        EXPECT_EQ(
            calls[0].input, (QVariantMap { { "idp", directory.details.value("idp").toMap() }, { "sp", expectedSp } }));
        const QVariantMap connectorId { { "id", QString("%1-1").arg(kind.prefix) } };
        EXPECT_EQ(calls[1].mid, kind.request);
        EXPECT_EQ(calls[1].input, connectorId);
        EXPECT_EQ(calls[2].mid, kind.response);
        EXPECT_EQ(calls[2].input, providerAnswer);
        EXPECT_EQ(calls[3].mid, kind.release);
        EXPECT_EQ(calls[3].input, connectorId);
    }
}

TEST_F(SsoConnectorTest, OpenIdConnectScopes)
{
    struct Case
    {
        const char *name;
        const char *role;
        QStringList scopes;
    };
    const std::vector<Case> cases {
        { "named by the mapping entries",
            R"({"option": "role mapping", "details": [{"key": "a", "scope": "profile", "values": []},
                {"key": "b", "scope": "email", "values": []}, {"key": "c", "scope": "profile", "values": []},
                {"key": "d", "scope": "", "values": []}]})",
            { "email", "profile" } },
        { "default role", R"({"option": "default role", "details": {"default": 1}})", { "profile" } },
        { "entries without scope", R"({"option": "role mapping", "details": [{"key": "a", "values": []}]})", {} },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auth().reset();
        auth().setConnectorIds(Oidc.setUp, Oidc.prefix);
        const UserDirectory directory = directoryOf("oidc", { { "role", c.role } });
        ASSERT_TRUE(create(directory));
        const QVariant scopes = auth().calls(Oidc.setUp).value(0).input.value("sp").toMap().value("scopes");
        EXPECT_TRUE(scopes.isValid());
        EXPECT_EQ(sorted(scopes.toStringList()), c.scopes);
        // The directory handed in keeps its settings.
        EXPECT_FALSE(directory.details.value("sp").toMap().contains("scopes"));
    }
}

TEST_F(SsoConnectorTest, RequestAndResponsePassRcAndOutputThrough)
{
    struct Case
    {
        const char *name;
        std::function<void(int mid)> script;
        int rc;
        bool outputReplaced;
        bool logged; // 3942
    };
    const QVariantMap answer { { "redirect", "https://id.example/authorize?state=q1" } };
    const std::vector<Case> cases {
        { "rc 0", [&](int mid) { auth().setReply(mid, FakeAuth::Reply::answer(0, answer)); }, 0, true, false },
        { "positive rc", [&](int mid) { auth().setReply(mid, FakeAuth::Reply::answer(1, answer)); }, 1, true, false },
        { "no rc", [&](int mid) { auth().setReply(mid, replyWithoutRc(answer)); }, 0, true, false },
        { "negative rc", [&](int mid) { auth().setReply(mid, FakeAuth::Reply::answer(-3, answer)); }, -3, false,
            false },
        { "rc -2^32", [&](int mid) { auth().setReply(mid, FakeAuth::Reply::answer(-4294967296, answer)); },
            std::numeric_limits<int>::min(), false, false },
        { "rc 2^32", [&](int mid) { auth().setReply(mid, FakeAuth::Reply::answer(4294967296, answer)); },
            std::numeric_limits<int>::max(), true, false },
        { "throw", [](int mid) { auth().setThrow(mid, std::make_exception_ptr(Exception("module crashed"))); }, -1,
            false, true },
    };
    const std::shared_ptr<SsoConnector> connector = create(directoryOf("saml"));
    ASSERT_TRUE(connector);
    const QVariantMap before { { "before", true } };
    for (const Case &c : cases) {
        for (const int mid : { Saml.request, Saml.response }) {
            SCOPED_TRACE(std::string(c.name) + (mid == Saml.request ? " request" : " response"));
            c.script(mid);
            clearLog();
            QVariantMap output = before;
            const int rc = mid == Saml.request ? connector->request(&output)
                                               : connector->response({ { "SAMLResponse", "PHNhbWw+" } }, &output);
            EXPECT_EQ(rc, c.rc);
            EXPECT_EQ(output, c.outputReplaced ? answer : before);
            EXPECT_EQ(connectorLogs(), c.logged ? QList<quint64> { 3942 } : QList<quint64> {});
        }
    }
    // A reply without "output" empties the caller's map.
    auth().setReply(Saml.request, FakeAuth::Reply::accept());
    QVariantMap output = before;
    EXPECT_EQ(connector->request(&output), 0);
    EXPECT_EQ(output, QVariantMap());
}

TEST_F(SsoConnectorTest, RoleMapping)
{
    rest::SsoRoleMatcher matcher;
    EXPECT_FALSE(matcher.isModifiable());
    ASSERT_TRUE(matcher.configure(jsonValue(R"([
        {"key": "dept", "values": [{"condition": "^eng", "role_ids": [3]}, {"condition": "sales", "role_ids": [4]}]},
        {"key": "title", "values": [{"type": "program", "condition": "^l.ad$", "role_ids": [5]}]}])")));
    struct Case
    {
        const char *name;
        QVariantMap identity;
        QVariantList roles;
    };
    const std::vector<Case> cases {
        { "first condition", { { "dept", "engineering" } }, { 3 } },
        { "unanchored search", { { "dept", "presales" } }, { 4 } },
        { "first rule without a match", { { "dept", "Engineering" }, { "title", "lead" } }, { 5 } },
        { "first matching rule decides", { { "dept", "engineering" }, { "title", "lead" } }, { 3 } },
        { "a program condition is a pattern", { { "title", "load" } }, { 5 } },
        { "no condition matches", { { "dept", "legal" }, { "title", "intern" } }, {} },
        { "neither attribute", { { "mail", "a@example.org" } }, {} },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(matcher.roleIds(c.identity), c.roles);
    }
    // An empty list is refused and keeps the rules.
    EXPECT_FALSE(matcher.configure(QVariantList()));
    EXPECT_FALSE(matcher.configure(jsonValue(R"({"default": 3})")));
    EXPECT_EQ(matcher.roleIds({ { "dept", "engineering" } }), QVariantList { 3 });
    // A pattern that does not compile never matches; configuring again replaces the rules.
    ASSERT_TRUE(matcher.configure(jsonValue(R"([{"key": "dept", "values": [{"condition": "(", "role_ids": [9]}]}])")));
    EXPECT_EQ(matcher.roleIds({ { "dept", "(" } }), QVariantList());
    EXPECT_EQ(matcher.roleIds({ { "dept", "engineering" } }), QVariantList());
}

TEST_F(SsoConnectorTest, DefaultRole)
{
    rest::SsoDefaultRole role;
    EXPECT_TRUE(role.isModifiable());
    EXPECT_FALSE(role.configure(QVariantMap()));
    EXPECT_FALSE(role.configure(jsonValue(R"([{"default": 7}])")));
    ASSERT_TRUE(role.configure(jsonValue(R"({"default": 7})")));
    EXPECT_EQ(role.roleIds({}), QVariantList { 7 });
    EXPECT_EQ(role.roleIds({ { "uid", "anyone" } }), QVariantList { 7 });
}

TEST_F(SsoConnectorTest, UserInfo)
{
    struct Case
    {
        const char *name;
        const char *fixture;
        std::vector<Edit> edits;
        QVariantMap identity;
        QVariantMap added; // empty: the identity stays as it was
    };
    const std::vector<Case> cases {
        { "default role", "saml",
            { { "user_identified_by", "\"${given} ${family}\"" }, { "role/details", R"({"default": 7})" } },
            { { "given", "A" }, { "family", "B" } },
            { { "sso_display_name", "A B" }, { "roles", QVariantList { 7 } }, { "role_modifiable", true } } },
        { "mapped roles", "oidc", { { "user_identified_by", "\"${email}\"" } },
            { { "groups", "admins" }, { "email", "a@example.org" } },
            { { "sso_display_name", "a@example.org" }, { "roles", QVariantList { 1, "2" } },
                { "role_modifiable", false } } },
        { "no roles", "oidc", { { "user_identified_by", "\"${email}\"" } },
            { { "groups", "users" }, { "email", "a@example.org" } }, {} },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::shared_ptr<SsoConnector> connector = create(directoryOf(c.fixture, c.edits));
        ASSERT_TRUE(connector);
        QVariantMap identity = c.identity;
        connector->userInfo(identity);
        QVariantMap expected = c.identity;
        expected.insert(c.added);
        EXPECT_EQ(identity, expected);
    }
}

TEST(ExpandPlaceholders, Table)
{
    struct Case
    {
        const char *text;
        QVariantMap values;
        QString expanded;
    };
    const QVariantMap given { { "given", "A" }, { "family", "B" } };
    const std::vector<Case> cases {
        { "${given} ${family}", given, "A B" },
        { "${given} ${family}", { { "given", "A" } }, "A " },
        { "no placeholders", given, "no placeholders" },
        { "${given}-${given}", given, "A-A" },
        { "${given}${family}!", given, "AB!" },
        { "${} and $given", given, "${} and $given" },
        { "${Given}", given, "" },
        { "${count}", { { "count", 3 } }, "3" },
        { "${given} ${} ${given}", given, "A ${} A" },
        { "${given} ${family}", { { "given", "${family}" }, { "family", "B" } }, "${family} B" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(rest::expandPlaceholders(c.text, c.values), c.expanded);
    }
}

// Claims made of placeholders are copied, not expanded: the name is no longer than the template and the claims.
TEST(ExpandPlaceholders, ClaimsOfPlaceholdersDoNotGrowTheName)
{
    const QString text = QStringLiteral("${given} ${family}");
    const QString claim = QStringLiteral("${given}${family}").repeated(1000);
    const QString expanded = rest::expandPlaceholders(text, { { "given", claim }, { "family", claim } });
    EXPECT_LE(expanded.size(), text.size() + 2 * claim.size());
    EXPECT_TRUE(expanded == claim + ' ' + claim) << expanded.left(100).toStdString();
}

// Failed calls carry the provider settings and the provider's answer; none of it reaches the log.
TEST_F(SsoConnectorTest, NoSecretOrProviderAnswerIsLogged)
{
    const auto crash = [](int mid) { auth().setThrow(mid, std::make_exception_ptr(Exception("module crashed"))); };
    crash(Oidc.setUp);
    crash(Saml.setUp);
    EXPECT_FALSE(create(directoryOf("oidc")));
    ASSERT_EQ(auth().calls(Oidc.setUp).value(0).input.value("sp").toMap().value("client_secret"), "s3cret");
    EXPECT_FALSE(create(directoryOf("saml", { { "sp/support_private_key", "true" } })));
    ASSERT_EQ(auth().calls(Saml.setUp).value(0).input.value("sp").toMap().value("private_key"),
        "-----BEGIN PRIVATE KEY-----");

    auth().setConnectorIds(Saml.setUp, Saml.prefix);
    const std::shared_ptr<SsoConnector> connector = create(directoryOf("saml"));
    ASSERT_TRUE(connector);
    auth().setReply(Saml.request, FakeAuth::Reply::answer(0, { { "redirect", "https://id.example/?state=q1" } }));
    QVariantMap output;
    EXPECT_EQ(connector->request(&output), 0);
    crash(Saml.response);
    EXPECT_EQ(connector->response({ { "SAMLResponse", "PHNhbWw+YXNzZXJ0aW9u" } }, &output), -1);
    crash(Saml.release);
    connector->release();

    EXPECT_EQ(connectorLogs(), (QList<quint64> { 3942, 3942, 3942, 3942 }));
    EXPECT_EQ(loggedFields(3942).value(0), "reason=module crashed|mid=2012");
    expectNotLogged({ "s3cret", "BEGIN PRIVATE KEY", "state=q1", "PHNhbWw+YXNzZXJ0aW9u" });
}

} // namespace
} // namespace vek::test
