/*
 * Exercises adding, changing and removing user directories through the store and compares four
 * traces of each operation: the returned id or flag, the error text, the logged records and the
 * row in the directory table. The base fixture wraps the store's calls; most change tests seed a
 * row with a helper that skips validation, while the removal tests build on a directory added in
 * the normal way. The recorder and the list of auth calls accumulate within a test, so loops clear
 * the recorder before the step they measure, and counts of auth calls cover the whole test.
 */
#include "common/rest/userdirectoryfeature.h"
#include "jsontext.h"
#include "ssofixture.h"

namespace vek::test {
namespace {

using rest::UserDirectory;

const QString OrderPath = QString::fromLatin1(rest::UserDirectoryFeature::OrderPath);

// The text is compared as a whole, spacing included: "Could not delete related users" becomes
// {"error_code": 400, "error": "Could not delete related users"}.
QString body(const char *message)
{
    return QString(R"({"error_code": 400, "error": "%1"})").arg(message);
}

// Adding, changing and removing directories through the store's entity operations, with the real role
// feature for role existence and the fake "auth" accepting provider settings.
class DirectoryOperationsTest : public SsoFixture
{
protected:
    // An id of 0 means the addition was refused, with the reason left in error.
    quint64 add(const QVariantMap &data, QString &error)
    {
        return directories->add(rest::DIRECTORY, data, &error, QString());
    }
    bool update(quint64 id, const QVariantMap &data, QString &error)
    {
        return directories->update(rest::DIRECTORY, id, data, &error, QString());
    }
    bool remove(quint64 id, QString &error) { return directories->remove(&error, rest::DIRECTORY, id, QString()); }

    // A directory of the fixture stored without validation, with changes to its record.
    quint64 stored(const char *fixture, const std::function<void(UserDirectory &)> &change = {})
    {
        // The change runs on the parsed record just before it is stored, so a test can set up
        // states that a validated addition might not accept. It runs only during this call, which
        // is why callers may capture their loop variables by reference.
        const QVariantMap data = directoryFixture(fixture);
        UserDirectory directory
            = UserDirectory::fromSsoJson(UserDirectory::typeFromName(data.value("type").toString()), data);
        // Calling an empty std::function throws, and the default argument is empty.
        if (change)
            change(directory);
        QString error;
        const quint64 id = directories->addDirectory(directory, error);
        // The fatal ASSERT macros cannot be used in a function that returns a value, so after a
        // failure the test goes on with id 0.
        EXPECT_NE(id, 0u) << error.toStdString();
        return id;
    }

    UserDirectory read(quint64 id)
    {
        UserDirectory directory;
        EXPECT_TRUE(directories->getDirectoryById(directory, id));
        return directory;
    }

    // Gives one entry per record logged under the message id, in order. Comparing with a
    // one-element list therefore also proves that nothing was logged twice, and an empty list
    // means no such record.
    QStringList errors(quint64 msgid)
    {
        QStringList texts;
        for (const auto &record : logged(msgid))
            texts.append(RecordingOutput::field(*record, "error"));
        return texts;
    }
};

TEST_F(DirectoryOperationsTest, EachTypeIsStoredWithItsNameUpperCased)
{
    for (const char *fixture : { "local", "ldap", "ad", "oidc", "saml" }) {
        SCOPED_TRACE(fixture);
        QVariantMap data = directoryFixture(fixture);
        data.insert("name", QString("dir_%1").arg(fixture));
        QString error;
        const quint64 id = add(data, error);
        ASSERT_NE(id, 0u) << error.toStdString();
        EXPECT_EQ(error, "");
        const FakeSetupDirectories::DirectoryRow row = directoryTable.row(id);
        EXPECT_EQ(row.name, QString("DIR_%1").arg(fixture).toUpper());
        EXPECT_EQ(row.type, data.value("type").toString());
    }
    // Five additions make two auth calls between them: not each type is checked by the module.
    EXPECT_EQ(auth().calls().size(), 2);
}

TEST_F(DirectoryOperationsTest, RefusedAdditions)
{
    struct Case
    {
        const char *name;
        QVariantMap data;
        QString error;
        // A missing type is logged under its own id, 1851; the other refusals share 1852.
        quint64 logId;
    };
    const std::vector<Case> cases {
        { "no type", withEdits(directoryFixture("local"), { { "type", nullptr } }), "MISSING", 1851 },
        { "unknown type", withEdits(directoryFixture("local"), { { "type", "\"Kerberos\"" } }), "INVALID", 1852 },
        { "refused by the validator", withEdits(directoryFixture("saml"), { { "version", "\"1.0\"" } }),
            "Unsupported version", 1852 },
        { "refused by the module", directoryFixture("oidc"), "Bad issuer", 1852 },
    };
    // Set once, ahead of the loop: only the last case is expected to end with this text, the
    // earlier ones with errors of their own.
    auth().setReply(OidcCheck, FakeAuth::Reply::refuse(-1, QString("Bad issuer")));
    const int rowsBefore = directoryTable.rows().size();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, records of the previous case would appear in the list compared below.
        recorder->clear();
        QString error;
        EXPECT_EQ(add(c.data, error), 0u);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(errors(c.logId), QStringList { c.error });
    }
    // Checked after the loop, so one row left behind by any case is enough to fail.
    EXPECT_EQ(directoryTable.rows().size(), rowsBefore);
}

TEST_F(DirectoryOperationsTest, LocalAndLdapChangesGoThroughTheirValidators)
{
    struct Case
    {
        const char *fixture;
        QVariantMap change;
        // Empty means the change must succeed; the loop derives the expected return value from it.
        QString error;
    };
    const std::vector<Case> cases {
        { "local", json(R"({"lockout_attempts": "x"})"), "INVALID FORMAT" },
        { "local", json(R"({"name": "renamed_local", "lockout_attempts": 7})"), "" },
        { "ldap", json(R"({"servers": []})"), "EMPTY" },
        { "ldap", json(R"({"name": "renamed_ldap", "enabled": false})"), "" },
        { "ad", json(R"({"schema": {}})"), "INTERNAL" },
        { "ad", json(R"({"name": "renamed_ad"})"), "" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " " + compact(c.change).toStdString());
        QVariantMap data = directoryFixture(c.fixture);
        // Each pass adds a row, so the row count gives each directory a different name: with 3
        // rows present it is "orig_3".
        data.insert("name", QString("orig_%1").arg(directoryTable.rows().size()));
        QString error;
        const quint64 id = add(data, error);
        ASSERT_NE(id, 0u);
        recorder->clear();
        EXPECT_EQ(update(id, c.change, error), c.error.isEmpty());
        EXPECT_EQ(error, c.error);
        // An accepted change must store the new name in upper case, "renamed_ad" as "RENAMED_AD";
        // a refused one must log its error under 1854.
        if (c.error.isEmpty())
            EXPECT_EQ(directoryTable.row(id).name, c.change.value("name").toString().toUpper());
        else
            EXPECT_EQ(errors(1854), QStringList { c.error });
    }
}

TEST_F(DirectoryOperationsTest, AnSsoChangeIsMergedWithTheStoredDirectory)
{
    const quint64 id = stored("saml", [](UserDirectory &d) { d.details.insert("allow_local_user", true); });
    // Has to be read before the update, as it is the baseline for the merge.
    const QVariantMap storedSp = read(id).details.value("sp").toMap();
    const QString loginUrl = "https://other.example/ssologin/saml/corp";
    QString error;
    ASSERT_TRUE(update(id, { { "sp", QVariantMap { { "login_url", loginUrl } } } }, error)) << error.toStdString();

    // The merge goes inside "sp": sending only login_url replaces that key and keeps its siblings.
    // The top-level allow_local_user, stored as true and absent from the change, is expected to
    // come out false instead of being kept.
    QVariantMap expectedSp = storedSp;
    expectedSp.insert("login_url", loginUrl);
    const UserDirectory after = read(id);
    EXPECT_EQ(after.details.value("sp").toMap(), expectedSp);
    EXPECT_EQ(after.details.value("allow_local_user"), QVariant(false));
    EXPECT_EQ(after.name, "CORP");
    // The validator saw the whole merged directory: the module got the merged "sp".
    ASSERT_EQ(auth().calls().size(), 1);
    EXPECT_EQ(auth().calls().first().input.value("sp").toMap().value("login_url"), loginUrl);
    EXPECT_EQ(auth().calls().first().input.value("idp"), after.details.value("idp"));
}

TEST_F(DirectoryOperationsTest, ForbiddenSsoChanges)
{
    struct Case
    {
        const char *name;
        // Prepares the stored record for the case; empty when the fixture will do as it is. In the
        // last case the change does not mention a role at all, and the refusal comes from the
        // stored record having none.
        std::function<void(UserDirectory &)> storedChange;
        QVariantMap change;
    };
    const std::vector<Case> cases {
        { "another type", {}, { { "type", "OpenID Connect (OIDC)" } } },
        { "another role option", {},
            json(R"({"role": {"option": "role mapping", "details": [{"key": "g", "values": []}]}})") },
        { "empty role option", {}, json(R"({"role": {"option": "", "details": {"default": 1}}})") },
        { "no stored role map", [](UserDirectory &d) { d.details.remove("role"); },
            json(R"({"user_identified_by": "mail"})") },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const quint64 id = stored("saml", [&](UserDirectory &d) {
            d.name = QString("forbidden_%1").arg(directoryTable.rows().size());
            if (c.storedChange)
                c.storedChange(d);
        });
        // A refusal must leave the stored details exactly as they were, not partly merged.
        const QString before = directoryTable.row(id).details;
        recorder->clear();
        QString error;
        EXPECT_FALSE(update(id, c.change, error));
        EXPECT_EQ(error, "FORBIDDEN");
        EXPECT_EQ(errors(1854), QStringList { "FORBIDDEN" });
        EXPECT_EQ(directoryTable.row(id).details, before);
    }
    // Holds over all the cases: the refusal comes before the module is asked.
    EXPECT_TRUE(auth().calls().isEmpty());
}

TEST_F(DirectoryOperationsTest, ChangingAMissingDirectory)
{
    recorder->clear();
    QString error;
    // Calls the store's inner operation directly, not the update wrapper. A missing id leaves two
    // records, one under 1856 and one under 1853.
    EXPECT_FALSE(directories->modifyDirectory(999, { { "enabled", false } }, error, true));
    EXPECT_EQ(error, "NOTEXISTS");
    EXPECT_EQ(logged(1856).size(), 1);
    EXPECT_EQ(errors(1853), QStringList { "NOTEXISTS" });
}

// The JSON form masks the secret; sending that form back keeps the stored secret, a new one replaces it.
TEST_F(DirectoryOperationsTest, AMaskedSecretSentBackKeepsTheStoredOne)
{
    struct Case
    {
        const char *fixture;
        const char *secretKey;
    };
    for (const Case &c : { Case { "oidc", "client_secret" }, Case { "saml", "private_key" } }) {
        SCOPED_TRACE(c.fixture);
        const quint64 id = stored(c.fixture, [&](UserDirectory &d) {
            QVariantMap sp = d.details.value("sp").toMap();
            d.name = c.fixture;
            sp.insert(c.secretKey, "s3cret");
            // Switched on only where the fixture already has the key, so the other type's "sp"
            // does not gain a foreign one.
            if (sp.contains("support_private_key"))
                sp.insert("support_private_key", true);
            d.details.insert("sp", sp);
        });
        const QVariantMap shown = directories->get(rest::DIRECTORY, id);
        const QVariantMap shownSp = shown.value("sp").toMap();
        // Fatal, because if the real secret were shown, sending it back would prove nothing about
        // the mask.
        ASSERT_EQ(shownSp.value(c.secretKey).toString(), "******");
        QString error;
        ASSERT_TRUE(update(id, { { "sp", shownSp } }, error)) << error.toStdString();
        EXPECT_EQ(read(id).details.value("sp").toMap().value(c.secretKey).toString(), "s3cret");
        // The module must also receive the stored secret, not the asterisks.
        EXPECT_EQ(auth().calls().last().input.value("sp").toMap().value(c.secretKey).toString(), "s3cret");

        // The new secret contains an asterisk on purpose of the check: "n*w" must be stored as
        // typed, so one asterisk does not make a value a mask.
        ASSERT_TRUE(update(id, { { "sp", QVariantMap { { c.secretKey, "n*w" } } } }, error)) << error.toStdString();
        EXPECT_EQ(read(id).details.value("sp").toMap().value(c.secretKey).toString(), "n*w");
    }
}

// Starts each removal test with one freshly added local directory. If that addition fails, the
// fatal assertion in the setup keeps the test body from running.
class DirectoryRemovalTest : public DirectoryOperationsTest
{
protected:
    void SetUp() override
    {
        DirectoryOperationsTest::SetUp();
        QString error;
        id = add(withEdits(directoryFixture("local"), { { "name", "\"gone\"" } }), error);
        ASSERT_NE(id, 0u);
        orderBefore = table.shared(OrderPath);
    }
    bool inOrder() const { return table.shared(OrderPath).contains(QString::number(id)); }

    quint64 id = 0;
    QString orderBefore;
};

TEST_F(DirectoryRemovalTest, UsersRemovedAndTheIdDroppedFromTheOrder)
{
    QString error;
    ASSERT_TRUE(remove(id, error)) << error.toStdString();
    EXPECT_FALSE(inOrder());
    // Removal keeps the row and sets its state to 0.
    EXPECT_EQ(directoryTable.row(id).state, 0u);
    const auto calls = fake().calls("setup.changeUserStateByDirectoryId");
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls.first().arguments.value(0).toULongLong(), id);
}

TEST_F(DirectoryRemovalTest, AnIdOutsideTheOrderLeavesTheErrorText)
{
    QString error = "untouched";
    // The id is in neither the order nor the table. The call fails without writing to error, and
    // the status command is never sent, so callers cannot rely on a text after each failure.
    EXPECT_FALSE(remove(id + 100, error));
    EXPECT_EQ(error, "untouched");
    EXPECT_TRUE(fake().calls("setup.updateDirectoryStatus").isEmpty());
}

TEST_F(DirectoryRemovalTest, Refusals)
{
    struct Case
    {
        const char *name;
        std::function<void()> script;
        QString error;
        // Whether the row's state is already 0 when the removal gives up.
        bool statusChanged;
        // Only a failing status command is logged, with the database's text, while the caller gets
        // the general message. In the last case the status has changed but the id is still in the
        // order, so the order is updated only after the users.
        QStringList logged; // 4023
    };
    const std::vector<Case> cases {
        { "status command fails", [] { fake().setFailure("setup.updateDirectoryStatus", -1, "connection lost"); },
            body("Failed to delete userdirectory from database"), false, { "connection lost" } },
        { "status command changes no row",
            [] { fake().setRows("setup.updateDirectoryStatus", { QVariantList { 0 } }); },
            body("Could not delete user directory"), false, {} },
        { "status command answers no row", [] { fake().setRows("setup.updateDirectoryStatus", {}); },
            body("Could not delete user directory"), false, {} },
        { "user feature refuses", [] { fake().setFailure("setup.changeUserStateByDirectoryId", -1, "locked"); },
            body("Could not delete related users"), true, {} },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tables.install(fake());
        directoryTable.install(fake());
        // Runs after both installs so that its reply is the last one set for the command. All
        // cases share the id from the setup, which works because each refusal leaves it in the
        // order.
        c.script();
        recorder->clear();
        QString error;
        EXPECT_FALSE(remove(id, error));
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(inOrder());
        EXPECT_EQ(directoryTable.row(id).state == 0, c.statusChanged);
        EXPECT_EQ(errors(4023), c.logged);
    }
}

} // namespace
} // namespace vek::test
