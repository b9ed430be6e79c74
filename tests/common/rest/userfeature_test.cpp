/*
 * Exercises the user feature over fake setup tables: first start, lookups, API keys, password
 * hashing and the hand-over of session settings to a session store. The fixture wires the feature
 * to the registry, and a test then runs the first setup itself, so it can register a configuration
 * or count rows around that step. Rows are written straight into the fake table, which skips the
 * feature's own checks, or added through the feature. Results are read back from the feature, the
 * tables, the recorded commands and the log. First setup leaves a wizard account behind, so user
 * counts taken afterwards include that row.
 */
#include "common/base/exception.h"
#include "common/config/coreconfigloader.h"
#include "common/rest/userfeature.h"
#include "common/rest/usermanager.h"
#include "fakes/fakesetuptables.h"
#include "jsontext.h"
#include "recordingsessionstore.h"
#include "settingsfixture.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

namespace vek::test {
namespace {

using rest::User;

// The user feature set up over the fake settings and user tables, at a cheap hash cost.
class UserFeatureTest : public StoreFixture
{
protected:
    // The base fixture runs first because the calls below use its fake and registry. The iteration
    // count set here is the "$10$" that the tests expect in stored hashes, so changing it means
    // changing those patterns too.
    void SetUp() override
    {
        StoreFixture::SetUp();
        tables.install(fake());
        feature = std::make_unique<rest::UserFeature>(&registry);
        feature->setPasswordIterations(10);
        registry.add(feature.get());
    }
    // Kept out of SetUp because first setup creates the wizard account from what is registered at
    // that moment; a test that supplies a core configuration has to add it before this call.
    void setUpFeature() { feature->firstSetup(&manager, database.get(), store.get()); }

    // Inserts a row directly, with role "1" and the upper-cased name as display name. Nothing is
    // hashed or checked for uniqueness, which lets a test store duplicates, old hashes and unusual
    // states. The returned id is the one to look the row up with.
    quint64 addRow(const QString &name, quint64 directory, const QString &details = "{}", uint state = 1,
        const QString &apiKey = QString())
    {
        return tables.addUserRow({ 0, name, name.toUpper(), "{}", state, apiKey, directory, details, "1" });
    }

    // Members are destroyed in reverse order, so the feature goes before the tables.
    FakeSetupTables tables;
    std::unique_ptr<rest::UserFeature> feature;
};

// Runs first setup twice with separate feature objects over the same tables, the second one
// standing for a restart.
TEST_F(UserFeatureTest, FirstStartWritesSessionSettingsAndTheWizardAccountOnce)
{
    setUpFeature();
    EXPECT_EQ(table.shared("/admin/config/session"),
        R"({ "allowCrossIpSessions": false, "allowDuplicateSession": true, "sessionTimeout": 300000, )"
        R"("absoluteSessionTimeout": 0 })");
    const auto users = tables.users();
    ASSERT_EQ(users.size(), 1);
    EXPECT_EQ(users.at(0).name, "svwelcomewizard");
    EXPECT_EQ(users.at(0).displayName, "Administrator");
    EXPECT_EQ(users.at(0).roles, "1");
    EXPECT_EQ(users.at(0).directoryId, 1u);
    // The key lives in its own column of the row; the details are checked below to hold no copy of
    // it.
    EXPECT_TRUE(QRegularExpression("^[0-9A-F]{36}$").match(users.at(0).apiKey).hasMatch())
        << users.at(0).apiKey.toStdString();
    const QVariantMap details = json(users.at(0).details.toUtf8());
    EXPECT_TRUE(details.value("password").toString().startsWith("pbkdf2-sha256$10$"));
    EXPECT_FALSE(details.contains("api_key"));
    EXPECT_TRUE(feature->verifyPassword(feature->getUserById(users.at(0).id), QString()));

    // Second start: "_/first_setup" is set.
    table.setShared("/admin/config/session", "{}");
    table.setShared("_/first_setup", "{}");
    // The rows above were changed in the table behind the database object, so its view of this key
    // has to be dropped before the second start reads it. The session settings were set to "{}" so
    // that a second write of the defaults would show.
    database->invalidate("_/first_setup");
    auto second = std::make_unique<rest::UserFeature>(&registry);
    second->firstSetup(&manager, database.get(), store.get());
    EXPECT_EQ(tables.users().size(), 1);
    EXPECT_EQ(table.shared("/admin/config/session"), "{}");
}

// The second check matters as much as the first: a configured password has to replace the default
// one, not be accepted beside it.
TEST_F(UserFeatureTest, WizardPasswordComesFromTheCoreConfiguration)
{
    QTemporaryDir dir;
    QSettings source(dir.filePath("core.ini"), QSettings::IniFormat);
    source.setValue("internal/welcome_wizard_password", "w1zard");
    core::CoreConfigLoader configuration(&source, config::SourceKind::IniFile, source.fileName());
    // Has to precede setUpFeature(), since the password is taken while the wizard account is being
    // created.
    registry.add(&configuration);
    setUpFeature();
    const User wizard = feature->getUserById(feature->getUserIdByName("svwelcomewizard"));
    EXPECT_TRUE(feature->verifyPassword(wizard, "w1zard"));
    EXPECT_FALSE(feature->verifyPassword(wizard, QString()));
}

// Covers hits, misses and ambiguous names. A miss shows as id 0 or an empty map, while asking this
// feature for an object of another type throws.
TEST_F(UserFeatureTest, LookUps)
{
    setUpFeature();
    const quint64 anna = addRow("anna", 1, R"({"email":"a@x"})", 1, "KEY1");
    const quint64 shared1 = addRow("sam", 1);
    // The same name in a second directory makes the bare name ambiguous: lookups by "sam" then
    // answer 0 instead of picking one, and only the lookup with a directory id finds the user.
    addRow("sam", 2);
    const quint64 cached = addRow("carl", 2, R"({"dn":"cn=c"})", User::CachedState);

    EXPECT_EQ(feature->getUserById(anna).name, "anna");
    // The key was stored in its column and not in the details text; reading a user merges it into
    // the details.
    EXPECT_EQ(feature->getUserById(anna).details.value("api_key"), "KEY1");
    EXPECT_EQ(feature->getUserByApiKey("KEY1").id, anna);
    EXPECT_EQ(feature->getUserByApiKey("nope").id, 0u);
    EXPECT_EQ(feature->getUserByName("anna").id, anna);
    EXPECT_EQ(feature->getUserIdByName("anna"), anna);
    EXPECT_EQ(feature->getUserIdByName("sam"), 0u) << "a bare name shared by two users";
    EXPECT_EQ(feature->getUserByName("sam").id, 0u);
    EXPECT_EQ(feature->getUserIdByName("a/b/anna"), 0u);
    EXPECT_EQ(feature->getUserByNameUnderDirectory("sam", 1).id, shared1);
    EXPECT_EQ(feature->getUserById(cached).state, User::CachedState);
    QStringList listed;
    for (const User &user : feature->getAllUsers())
        listed.append(user.name);
    EXPECT_EQ(listed, (QStringList { "svwelcomewizard", "anna", "sam", "sam" })) << "cached users are not listed";
    // The five are the wizard, anna, both sams and carl: the count includes the cached user that
    // the listing leaves out.
    EXPECT_EQ(feature->countUserInRole(1), 5u);
    EXPECT_EQ(feature->get(rest::USER, 999), QVariantMap());
    EXPECT_EQ(feature->list(rest::USER).size(), 4);
    EXPECT_THROW(feature->get(rest::ROLE, anna), vek::Exception);
}

// Makes one command fail per row and expects the empty answer plus one log entry with the
// command's error text. Where the account asked for exists, the empty answer comes from the
// failure; key "K" belongs to nobody, so there the log entry is what tells a failure from a plain
// miss.
TEST_F(UserFeatureTest, FailedLookUpsAreLoggedAndAnswerEmpty)
{
    setUpFeature();
    const struct
    {
        const char *command;
        // Differs per calling method, not per command: "setup.getUsersByName" appears twice, with
        // 2091 for getUserByName and 379 for getUserIdByName.
        quint64 msgid;
        std::function<bool()> empty;
    } rows[] = {
        { "setup.getUserById", 382, [&] { return feature->getUserById(1).id == 0; } },
        { "setup.getUserByApiKey", 1196, [&] { return feature->getUserByApiKey("K").id == 0; } },
        { "setup.getUsersByName", 2091, [&] { return feature->getUserByName("svwelcomewizard").id == 0; } },
        { "setup.getUsersByName", 379, [&] { return feature->getUserIdByName("svwelcomewizard") == 0; } },
        { "setup.getUserByNameUnderDirectory", 4101,
            [&] { return feature->getUserByNameUnderDirectory("svwelcomewizard", 1).id == 0; } },
        { "setup.getAllUsers", 383, [&] { return feature->getAllUsers().isEmpty(); } },
        { "setup.countUserInRole", 4843, [&] { return feature->countUserInRole(1) == 0; } },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.command);
        // Comes before setFailure, so that the failure of this row is the last thing configured on
        // the fake.
        tables.install(fake());
        fake().setFailure(row.command, -1, "boom");
        EXPECT_TRUE(row.empty());
        EXPECT_EQ(loggedFields(row.msgid), QStringList { "error=boom" });
        // The log is compared as a whole list per message id, so entries must not carry over into
        // the next row.
        recorder->clear();
    }
}

// An id cut to 16 bits would address another object: 65536 would become 0 and 70000 would become
// 4464. The methods must refuse such ids before sending anything, which the unchanged call count
// at the end proves for the whole series.
TEST_F(UserFeatureTest, IdsAboveSixteenBitsReachNoCommand)
{
    setUpFeature();
    const int before = fake().calls().size();
    // The id is out of range while the directory id is valid, so the update below is refused for
    // the user id alone. Later the id is reset to 0 and the directory id raised instead, to test
    // the add.
    User user("x", "X", {}, {}, {}, 70000, 1, 1);
    QString error;
    EXPECT_EQ(feature->getUserById(65536).id, 0u);
    EXPECT_EQ(feature->getUserByNameUnderDirectory("x", 70000).id, 0u);
    EXPECT_EQ(feature->countUserInRole(70000), 0u);
    EXPECT_FALSE(feature->changeUserStateByDirectoryId(70000));
    EXPECT_FALSE(feature->updateUser(user, error));
    EXPECT_EQ(error, "NOTEXISTS");
    user.id = 0;
    user.directory_id = 65536;
    EXPECT_EQ(feature->addUser(user, error), 0u);
    // Not about range: a lookup with a null key is also answered without a command.
    EXPECT_EQ(feature->getUserByApiKey(QString()).id, 0u);
    EXPECT_EQ(fake().calls().size(), before);
}

// Checks uniqueness on both add and update. The add has to be refused before the insert, hence the
// count of "setup.addUser" calls.
TEST_F(UserFeatureTest, ApiKeysAreUnique)
{
    setUpFeature();
    const quint64 anna = addRow("anna", 1, "{}", 1, "KEY1");
    QString error;
    EXPECT_EQ(feature->addUser(User("bob", "Bob", {}, {}, { { "api_key", "KEY1" } }, 0, 1, 1), error), 0u);
    EXPECT_EQ(error, "API keys must be unique; this API key is already assigned to an other user");
    EXPECT_TRUE(fake().calls("setup.addUser").size() == 1) << "only the wizard account was inserted";

    // The refused add left its text in this variable, and the assertion below prints it.
    error.clear();
    const quint64 bob = feature->addUser(User("bob", "Bob", {}, {}, { { "api_key", "KEY2" } }, 0, 1, 1), error);
    ASSERT_NE(bob, 0u) << error.toStdString();
    User changed = feature->getUserById(bob);
    changed.details.insert("api_key", "KEY1");
    EXPECT_FALSE(feature->updateUser(changed, error));
    EXPECT_EQ(error, "API keys must be unique; this API key is already assigned to an other user");
    // The uniqueness check must leave out the user being saved, or no user holding a key could be
    // updated again.
    User same = feature->getUserById(anna);
    EXPECT_TRUE(feature->updateUser(same, error)) << "its own key";
}

// Adding a directory user whose name is already stored revives the old row only if it is in the
// cached state and has the same dn. In the other two cases the add returns 0 with "UNIQUE" and
// logs message 1835.
TEST_F(UserFeatureTest, CachedDirectoryUserIsReactivated)
{
    setUpFeature();
    const struct
    {
        const char *name;
        uint state;
        const char *oldDn;
        bool reactivated;
    } rows[] = {
        { "cached, same dn", User::CachedState, "cn=c", true },
        { "cached, other dn", User::CachedState, "cn=other", false },
        { "not cached", 1, "cn=c", false },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QString name = QString::fromLatin1(row.name);
        // The old row differs from the new user in display name and has UI settings of its own, so
        // the checks below can tell which side each stored value came from.
        const quint64 old = tables.addUserRow({ 0, name, "Old", R"({"theme":"dark"})", row.state, "", 2,
            QStringLiteral(R"({"dn":"%1"})").arg(row.oldDn), "1" });
        QString error;
        const User user("ignored", "New", { "2" }, {}, { { "dn", "cn=c" }, { "group", false } }, 0, 2, 2);
        User named = user;
        named.name = name;
        const quint64 id = feature->addUser(named, error);
        // Reactivation returns the id of the existing row, so references to that id keep working.
        EXPECT_EQ(id, row.reactivated ? old : 0u);
        EXPECT_EQ(loggedFields(1835).size(), row.reactivated ? 0 : 1);
        if (row.reactivated) {
            const auto stored = tables.user(old);
            EXPECT_EQ(stored.displayName, "New");
            // The new user carries no UI settings; the saved ones survive, while the display name
            // is taken from the new data.
            EXPECT_EQ(stored.uiSettings, R"({"theme":"dark"})");
            EXPECT_EQ(stored.state, 1u);
        } else {
            EXPECT_EQ(error, "UNIQUE");
        }
        recorder->clear();
    }
}

// The older stored form: SHA-256 over the salt followed directly by the password, in lower-case
// hex. Salt "abc" and password "legacy" hash the text "abclegacy", so swapping the two would give
// another value.
QString oldFormHash(const QString &salt, const QString &password)
{
    return QString::fromLatin1(
        QCryptographicHash::hash((salt + password).toUtf8(), QCryptographicHash::Sha256).toHex());
}

// The first half checks how a new password is stored, the second how a correct login converts an
// old hash.
TEST_F(UserFeatureTest, PasswordsInTheNewFormAndOldFormUpgrade)
{
    setUpFeature();
    QString error;
    // The empty "old_passwords" list is passed on purpose: with the list present, the first
    // password is recorded in it, giving one entry.
    const quint64 id = feature->addUser(
        User("anna", "A", {}, {}, { { "password", "s3cret" }, { "old_passwords", QVariantList() } }, 0, 1, 1), error);
    User anna = feature->getUserById(id);
    const QString salt = anna.details.value("salt").toString();
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(salt).hasMatch());
    // Hashing is deterministic for a given salt and iteration count, so recomputing with the
    // stored salt must give the stored text.
    EXPECT_EQ(anna.details.value("password"), feature->hashPassword("s3cret", salt));
    EXPECT_TRUE(QRegularExpression("^pbkdf2-sha256\\$10\\$[0-9a-f]{64}$")
                    .match(anna.details.value("password").toString())
                    .hasMatch());
    EXPECT_EQ(anna.details.value("old_passwords").toList().size(), 1);
    EXPECT_TRUE(feature->verifyPassword(anna, "s3cret"));
    EXPECT_FALSE(feature->verifyPassword(anna, "s3cre"));

    // A user stored by an older release.
    const QString oldHash = oldFormHash("abc", "legacy");
    // The current hash appears twice, as the password and as the newest history entry, while the
    // second entry belongs to another password. This shows which history entries an upgrade
    // converts.
    const QString details
        = QStringLiteral(R"({"salt":"abc","password":"%1","last_password_change_timestamp":42,)"
                         R"("old_passwords":[{"salt":"abc","password":"%1"},{"salt":"zz","password":"%2"}]})")
              .arg(oldHash, oldFormHash("zz", "older"));
    const quint64 legacy = addRow("legacy", 1, details);
    const int updatesBefore = fake().calls("setup.updateUser").size();
    EXPECT_FALSE(feature->verifyPassword(feature->getUserById(legacy), "wrong"));
    EXPECT_EQ(fake().calls("setup.updateUser").size(), updatesBefore) << "a wrong password writes nothing";

    // Verifying has a side effect here: once the old hash matches, the row is rewritten with a
    // hash in the new form.
    EXPECT_TRUE(feature->verifyPassword(feature->getUserById(legacy), "legacy"));
    const User upgraded = feature->getUserById(legacy);
    const QString newHash = feature->hashPassword("legacy", "abc");
    EXPECT_EQ(upgraded.details.value("password"), newHash);
    EXPECT_EQ(upgraded.details.value("salt"), "abc");
    // The upgrade changes how the password is stored, not the password, so the time of the last
    // change must stay 42.
    EXPECT_EQ(upgraded.details.value("last_password_change_timestamp").toULongLong(), 42u);
    const QVariantList history = upgraded.details.value("old_passwords").toList();
    ASSERT_EQ(history.size(), 2);
    EXPECT_EQ(history.at(0).toMap().value("password"), newHash);
    // Stays in the old form: the login reveals "legacy" and not "older", so this hash cannot be
    // recomputed.
    EXPECT_EQ(history.at(1).toMap().value("password"), oldFormHash("zz", "older"));
    EXPECT_TRUE(feature->verifyPassword(upgraded, "legacy"));
    // One write in total: the login that upgraded made it, and the later one found the new form
    // and left the row alone.
    EXPECT_EQ(fake().calls("setup.updateUser").size(), updatesBefore + 1);
}

// The cost is part of the stored text, so a change of the setting leaves stored hashes valid.
TEST_F(UserFeatureTest, HashOfAnotherIterationCountVerifies)
{
    setUpFeature();
    const struct
    {
        const char *name;
        int stored;
        int current;
    } rows[] = { { "stored 20, set 10", 20, 10 }, { "stored 10, set 20", 10, 20 } };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Hashes with one cost, then switches the setting before verifying. With 20 stored and 10
        // set, verification has to take 20 from the "pbkdf2-sha256$20$" prefix.
        feature->setPasswordIterations(row.stored);
        const QString hash = feature->hashPassword("s3cret", "abc");
        ASSERT_TRUE(hash.startsWith(QString("pbkdf2-sha256$%1$").arg(row.stored))) << hash.toStdString();
        const quint64 id
            = addRow(QString("u%1").arg(row.stored), 1, QString(R"({"salt":"abc","password":"%1"})").arg(hash));
        feature->setPasswordIterations(row.current);
        const int updatesBefore = fake().calls("setup.updateUser").size();
        EXPECT_TRUE(feature->verifyPassword(feature->getUserById(id), "s3cret"));
        EXPECT_FALSE(feature->verifyPassword(feature->getUserById(id), "s3cre"));
        EXPECT_EQ(fake().calls("setup.updateUser").size(), updatesBefore) << "a hash of the new form is kept";
        EXPECT_EQ(feature->getUserById(id).details.value("password"), hash);
    }
}

// Pins length and upper-case digits, the same form as the wizard's API key. With 36 hex digits,
// two equal results in a row are practically impossible.
TEST_F(UserFeatureTest, RandomHexString)
{
    const QString key = rest::UserFeature::randomHexString(36);
    EXPECT_TRUE(QRegularExpression("^[0-9A-F]{36}$").match(key).hasMatch());
    EXPECT_NE(key, rest::UserFeature::randomHexString(36));
}

// Follows the session settings from the configuration store to the session store: once on init,
// then again after an accepted change.
TEST_F(UserFeatureTest, UserManagerDeliversAcceptedSessionSettings)
{
    setUpFeature();
    // Declared before the manager that receives its address, so it outlives it.
    RecordingStore sessions;
    rest::UserManager userManager;
    userManager.init(store.get(), &sessions);
    EXPECT_EQ(sessions.idle, QList<int> { 300000 }) << "the stored value at once";
    EXPECT_EQ(sessions.crossIp, QList<bool> { false });

    QString error;
    const QVariantMap accepted = json(
        R"({"allowCrossIpSessions":true,"allowDuplicateSession":false,"sessionTimeout":1000,"absoluteSessionTimeout":0})");
    EXPECT_TRUE(store->setConfiguration("/admin/config/session", accepted, "admin", &error));
    EXPECT_EQ(sessions.idle, (QList<int> { 300000, 1000 }));

    // The two suspicious values, 5 and -1, are sent together, so this shows that the document is
    // refused but not which value causes it. The unchanged list shows that nothing of it reached
    // the session store.
    const QVariantMap refused = json(
        R"({"allowCrossIpSessions":true,"allowDuplicateSession":false,"sessionTimeout":5,"absoluteSessionTimeout":-1})");
    EXPECT_FALSE(store->setConfiguration("/admin/config/session", refused, "admin", &error));
    EXPECT_EQ(sessions.idle, (QList<int> { 300000, 1000 }));

    addRow("anna", 1);
    // The wizard and anna, both stored with role "1".
    EXPECT_EQ(userManager.countUserInRole(1), 2u);
    EXPECT_TRUE(userManager.removeAllSessions({ "keep" }));
    EXPECT_EQ(sessions.kept, QList<QSet<QString>> { QSet<QString> { "keep" } });
}

} // namespace
} // namespace vek::test
