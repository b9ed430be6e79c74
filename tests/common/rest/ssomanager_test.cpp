#include "common/base/eventloopthread.h"
#include "common/base/exception.h"
#include "common/rest/sessionhandler.h"
#include "common/rest/sharedsessionhandler.h"
#include "common/rest/ssoconnector.h"
#include "common/rest/ssomanager.h"
#include "sessionfixture.h"
#include "ssofixture.h"
#include "waituntil.h"

#include <atomic>
#include <thread>

namespace vek::test {
namespace {

using rest::SsoManager;
using rest::UserDirectory;

constexpr int SamlSetUp = 1013;
constexpr int SamlRelease = 1014;
constexpr int OidcSetUp = 2012;
constexpr int OidcRequest = 2020;
constexpr int OidcRelease = 2013;
constexpr int SamlRequest = 1020;

const QString Address = QStringLiteral("10.0.0.1");

// The manager over the real directory feature, with the in-memory session store on its own thread. "alpha"
// is a SAML directory, "beta" an OpenID Connect one; the fake "auth" hands out connector ids "saml-1",
// "oidc-1" and so on.
class SsoManagerTest : public SsoFixture
{
public:
    enum Active { None, Alpha, Beta, Other };

    using IdentityFixture::directories;
    using SettingsFixture::fake;
    using SsoFixture::auth;

    void SetUp() override
    {
        SsoFixture::SetUp();
        auth().setConnectorIds(SamlSetUp, "saml");
        auth().setConnectorIds(OidcSetUp, "oidc");
        tables.addUserRow({ 0, "anna", "Anna", "{}", 1, "", local, "{}", "1" });
        owner.start();
        sessionStore = std::make_unique<rest::SessionHandler>(users.get(), &clock);
        {
            [[maybe_unused]] const QtHandOffScope handOff;
            sessionStore->moveToThread(&owner);
        }
        userManager.init(store.get(), sessionStore.get());
        registry.add(&sso);
    }
    void TearDown() override
    {
        {
            [[maybe_unused]] const QtHandOffScope handOff;
            QMetaObject::invokeMethod(
                sessionStore.get(), [this] { sessionStore.reset(); }, Qt::BlockingQueuedConnection);
        }
        owner.stopAndWait();
        SsoFixture::TearDown();
    }

    UserDirectory record(const char *fixture, const char *name, bool enabled)
    {
        QVariantMap data = directoryFixture(fixture);
        if (QLatin1String(fixture) == "saml") // with its private key
            data = withEdits(data, { { "sp/support_private_key", "true" } });
        data.insert("name", name);
        data.insert("enabled", enabled);
        return UserDirectory::fromSsoJson(UserDirectory::typeFromName(data.value("type").toString()), data);
    }
    // Stores the directory without the feature's hand-over.
    UserDirectory stored(const char *fixture, const char *name, bool enabled)
    {
        UserDirectory directory = record(fixture, name, enabled);
        QString error;
        directory.id = directories->addDirectory(directory, error);
        EXPECT_NE(directory.id, 0u) << error.toStdString();
        return directory;
    }
    void storeAlpha(bool enabled = true) { alpha = stored("saml", "alpha", enabled); }
    void storeBeta(bool enabled = true) { beta = stored("oidc", "beta", enabled); }
    void activateAlpha()
    {
        storeAlpha();
        ASSERT_TRUE(sso.activateDirectory(alpha));
    }

    // Through the store's entity operations, as a REST request makes them.
    quint64 add(const char *fixture, const char *name, bool enabled)
    {
        QVariantMap data = directoryFixture(fixture);
        data.insert("name", name);
        data.insert("enabled", enabled);
        QString error;
        const quint64 id = directories->add(rest::DIRECTORY, data, &error, QString());
        EXPECT_NE(id, 0u) << error.toStdString();
        return id;
    }
    bool update(quint64 id, const QVariantMap &data)
    {
        QString error;
        const bool updated = directories->update(rest::DIRECTORY, id, data, &error, QString());
        EXPECT_EQ(error, "");
        return updated;
    }
    bool remove(quint64 id)
    {
        QString error;
        const bool removed = directories->remove(&error, rest::DIRECTORY, id, QString());
        EXPECT_EQ(error, "");
        return removed;
    }

    Active active() const
    {
        const quint64 id = sso.activeDirectoryId();
        EXPECT_EQ(sso.activeConnector() != nullptr, id != 0);
        return id == 0 ? None : id == alpha.id ? Alpha : id == beta.id ? Beta : Other;
    }
    // The connector ids released since the call with that index.
    QStringList released(int fromCall) const
    {
        QStringList ids;
        for (const FakeAuth::Call &call : auth().calls().mid(fromCall)) {
            if (call.mid == SamlRelease || call.mid == OidcRelease)
                ids.append(call.input.value("id").toString());
        }
        return ids;
    }
    // The ids of the manager's records, in order.
    QList<quint64> managerLogs() { return loggedIds(3943, 3947); }
    QString login(const QString &sessionId)
    {
        QString token;
        QString errorType;
        EXPECT_TRUE(sessionStore->addSession("anna", sessionId, Address, token, errorType)) << errorType.toStdString();
        return token;
    }
    bool sessionAlive(const QString &sessionId) const
    {
        return sessionStore->getUserForSession(sessionId, Address, QString()).id != 0;
    }

    ManualClock clock;
    EventLoopThread owner;
    std::unique_ptr<rest::SessionHandler> sessionStore;
    SsoManager sso { &registry };
    UserDirectory alpha;
    UserDirectory beta;
};

// What a transition leaves: the directory served, the connectors released, alpha's stored flag, the
// manager's records and whether the login session made before it ended.
struct Outcome
{
    bool result;
    SsoManagerTest::Active active;
    QStringList released;
    bool alphaEnabled;
    QList<quint64> logged;
    bool sessionsEnded;
};

struct Transition
{
    const char *name;
    std::function<void(SsoManagerTest &)> before;
    std::function<bool(SsoManagerTest &)> change;
    Outcome outcome;
};

void PrintTo(const Transition &transition, std::ostream *os)
{
    *os << transition.name;
}

class SsoTransitionTest : public SsoManagerTest, public ::testing::WithParamInterface<Transition>
{
};

void refuseSetUp(int mid)
{
    FakeAuth::instance().setReply(mid, FakeAuth::Reply::answer(1, {}));
}

TEST_P(SsoTransitionTest, Outcome)
{
    const Transition &transition = GetParam();
    transition.before(*this);
    if (HasFatalFailure())
        return;
    login("s1");
    ASSERT_TRUE(sessionAlive("s1"));
    const int callsBefore = auth().calls().size();
    clearLog();

    EXPECT_EQ(transition.change(*this), transition.outcome.result);

    const Outcome &expected = transition.outcome;
    EXPECT_EQ(active(), expected.active);
    EXPECT_EQ(released(callsBefore), expected.released);
    if (alpha.id != 0) {
        EXPECT_EQ(directoryTable.row(alpha.id).enabled, expected.alphaEnabled);
    }
    EXPECT_EQ(managerLogs(), expected.logged);
    EXPECT_EQ(!sessionAlive("s1"), expected.sessionsEnded);
}

const std::vector<Transition> ManagerTransitions {
    { "StartWithoutActiveDirectory", [](SsoManagerTest &t) { t.storeAlpha(false); },
        [](SsoManagerTest &t) {
            t.sso.start();
            return true;
        },
        { true, SsoManagerTest::None, {}, false, {}, false } },
    { "StartWithActiveDirectory", [](SsoManagerTest &t) { t.storeAlpha(); },
        [](SsoManagerTest &t) {
            t.sso.start();
            return true;
        },
        { true, SsoManagerTest::Alpha, {}, true, { 3943 }, true } },
    { "ActivateWithNoneActive", [](SsoManagerTest &t) { t.storeBeta(); },
        [](SsoManagerTest &t) { return t.sso.activateDirectory(t.beta); },
        { true, SsoManagerTest::Beta, {}, true, { 3943 }, true } },
    { "ActivateEnabled",
        [](SsoManagerTest &t) {
            t.activateAlpha();
            t.storeBeta();
        },
        [](SsoManagerTest &t) { return t.sso.activateDirectory(t.beta); },
        { true, SsoManagerTest::Beta, { "saml-1" }, false, { 3943 }, true } },
    { "ActivateDisabled",
        [](SsoManagerTest &t) {
            t.activateAlpha();
            t.storeBeta(false);
        },
        [](SsoManagerTest &t) { return t.sso.activateDirectory(t.beta); },
        { false, SsoManagerTest::Alpha, {}, true, {}, false } },
    { "ActivateFailing",
        [](SsoManagerTest &t) {
            t.activateAlpha();
            t.storeBeta();
            refuseSetUp(OidcSetUp);
        },
        [](SsoManagerTest &t) { return t.sso.activateDirectory(t.beta); },
        { false, SsoManagerTest::None, { "saml-1" }, false, {}, false } },
    { "SwitchToDisabled",
        [](SsoManagerTest &t) {
            t.activateAlpha();
            t.storeBeta(false);
        },
        [](SsoManagerTest &t) { return t.sso.switchDirectory(t.beta); },
        { true, SsoManagerTest::None, { "saml-1" }, true, { 3944, 3946 }, true } },
    { "SwitchToEnabled",
        [](SsoManagerTest &t) {
            t.activateAlpha();
            t.storeBeta();
        },
        [](SsoManagerTest &t) { return t.sso.switchDirectory(t.beta); },
        { true, SsoManagerTest::Beta, { "saml-1" }, true, { 3945, 3946 }, true } },
    { "SwitchToFailing",
        [](SsoManagerTest &t) {
            t.activateAlpha();
            t.storeBeta();
            refuseSetUp(OidcSetUp);
        },
        [](SsoManagerTest &t) { return t.sso.switchDirectory(t.beta); },
        { false, SsoManagerTest::None, { "saml-1" }, true, { 3945, 3946 }, true } },
    { "SwitchWithNoneActive", [](SsoManagerTest &t) { t.storeBeta(); },
        [](SsoManagerTest &t) { return t.sso.switchDirectory(t.beta); },
        { true, SsoManagerTest::Beta, {}, true, { 3945, 3946 }, true } },
    { "DeactivateKeepingItEnabled", [](SsoManagerTest &t) { t.activateAlpha(); },
        [](SsoManagerTest &t) {
            t.sso.deactivate(false);
            return true;
        },
        { true, SsoManagerTest::None, { "saml-1" }, true, {}, false } },
    { "DeactivateAndDisable", [](SsoManagerTest &t) { t.activateAlpha(); },
        [](SsoManagerTest &t) {
            t.sso.deactivate(true);
            return true;
        },
        { true, SsoManagerTest::None, { "saml-1" }, false, {}, false } },
    { "DeactivateWithNoneActive", [](SsoManagerTest &t) { t.storeAlpha(); },
        [](SsoManagerTest &t) {
            t.sso.deactivate(true);
            return true;
        },
        { true, SsoManagerTest::None, {}, true, {}, false } },
};

// The same transitions as the directory feature's operations reach them.
const std::vector<Transition> FeatureTransitions {
    { "AddEnabledWhileAnotherIsActive", [](SsoManagerTest &t) { t.activateAlpha(); },
        [](SsoManagerTest &t) {
            t.beta.id = t.add("oidc", "beta", true);
            return t.beta.id != 0;
        },
        { true, SsoManagerTest::Beta, { "saml-1" }, false, { 3943 }, true } },
    { "AddDisabled", [](SsoManagerTest &t) { t.activateAlpha(); },
        [](SsoManagerTest &t) {
            t.beta.id = t.add("oidc", "beta", false);
            return t.beta.id != 0;
        },
        { true, SsoManagerTest::Alpha, {}, true, {}, false } },
    { "EnableAnother",
        [](SsoManagerTest &t) {
            t.activateAlpha();
            t.storeBeta(false);
        },
        [](SsoManagerTest &t) {
            return t.update(t.beta.id, { { "enabled", true } });
        },
        { true, SsoManagerTest::Beta, { "saml-1" }, false, { 3943 }, true } },
    { "DisableTheActiveOne", [](SsoManagerTest &t) { t.activateAlpha(); },
        [](SsoManagerTest &t) {
            return t.update(t.alpha.id, { { "enabled", false } });
        },
        { true, SsoManagerTest::None, { "saml-1" }, false, { 3944, 3946 }, true } },
    { "ChangeTheActiveOne", [](SsoManagerTest &t) { t.activateAlpha(); },
        [](SsoManagerTest &t) {
            return t.update(t.alpha.id, { { "user_identified_by", "mail" } });
        },
        { true, SsoManagerTest::Alpha, { "saml-1" }, true, { 3945, 3946 }, true } },
    { "ChangeTheActiveOneWhoseNewConnectorFails",
        [](SsoManagerTest &t) {
            t.activateAlpha();
            refuseSetUp(SamlSetUp);
        },
        [](SsoManagerTest &t) {
            return t.update(t.alpha.id, { { "user_identified_by", "mail" } });
        },
        { true, SsoManagerTest::None, { "saml-1" }, true, { 3945, 3946 }, true } },
    { "ChangeWithoutNotification", [](SsoManagerTest &t) { t.activateAlpha(); },
        [](SsoManagerTest &t) {
            QString error;
            return t.directories->modifyDirectory(t.alpha.id, { { "enabled", false } }, error, false);
        },
        { true, SsoManagerTest::Alpha, {}, false, {}, false } },
    { "RemoveTheActiveOne", [](SsoManagerTest &t) { t.activateAlpha(); },
        [](SsoManagerTest &t) {
            const int updates = t.fake().calls("setup.updateDirectory").size();
            const bool removed = t.remove(t.alpha.id);
            EXPECT_EQ(t.fake().calls("setup.updateDirectory").size(), updates);
            return removed;
        },
        { true, SsoManagerTest::None, { "saml-1" }, true, {}, false } },
    { "RemoveAnother",
        [](SsoManagerTest &t) {
            t.activateAlpha();
            t.storeBeta(false);
        },
        [](SsoManagerTest &t) { return t.remove(t.beta.id); }, { true, SsoManagerTest::Alpha, {}, true, {}, false } },
};

std::string transitionName(const ::testing::TestParamInfo<Transition> &info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Manager, SsoTransitionTest, ::testing::ValuesIn(ManagerTransitions), transitionName);
INSTANTIATE_TEST_SUITE_P(Feature, SsoTransitionTest, ::testing::ValuesIn(FeatureTransitions), transitionName);

TEST_F(SsoManagerTest, TheNewDirectorysConnectorServesSignIns)
{
    activateAlpha();
    storeBeta();
    ASSERT_TRUE(sso.activateDirectory(beta));
    auth().setHandler(OidcRequest, [](const FakeAuth::Call &call) { return FakeAuth::Reply::answer(0, call.input); });
    QVariantMap output;
    EXPECT_EQ(sso.activeConnector()->request(&output), 0);
    EXPECT_EQ(output, (QVariantMap { { "id", "oidc-1" } }));
    ASSERT_EQ(logged(3943).size(), 2);
    EXPECT_EQ(RecordingOutput::field(*logged(3943).last(), "directory"), "beta");
}

// A store that cannot end sessions (the shared one) leaves them valid: that is reported for the directory.
TEST_F(SsoManagerTest, SessionsLeftValidAreReported)
{
    rest::SharedSessionHandler shared(users.get(), &manager, &clock);
    struct Case
    {
        const char *name;
        rest::BaseSessionHandler *store;
        QStringList warnings;
    };
    const std::vector<Case> cases {
        { "in-memory store", sessionStore.get(), {} },
        { "shared store", &shared, { "beta" } },
    };
    storeBeta();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        userManager.init(store.get(), c.store);
        clearLog();
        EXPECT_TRUE(sso.switchDirectory(beta));
        QStringList warnings;
        for (const auto &record : logged(3947)) {
            EXPECT_EQ(record->level, Log::Warning);
            warnings.append(RecordingOutput::field(*record, "directory"));
        }
        EXPECT_EQ(warnings, c.warnings);
    }
    userManager.init(store.get(), sessionStore.get());
}

// The transitions log directory names only; the secrets of the directories and the provider's answers
// stay out of the log, also when the module fails.
TEST_F(SsoManagerTest, NoSecretOrProviderAnswerIsLogged)
{
    activateAlpha();
    beta.id = add("oidc", "beta", true);
    auth().setThrow(OidcRelease, std::make_exception_ptr(Exception("module crashed")));
    auth().setThrow(SamlSetUp, std::make_exception_ptr(Exception("module crashed")));
    ASSERT_TRUE(update(beta.id, { { "enabled", false } }));
    EXPECT_FALSE(sso.activateDirectory(alpha));
    ASSERT_EQ(
        auth().calls(SamlSetUp).last().input.value("sp").toMap().value("private_key"), "-----BEGIN PRIVATE KEY-----");
    auth().setConnectorIds(SamlSetUp, "saml");
    ASSERT_TRUE(sso.activateDirectory(alpha));
    auth().setReply(SamlRequest, FakeAuth::Reply::answer(0, { { "redirect", "https://id.example/?state=q1" } }));
    QVariantMap output;
    EXPECT_EQ(sso.activeConnector()->request(&output), 0);
    EXPECT_EQ(logged(3942).size(), 2);
    expectNotLogged({ "s3cret", "BEGIN PRIVATE KEY", "state=q1" });
}

// Sign-ins on eight threads keep using the active connector while the directories are switched under
// them: each reader sees every connector that the switching installs, and no call fails.
TEST_F(SsoManagerTest, SignInsWhileDirectoriesAreSwitched)
{
    constexpr int Readers = 8;
    constexpr int Switches = 24;
    userManager.init(store.get(), &sessions); // the session store's thread is not what this is about
    storeAlpha();
    storeBeta();
    for (const int mid : { SamlRequest, OidcRequest })
        auth().setHandler(mid, [](const FakeAuth::Call &call) { return FakeAuth::Reply::answer(0, call.input); });

    std::atomic<int> generation { 0 };
    std::atomic<bool> stop { false };
    std::atomic<int> failures { 0 };
    std::vector<std::atomic<int>> seenGeneration(Readers);
    std::vector<QSet<quint64>> seenDirectories(Readers);
    runWithDeadline(
        "sign-ins while switching",
        [&] {
            std::vector<std::thread> readers;
            for (int i = 0; i < Readers; ++i) {
                readers.emplace_back([&, i] {
                    while (!stop.load()) {
                        const int seen = generation.load();
                        if (const std::shared_ptr<rest::SsoConnector> connector = sso.activeConnector()) {
                            QVariantMap output;
                            if (connector->request(&output) != 0
                                || output.value("id").toString() != connector->connectorId())
                                ++failures;
                            QVariantMap identity { { "groups", "admins" }, { "uid", "anna" } };
                            connector->userInfo(identity);
                            if (!identity.contains("roles"))
                                ++failures;
                            seenDirectories[i].insert(connector->directoryId());
                        }
                        seenGeneration[i].store(seen);
                    }
                });
            }
            const auto allReadersAt = [&](int wanted) {
                for (const std::atomic<int> &seen : seenGeneration) {
                    while (seen.load() < wanted && !stop.load())
                        std::this_thread::yield();
                }
            };
            for (int i = 1; i <= Switches; ++i) {
                UserDirectory next = i % 2 ? alpha : beta;
                next.enabled = true;
                if (i % 3)
                    sso.activateDirectory(next);
                else
                    sso.switchDirectory(next);
                generation.store(i);
                allReadersAt(i);
            }
            stop.store(true);
            for (std::thread &reader : readers)
                reader.join();
        },
        120000);
    EXPECT_EQ(failures.load(), 0);
    for (int i = 0; i < Readers; ++i)
        EXPECT_EQ(seenDirectories[i], (QSet<quint64> { alpha.id, beta.id })) << "reader " << i;
}

} // namespace
} // namespace vek::test
