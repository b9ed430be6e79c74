/*
 * Checks the rules the user feature applies when directories, roles and a password policy are
 * present: qualified names, merged rights, removal, adding and updating by directory type,
 * password history and role validation. The fixture adds an LDAP and a SAML directory to the local
 * and system ones, and tests put users straight into the fake table or go through add() and
 * update(). Results are read from the feature as callers see them and from the table as stored;
 * the two differ on purpose, because the feature returns qualified names that must not be written
 * back.
 */
#include "common/schemaconfig/schemaconfig.h"
#include "identityfixture.h"
#include "jsontext.h"
#include "policyschema.h"

namespace vek::test {
namespace {

using rest::User;

// Users of four directories: LOCAL, SYSTEM, an LDAP "CORP" and a SAML "SSO" directory.
class UserValidationTest : public IdentityFixture
{
protected:
    // The features are set up before the two directories are added. The returned ids are used by
    // the tests instead of fixed numbers.
    void SetUp() override
    {
        IdentityFixture::SetUp();
        setUpFeatures();
        corp = directoryTable.addRow({ 0, "CORP", "LDAP", 1, true, "{}" });
        sso = directoryTable.addRow({ 0, "SSO", "Security Assertion Markup Language (SAML)", 1, true, "{}" });
    }

    // Null and empty display names differ here: a null one is replaced by the upper-cased name, an
    // empty one is stored as it is. The role text may name roles that do not exist, since nothing
    // is checked on this path.
    quint64 addRow(const QString &name, quint64 directory, const QString &roleIds = "1", const QString &details = "{}",
        const QString &displayName = QString())
    {
        return tables.addUserRow(
            { 0, name, displayName.isNull() ? name.toUpper() : displayName, "{}", 1, "", directory, details, roleIds });
    }
    // The error text is dropped, so a test sees nothing but the returned id.
    quint64 addRole(const QString &name, const char *rights)
    {
        QString error;
        return roles->addRole(name, name, json(rights), error);
    }
    // Writes the policy behind the database object and then drops its view of that key, so that
    // the next password change reads the new text.
    void storePolicy(const QString &text)
    {
        table.setShared("/admin/config/password", text);
        database->invalidate("/admin/config/password");
    }
    // A history entry of a password in the new or the old stored form.
    QVariantMap historyEntry(const QString &password, bool oldForm = false)
    {
        // Derived from the password, so entries have different salts and can be rebuilt. In the
        // old form "p1" gives the hash of "salt-p1p1".
        const QString salt = "salt-" + password;
        return { { "salt", salt },
            { "password", oldForm ? sha256(salt + password) : users->hashPassword(password, salt) } };
    }

    quint64 corp = 0;
    quint64 sso = 0;
};

// A user read from the feature is named directory/name. For the SAML user the second part is the
// display name, and for an unknown directory the first part is empty and the type 0.
TEST_F(UserValidationTest, QualifiedNamesAndDirectoryTypes)
{
    const quint64 anna = addRow("anna", local);
    const quint64 sam = addRow("sam", corp);
    addRow("sam", local);
    const quint64 jane = addRow("u-123", sso, "1", "{}", "Jane Doe");
    // No directory has the id 77, yet the user can still be read and appears as "/lost".
    const quint64 lost = addRow("lost", 77);

    const struct
    {
        quint64 id;
        const char *name;
        qint32 type;
    } rows[] = {
        { anna, "LOCAL/anna", 1 },
        { sam, "CORP/sam", 2 },
        { jane, "SSO/Jane Doe", 5 },
        { lost, "/lost", 0 },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const User user = users->getUserById(row.id);
        EXPECT_EQ(user.name, row.name);
        EXPECT_EQ(user.directory_type, row.type);
    }
    EXPECT_EQ(users->getUserIdByName("corp/sam"), sam) << "the directory matches in any letter case";
    EXPECT_EQ(users->getUserByName("Corp/sam").id, sam);
    // The bare name is held by both CORP and LOCAL, so it finds nobody, while the qualified forms
    // above are unambiguous.
    EXPECT_EQ(users->getUserIdByName("sam"), 0u);
    EXPECT_EQ(users->getUserIdByName("local/anna"), anna);
    EXPECT_EQ(users->getUserIdByName("corp/anna"), 0u);
    // The generic get() gives the name without the directory prefix, unlike getUserById().
    EXPECT_EQ(users->get(rest::USER, jane).value("name"), "Jane Doe");
}

// Rights are computed when a user is read: the lists of the roles are merged per category. The
// presence of a user called "management" in the system directory then widens the rights of other
// users.
TEST_F(UserValidationTest, RightsAreTheUnionOfTheRolesWithTheManagementRule)
{
    // Supplies the knowledge of which categories are policies. In this test "rule" gains write,
    // while "scanlog" and "users" stay as they were.
    schemaconfig::SchemaConfig engine(testPolicySchema(), QVariantMap(), nullptr);
    registry.add(&engine);
    const quint64 a = addRole("a", R"({"rule":["read"],"scanlog":["read"]})");
    const quint64 b = addRole("b", R"({"rule":["read","selfonly"],"users":["write"]})");
    // The third role, "x", is not a number and adds nothing. The "read" that both roles grant for
    // "rule" appears once in the union.
    const quint64 anna = addRow("anna", local, QString("%1,%2,x").arg(a).arg(b));
    const rest::Rights plain { { "rule", { "read", "selfonly" } }, { "scanlog", { "read" } },
        { "users", { "write" } } };
    EXPECT_EQ(users->getUserById(anna).rights, plain);

    const quint64 management = addRow("management", system, QString::number(a));
    rest::Rights widened = plain;
    widened["rule"].append("write");
    EXPECT_EQ(users->getUserById(anna).rights, widened) << "policy categories the user holds gain write";
    EXPECT_EQ(
        users->getUserById(management).rights, (rest::Rights { { "rule", { "read" } }, { "scanlog", { "read" } } }))
        << "never for the management user itself";

    // The same name in LOCAL must neither add another write entry nor hide the one in SYSTEM.
    addRow("management", local, QString::number(a));
    EXPECT_EQ(users->getUserById(anna).rights, widened) << "a namesake elsewhere changes nothing";
}

// Removal first validates directory and roles, then clears an API key if there is one, then marks
// the row as removed. A user failing validation is logged and stays in the table.
TEST_F(UserValidationTest, Removal)
{
    const quint64 keyed = tables.addUserRow(
        { 0, "keyed", "K", "{}", 1, "ABCDEF0123456789ABCDEF0123456789ABCD", local, R"({"email":"k@x"})", "1" });
    const quint64 ldap = addRow("ldapuser", corp, "1", R"({"dn":"cn=l","group":false})");
    const quint64 orphan = addRow("orphan", local, "99");
    const quint64 lost = addRow("lost", 77);

    EXPECT_TRUE(users->remove(nullptr, rest::USER, keyed, QString()));
    EXPECT_TRUE(tables.user(keyed).removed);
    EXPECT_EQ(tables.user(keyed).apiKey, "") << "the API key is cleared first";
    EXPECT_TRUE(users->remove(nullptr, rest::USER, ldap, QString()));
    // The single update belongs to the keyed user above; removing the LDAP user added none.
    EXPECT_EQ(fake().calls("setup.updateUser").size(), 1) << "no key to clear for a directory user";

    // Role 99 does not exist, so the role check stops the removal and its text goes into message
    // 4824.
    EXPECT_FALSE(users->changeUserState(orphan));
    EXPECT_EQ(loggedFields(4824), QStringList { "error=User role doesn't exist: 99" });
    EXPECT_FALSE(users->changeUserState(lost));
    EXPECT_FALSE(users->changeUserState(999));
    // Both failures share message 4823: the unknown directory shows its id 77, and the unknown
    // user shows directory 0 because no row was found to take one from.
    EXPECT_EQ(loggedFields(4823), (QStringList { QString("user_id=%1|dir_id=77").arg(lost), "user_id=999|dir_id=0" }));
    EXPECT_FALSE(tables.user(orphan).removed);
    EXPECT_FALSE(tables.user(lost).removed);

    // This user passes validation, so the failure comes from the command itself and is logged
    // under another message.
    const quint64 next = addRow("next", corp);
    fake().setFailure("setup.changeUserState", -1, "boom");
    EXPECT_FALSE(users->changeUserState(next));
    EXPECT_EQ(logged(4204).size(), 1);
}

// Rows run in order against the same tables, and the checks after the loop read what the accepted
// ones left behind. An add needs different fields by directory type: password and email for a
// local user, dn for an LDAP one, while SAML users cannot be added at all.
TEST_F(UserValidationTest, AddAndModifyByDirectoryType)
{
    const quint64 desk = tables.roles().at(2).id;
    const quint64 ldapUser = addRow("lu", corp, "1", R"({"dn":"cn=lu","group":false})");
    // With "role_modifiable" false the roles are not open to change here, so a role update is
    // FORBIDDEN while UI settings are still accepted.
    const quint64 ssoUser = addRow("su", sso, "1", R"({"role_modifiable":false})", "Sue");
    const quint64 localUser = addRow("lo", local, "1", R"({"email":"lo@x"})");
    const struct
    {
        // The letters after "$" in the bodies stand for ids known only at run time: L for the
        // local directory, C for CORP, S for SSO and D for the role picked above.
        const char *name;
        quint64 id; // 0: add
        QString body;
        const char *error; // empty: accepted
    } rows[] = {
        { "local add", 0,
            R"({"name":"bob","display_name":"Bob","directory_id":$L,"roles":["1"],"password":"pw","email":"b@x"})",
            "" },
        { "LDAP add", 0,
            R"({"name":"carl","display_name":"Carl","directory_id":$C,"roles":["1"],"dn":"cn=c","group":false})", "" },
        { "SAML add", 0, R"({"name":"s","display_name":"S","directory_id":$S,"roles":["1"]})", "FORBIDDEN" },
        { "no directory id", 0, R"({"name":"x","display_name":"X","roles":["1"]})", "MISSING" },
        { "no such directory", 0, R"({"name":"x","display_name":"X","directory_id":99,"roles":["1"]})", "INVALID" },
        { "local add without email", 0,
            R"({"name":"x","display_name":"X","directory_id":$L,"roles":["1"],"password":"pw"})", "MISSING" },
        { "LDAP add without dn", 0, R"({"name":"x","display_name":"X","directory_id":$C,"roles":["1"],"group":false})",
            "MISSING" },
        { "unknown role", 0,
            R"({"name":"x","display_name":"X","directory_id":$L,"roles":["1","99"],"password":"p","email":"x@x"})",
            "User role doesn't exist: 99" },
        { "local rename", localUser, R"({"name":"lo2","roles":["$D"]})", "" },
        { "local directory change", localUser, R"({"directory_id":$C})", "INVALID" },
        { "LDAP rename", ldapUser, R"({"name":"lu2"})", "INVALID" },
        { "LDAP display name", ldapUser, R"({"display_name":"Lou"})", "" },
        { "SSO roles decided by the directory", ssoUser, R"({"roles":["1"]})", "FORBIDDEN" },
        { "SSO settings", ssoUser, R"({"ui_settings":{"theme":"dark"}})", "" },
        { "unknown role on update", localUser, R"({"roles":["0"]})", "User role doesn't exist: 0" },
        { "no such user", 999, R"({"display_name":"D"})", "NOTEXISTS" },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QVariantMap body = json(QString(row.body)
                                          .replace("$L", QString::number(local))
                                          .replace("$C", QString::number(corp))
                                          .replace("$S", QString::number(sso))
                                          .replace("$D", QString::number(desk))
                                          .toUtf8());
        QString error;
        // add() reports success through a non-zero id and update() through a bool; both are
        // reduced to one flag so that the rows share the same checks.
        const bool done = row.id == 0 ? users->add(rest::USER, body, &error, QString()) != 0
                                      : users->update(rest::USER, row.id, body, &error, QString());
        EXPECT_EQ(error, row.error);
        EXPECT_EQ(done, QString(row.error).isEmpty());
    }
    EXPECT_EQ(tables.user(localUser).name, "lo2");
    // Also shows that the later row with role "0" changed nothing: the roles are still those of
    // the accepted rename.
    EXPECT_EQ(tables.user(localUser).roles, QString::number(desk));
    EXPECT_EQ(tables.user(ldapUser).displayName, "Lou");
    const User bob = users->getUserByName("LOCAL/bob");
    // The body carried the plain password, so a successful check shows that add() stored it in a
    // form that verifies.
    EXPECT_TRUE(users->verifyPassword(bob, "pw"));
    EXPECT_EQ(users->getUserByName("CORP/carl").details.value("dn"), "cn=c");
}

// Reading such a user gives a name built from the display name, as in "SSO/Jane Doe". An update
// must keep the stored "u-123" and not save the name it has read.
TEST_F(UserValidationTest, SingleSignOnUserKeepsItsStoredName)
{
    const struct
    {
        const char *displayName;
    } rows[] = { { "Jane Doe" }, { "ACME/Jane" } };
    // The second display name contains a slash itself, so cutting the read name at a slash would
    // not recover the stored name either.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.displayName);
        const quint64 id = addRow("u-123", sso, "1", "{}", row.displayName);
        QString error;
        ASSERT_TRUE(users->update(rest::USER, id, json(R"({"ui_settings":{"theme":"dark"}})"), &error, QString()))
            << error.toStdString();
        EXPECT_EQ(tables.user(id).name, "u-123");
        EXPECT_EQ(tables.user(id).uiSettings, R"({"theme":"dark"})");
    }
}

// Runs the policy check alone, on a user that carries the plain new password and a history ordered
// from newest to oldest. Of several broken complexity rules one is reported: "abcdefgh" also lacks
// a digit, but the missing upper-case letter is named.
TEST_F(UserValidationTest, PasswordPolicy)
{
    const QString special = "Must have at least 1 non-alphanumeric characters (special characters): "
                            "(~!@#$%^&*_-+=`|(){}[]:;\"'<>,.?/)";
    // The escaped quote in the literal counts as one character.
    EXPECT_EQ(special.size(), 104);
    // Index 2, "p1", is stored in the old form, so the comparison with earlier passwords has to
    // handle both forms within one history.
    const QVariantList history { historyEntry("p3"), historyEntry("p2"), historyEntry("p1", true), historyEntry("p0") };
    const struct
    {
        const char *name;
        const char *policy;
        QString password;
        QString error;
        // On acceptance the check trims the history to the range minus one, leaving room for the
        // new password: range 3 keeps p3 and p2. Without a range, or with range 0 or 1, nothing is
        // kept. The value -1 marks a refusal.
        int historyAfter; // entries left for the new one
    } rows[] = {
        { "one short of the minimum", R"({"minimum_password_length":8})", "Abcdef1",
            "Password must have at least 8 characters.", -1 },
        { "the minimum", R"({"minimum_password_length":8})", "Abcdefg1", "", 0 },
        { "minimum 0", R"({"minimum_password_length":0})", "a", "", 0 },
        { "lower case only", R"({"password_complexity":true})", "abcdefgh",
            "The given password does not meet password policy: Must have at least 1 uppercase letter of European "
            "languages (A through Z)",
            -1 },
        { "upper case only", R"({"password_complexity":true})", "ABCDEFGH",
            "The given password does not meet password policy: Must have at least 1 lowercase letter of European "
            "languages (a through z)",
            -1 },
        { "no digit, no other", R"({"password_complexity":true})", "Abcdefgh",
            "The given password does not meet password policy: Must have at least 1 base 10 digits (0 through 9)", -1 },
        { "no other", R"({"password_complexity":true})", "Abcdefg1",
            "The given password does not meet password policy: " + special, -1 },
        { "accented letter counts as other", R"({"password_complexity":true})", "Abcdéfg1", "", 0 },
        { "range 1, newest reused", R"({"password_history_range":1})", "p3",
            "Your new password must be different from your last password", -1 },
        { "range 1, second newest", R"({"password_history_range":1})", "p2", "", 0 },
        { "range 3, third newest (old form) reused", R"({"password_history_range":3})", "p1",
            "Your new password must be different from your last 3 passwords", -1 },
        { "range 3, fourth newest", R"({"password_history_range":3})", "p0", "", 2 },
        { "range 0", R"({"password_history_range":0})", "p3", "", 0 },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Built anew for each row, because an accepted password shortens the history inside the
        // user.
        User user("u", "U", { "1" }, {}, { { "password", row.password }, { "old_passwords", history } });
        QString error;
        EXPECT_EQ(users->checkPasswordPolicy(json(row.policy), user, error), row.error.isEmpty());
        EXPECT_EQ(error, row.error);
        const QVariantList left = user.details.value("old_passwords").toList();
        if (row.historyAfter >= 0) {
            // The newest entries are at the front, so trimming must cut from the end.
            EXPECT_EQ(left, history.mid(0, row.historyAfter));
        } else {
            EXPECT_EQ(left, history) << "a refusal leaves the history";
        }
    }
}

// The same rules through add() and update(), with the policy taken from the stored configuration
// and changed halfway.
TEST_F(UserValidationTest, PasswordChangesKeepTheHistoryTheStoredPolicyAllows)
{
    QString error;
    const quint64 id = users->add(rest::USER,
        json(QString(R"({"name":"p","display_name":"P","directory_id":%1,"roles":["1"],"password":"p0","email":"p@x"})")
                 .arg(local)
                 .toUtf8()),
        &error, QString());
    ASSERT_NE(id, 0u) << error.toStdString();
    // Reads the stored details straight from the table, so it counts what was written and not what
    // a lookup returns.
    const auto historySize
        = [&] { return json(tables.user(id).details.toUtf8()).value("old_passwords").toList().size(); };
    EXPECT_EQ(historySize(), 0) << "no policy document: no history started";

    // The order matters for the policy steps below, which rely on p4 being the newest password.
    for (const char *password : { "p1", "p2", "p3", "p4" })
        ASSERT_TRUE(users->update(rest::USER, id, { { "password", password } }, &error, QString()));
    // Four changes give five entries, which leaves one for p0, the password the user was added
    // with.
    EXPECT_EQ(historySize(), 5) << "without a policy the history grows by one per change";

    storePolicy(R"({"password_history_range":3})");
    // The last three are p4, p3 and p2, so p3 is refused. The next attempt, p1, is the fourth
    // newest and passes; p4 and p3 are kept beside it, which gives the three entries checked
    // below.
    EXPECT_FALSE(users->update(rest::USER, id, { { "password", "p3" } }, &error, QString()));
    EXPECT_EQ(error, "Your new password must be different from your last 3 passwords");
    EXPECT_TRUE(users->update(rest::USER, id, { { "password", "p1" } }, &error, QString())) << error.toStdString();
    EXPECT_EQ(historySize(), 3);
    EXPECT_TRUE(users->verifyPassword(users->getUserById(id), "p1"));
    EXPECT_TRUE(users->update(rest::USER, id, { { "display_name", "Q" } }, &error, QString()))
        << "no password: no policy check";
}

// A user stored by an older release, read with the qualified name the directory feature gives.
TEST_F(UserValidationTest, OldFormPasswordUpgradeWritesOnlyTheHash)
{
    // The user is read, then changed, and then logged in with the older copy. The upgrade
    // triggered by the login must touch the current row and not write the copy back, which would
    // store "LOCAL/legacy" as the name and restore role "1".
    const QString oldHash = sha256("abc" + QString("legacy"));
    const quint64 id = addRow("legacy", local, "1",
        QString(R"({"salt":"abc","password":"%1","email":"l@x","old_passwords":[{"salt":"abc","password":"%1"}]})")
            .arg(oldHash));
    const quint64 desk = addRole("desk", R"({"scanlog":["read"]})");
    // Taken before the role change on purpose, so it is out of date when it is passed to
    // verifyPassword().
    const User read = users->getUserByName("legacy");
    ASSERT_EQ(read.id, id);
    ASSERT_EQ(read.name, "LOCAL/legacy");
    QString error;
    ASSERT_TRUE(
        users->update(rest::USER, id, json(QString(R"({"roles":["%1"]})").arg(desk).toUtf8()), &error, QString()))
        << error.toStdString();

    EXPECT_TRUE(users->verifyPassword(read, "legacy"));
    const auto row = tables.user(id);
    EXPECT_EQ(row.name, "legacy");
    EXPECT_EQ(row.roles, QString::number(desk)) << "the change made between the read and the login survives";
    const QString newHash = users->hashPassword("legacy", "abc");
    const QVariantMap details = json(row.details.toUtf8());
    EXPECT_EQ(details.value("password"), newHash);
    EXPECT_EQ(details.value("salt"), "abc");
    EXPECT_EQ(details.value("email"), "l@x");
    // The single history entry held the same old hash, so it is converted along with the password.
    const QVariantList history { QVariantMap { { "salt", "abc" }, { "password", newHash } } };
    EXPECT_EQ(details.value("old_passwords").toList(), history);

    // Repeats the login with a fresh read, which now finds the new form. The name lookup has to
    // work as before, which it would not if the prefix had been saved.
    const User again = users->getUserByName("legacy");
    EXPECT_EQ(again.id, id);
    EXPECT_TRUE(users->verifyPassword(again, "legacy")) << "the second login";
    EXPECT_EQ(users->getUserIdByName("LOCAL/legacy"), id);

    // A password changed since the read is not overwritten by the upgrade of the old one.
    const quint64 other = addRow("other", local, "1", QString(R"({"salt":"abc","password":"%1"})").arg(oldHash));
    // Still holds the old hash after the update below. The check against this copy succeeds
    // because it compares with the copy's own hash, but the stored password is n3w by then and
    // must stay so.
    const User stale = users->getUserById(other);
    ASSERT_TRUE(users->update(rest::USER, other, { { "password", "n3w" } }, &error, QString())) << error.toStdString();
    EXPECT_TRUE(users->verifyPassword(stale, "legacy"));
    EXPECT_TRUE(users->verifyPassword(users->getUserById(other), "n3w"));
}

// Checks both the returned text and the logged message for refused role lists, then the cases
// where the roles cannot be read at all.
TEST_F(UserValidationTest, RoleChecks)
{
    const struct
    {
        const char *name;
        QStringList roles;
        const char *error;
        // A value of 0 marks the accepted row, for which the log is not checked.
        quint64 msgid;
    } rows[] = {
        { "empty", {}, "User roles must not be empty", 3826 },
        { "existing", { "1", "3" }, "", 0 },
        { "missing", { "1", "42" }, "User role doesn't exist: 42", 3829 },
        { "not a number", { "abc" }, "User role doesn't exist: 0", 3829 },
    };
    // "abc" converts to the number 0, so the text names role 0 and not the word that was given.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QString error;
        EXPECT_EQ(users->validateUserRoles(User("u", "U", row.roles, {}, {}), error), QString(row.error).isEmpty());
        EXPECT_EQ(error, row.error);
        if (row.msgid != 0) {
            EXPECT_EQ(logged(row.msgid).size(), 1);
        }
        recorder->clear();
    }
    // Role 1 exists, but with the read failing it counts as missing: validation refuses when it
    // cannot be sure.
    fake().setFailure("setup.getAllRoles", -1, "boom");
    QString error;
    EXPECT_FALSE(users->validateUserRoles(User("u", "U", { "1" }, {}, {}), error));
    EXPECT_EQ(error, "User role doesn't exist: 1") << "a failed read finds no role";

    // One feature has no registry and the other an empty one. Both refuse, and together they leave
    // one entry under each of two messages, so the causes can be told apart in the log.
    rest::UserFeature alone(nullptr);
    EXPECT_FALSE(alone.validateUserRoles(User("u", "U", { "1" }, {}, {}), error));
    EXPECT_EQ(error, "Error when retrieving user roles");
    ServiceRegistry empty;
    rest::UserFeature unconfigured(&empty);
    EXPECT_FALSE(unconfigured.validateUserRoles(User("u", "U", { "1" }, {}, {}), error));
    EXPECT_EQ(loggedFields(3827).size(), 1);
    EXPECT_EQ(loggedFields(3828).size(), 1);
}

} // namespace
} // namespace vek::test
