/*
 * Drives the role feature over fake setup tables and checks both what it answers and what it
 * leaves in the tables or the log. The tests start with setUpFeatures(), which brings in the
 * default roles, except the one that provokes failures in firstSetup() itself. Commands are made
 * to fail by name through the fake database, and installing the tables again puts the working
 * commands back. Role ids are looked up by name instead of being written into the tests, apart
 * from one comparison of a whole answer.
 */
#include "common/base/exception.h"
#include "identityfixture.h"
#include "jsontext.h"

namespace vek::test {
namespace {

using rest::Role;

class RoleFeatureTest : public IdentityFixture
{
protected:
    // Scans the table rows directly, so the id does not depend on the feature under test. Disabled
    // rows are skipped, and 0 means that no active role has the name.
    quint64 roleId(const QString &name)
    {
        for (const auto &row : tables.roles()) {
            if (row.name == name && !row.disabled)
                return row.id;
        }
        return 0;
    }
    // Presets the error text, so a removal that fails without giving a reason shows as "untouched"
    // and differs from one that sets an empty error. The result goes out through the optional
    // pointer, as the return value is taken by the text.
    QString removeError(quint64 id, bool *removed = nullptr)
    {
        QString error = "untouched";
        const bool done = roles->remove(&error, rest::ROLE, id, QString());
        if (removed)
            *removed = done;
        return error;
    }
};

TEST_F(RoleFeatureTest, FirstStartWritesTheAdministratorAndDefaultRolesOnce)
{
    setUpFeatures();
    const auto admin = tables.role(roleId("admin"));
    EXPECT_EQ(admin.displayName, "Administrators");
    // Rights are compared as stored text, so the order of the categories and the absence of blanks
    // count too.
    EXPECT_EQ(admin.rights,
        R"({"download":["anyone"],"fetch":["anyone"],"rule":["read","write"],"scanlog":["read","write"],)"
        R"("users":["read","write"],"workflow":["read","write"]})");
    // The administrator role is the one reported as not editable; the default help desk role below
    // may be changed.
    EXPECT_FALSE(roles->getRoleById(admin.id, false).editable);
    EXPECT_EQ(tables.role(roleId("help_desk")).rights, R"({"scanlog":["read"]})");
    EXPECT_TRUE(roles->getRoleById(roleId("help_desk"), false).editable);
    EXPECT_EQ(tables.roles().size(), 3);

    // A later start: a changed default role stays as it is, a new category reaches the administrator.
    QString error;
    // The rights change from "scanlog" to "users" before the second start. Had that start written
    // the defaults again, the check on the stored text below would find "scanlog".
    ASSERT_TRUE(roles->update(rest::ROLE, roleId("help_desk"), json(R"({"rights":{"users":["read"]}})"), &error, ""))
        << error.toStdString();
    auto config = setupConfig();
    config.permissionCategories.append({ "audit", "Audit", "Group" });
    // A second feature over the same manager, database and tables plays the restart. Only its
    // configuration differs, by the added category.
    rest::RoleFeature later(&registry, config);
    later.firstSetup(&manager, database.get(), store.get());
    EXPECT_EQ(tables.roles().size(), 3);
    EXPECT_EQ(tables.role(roleId("help_desk")).rights, R"({"users":["read"]})");
    // The new category comes with both levels, read and write, without any update call for the
    // administrator.
    EXPECT_EQ(later.getRightsById(admin.id).value("audit"), (QStringList { "read", "write" }));
}

TEST_F(RoleFeatureTest, FirstStartFailuresThrow)
{
    // Two failures stop the start with an exception, while a failed look-up by name is only logged
    // and the start goes on. Every row expects its log record, whether or not something is thrown.
    const struct
    {
        const char *name;
        const char *failing;
        const char *thrown; // empty: nothing thrown
        quint64 msgid;
    } rows[] = {
        { "administrator upsert", "setup.upsertAdminRole", "Unable to insert/update admin role, error: boom", 4212 },
        { "default role insert", "setup.addRole", "Error at creating the default role 'security_admin': INTERNAL",
            4214 },
        { "default role look-up", "setup.getRoleIdByName", "", 4211 },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts on empty tables of its own; roles left by the row before would turn the
        // inserts under test into look-ups that find something.
        FakeSetupTables fresh;
        fresh.install(fake());
        // The failure is set after the install, because installing the tables restores the working
        // commands.
        fake().setFailure(row.failing, -1, "boom");
        QString thrown;
        try {
            roles->firstSetup(&manager, database.get(), store.get());
        } catch (const vek::Exception &e) {
            thrown = e.message();
        }
        EXPECT_EQ(thrown, row.thrown);
        EXPECT_FALSE(logged(row.msgid).isEmpty());
        // The failed look-up counts as "not there", so the insert still runs and all three roles
        // exist at the end.
        if (QString(row.thrown).isEmpty()) {
            EXPECT_EQ(fresh.roles().size(), 3) << "a failed look-up creates the role";
        }
        recorder->clear();
    }
}

TEST_F(RoleFeatureTest, DeleteRefusalsComeInTheOrderUsersDirectoriesRules)
{
    setUpFeatures();
    QString error;
    const quint64 held = roleId("help_desk");
    const quint64 mapped = roleId("security_admin");
    const quint64 ruled
        = roles->add(rest::ROLE, json(R"({"name":"ops","display_name":"Ops","rights":{}})"), &error, "");
    // Anna holds the help desk role, whose id is the last value of her row, written as text.
    tables.addUserRow({ 0, "anna", "Anna", "{}", 1, "", local, "{}", QString::number(held) });
    const auto addSso = [&](const QString &name, const QString &role) {
        ASSERT_NE(directories->addDirectory(
                      rest::UserDirectory::fromSamlJson(
                          json(QString(R"({"name":"%1","enabled":false,"role":%2})").arg(name, role).toUtf8())),
                      error),
            0u)
            << error.toStdString();
    };
    // The help desk role is now in use by a user and by a directory as its default role. The
    // second directory refers to the other role through a mapping, so both ways of naming a role
    // in a directory are covered.
    addSso("sso1", QString(R"({"option":"default role","details":{"default":%1}})").arg(held));
    addSso("sso2", QString(R"({"option":"role mapping","details":[{"values":[{"role_ids":[%1]}]}]})").arg(mapped));
    // The usage check objects to every role, which is what makes the order visible: "held" is
    // blocked on all three grounds and reports users, "mapped" on two and reports directories,
    // "ruled" only on the last.
    roles->setRoleUsageCheck([&](const Role &) { return false; });

    const struct
    {
        quint64 id;
        const char *error;
    } rows[] = {
        { held,
            R"({"error_code": 400, "error": "Failed to delete the user role, still being assigned to existing users"})" },
        { mapped,
            R"({"error_code": 400, "error": "Failed to delete the user role, still being used in user directories"})" },
        { ruled,
            R"({"error_code": 400, "error": "Failed to delete the user role, still being used in workflow configuration"})" },
        { 999, "untouched" },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.error);
        // Starts as true, so that the false expected below must have been written by the call.
        bool removed = true;
        EXPECT_EQ(removeError(row.id, &removed), row.error);
        EXPECT_FALSE(removed);
    }
    // One directory counts for each role: the default role of the first, the mapped role of the
    // second.
    EXPECT_EQ(roles->get(rest::ROLE, held).value("directory_count"), 1);
    EXPECT_EQ(roles->get(rest::ROLE, mapped).value("directory_count"), 1);

    // With the last objection gone the removal reaches the database. Its failure gives the caller
    // a text without a cause, while the cause "boom" goes to the log.
    roles->setRoleUsageCheck([](const Role &) { return true; });
    fake().setFailure("setup.disableRole", -1, "boom");
    bool removed = true;
    EXPECT_EQ(removeError(ruled, &removed), R"({"error_code": 400, "error": "Failed to delete the user role"})");
    EXPECT_EQ(loggedFields(380), QStringList { "error=boom" });
    // Clears the failure set above, so that the same removal can now succeed.
    tables.install(fake());
    removeError(ruled, &removed);
    EXPECT_TRUE(removed);
    EXPECT_EQ(roles->getRoleById(ruled, false).id, 0u) << "a disabled role is answered by no query";
    // Four roles less the disabled one, so the list leaves it out as well.
    EXPECT_EQ(roles->list(rest::ROLE).size(), 3);
}

TEST_F(RoleFeatureTest, AddAndUpdateRefusals)
{
    setUpFeatures();
    const quint64 desk = roleId("help_desk");
    // One row for each refusal. Id 0 selects add() and any other id update(), and the error is the
    // short code handed to the caller. Rows with a message id also expect the database's own text
    // in the log, for the caller sees only the code.
    const struct
    {
        const char *name;
        const char *body;
        quint64 id; // 0: add
        const char *failing; // a command made to fail, or null
        const char *error;
        quint64 msgid; // a record expected, or 0
        const char *logged; // the command's own error text that the record carries
    } rows[] = {
        { "add without name", R"({"display_name":"D","rights":{}})", 0, nullptr, "MISSING", 0, nullptr },
        { "add with an unknown category", R"({"name":"n","display_name":"D","rights":{"x":["read"]}})", 0, nullptr,
            "EMPTY", 0, nullptr },
        { "add with an unknown level", R"({"name":"n","display_name":"D","rights":{"users":["own"]}})", 0, nullptr,
            "EMPTY", 0, nullptr },
        { "add with another key", R"({"name":"n","display_name":"D","rights":{},"editable":true})", 0, nullptr,
            "INTERNAL", 0, nullptr },
        { "add a taken name", R"({"name":"help_desk","display_name":"D","rights":{}})", 0, nullptr, "UNIQUE", 4214,
            "duplicate key value violates unique constraint" },
        { "update with another key", R"({"editable":false})", desk, nullptr, "INTERNAL", 0, nullptr },
        { "update of no role", R"({"display_name":"D"})", 999, nullptr, "NOTEXISTS", 0, nullptr },
        { "update of an id above 16 bits", R"({"display_name":"D"})", 65536 + desk, nullptr, "NOTEXISTS", 0, nullptr },
        { "update, look-up fails", R"({"display_name":"D"})", desk, "setup.getRoleById", "INTERNAL", 4213, "boom" },
        { "update fails", R"({"display_name":"D"})", desk, "setup.updateUserRole", "INTERNAL", 387, "boom" },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Takes away a failure set by the row before, so each row fails for its own reason only.
        tables.install(fake());
        if (row.failing)
            fake().setFailure(row.failing, -1, "boom");
        QString error;
        // add() reports failure as id 0 and update() as false; both are brought to one flag.
        const bool done = row.id == 0 ? roles->add(rest::ROLE, json(row.body), &error, "") != 0
                                      : roles->update(rest::ROLE, row.id, json(row.body), &error, "");
        EXPECT_FALSE(done);
        EXPECT_EQ(error, row.error);
        if (row.msgid != 0) {
            const auto records = logged(row.msgid);
            // An assertion, since the next line takes the first record and must not run on an
            // empty list.
            ASSERT_EQ(records.size(), 1);
            EXPECT_EQ(RecordingOutput::field(*records.first(), "error"), QString::fromUtf8(row.logged));
        }
        // Records are counted per row, so those of this row must not reach the next.
        recorder->clear();
    }
    // After all refusals the table still has its three roles and the help desk its old display
    // name, so no refused call wrote a part of its values.
    EXPECT_EQ(tables.roles().size(), 3);
    EXPECT_EQ(tables.role(desk).displayName, "Help desk");

    QString error;
    const quint64 added = roles->add(
        rest::ROLE, json(R"({"name":"ops","display_name":"Ops","rights":{"users":["read","selfonly"]}})"), &error, "");
    ASSERT_NE(added, 0u) << error.toStdString();
    // Id 4 follows the three default roles. The counts are 0 and the role is editable, though the
    // request named none of these.
    EXPECT_EQ(roles->get(rest::ROLE, added),
        json(R"({"id":4,"name":"ops","display_name":"Ops","rights":{"users":["read","selfonly"]},"user_count":0,)"
             R"("directory_count":0,"editable":true})"));
}

TEST_F(RoleFeatureTest, UpdateValuesTravelAsQuotedLiterals)
{
    setUpFeatures();
    const quint64 desk = roleId("help_desk");
    EXPECT_EQ(rest::roleAssignmentText(json(R"({"display_name":"Help desk","rights":{"scanlog":["read"]}})")),
        R"(display_name = 'Help desk', rights = '{"scanlog":["read"]}')")
        << "quote-free text is unchanged";
    // The key "state" is dropped without an error here; refusing unknown keys is left to the
    // update itself, as the refusal table above shows.
    EXPECT_EQ(rest::roleAssignmentText(json(R"({"display_name":"D","state":"x"})")), "display_name = 'D'")
        << "only the validator's keys";

    // Each name holds quotes that would end the literal early if they went in as they are. The
    // second would then read display_name = 'x', name = 'admin' and rename the role.
    const struct
    {
        const char *name;
        const char *displayName;
    } rows[] = {
        { "one quote", "O'Brien's desk" },
        { "a piece of assignment", "x', name = 'admin" },
        { "quotes at both ends", "'quoted'" },
        { "a doubled quote", "it''s" },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QString error;
        ASSERT_TRUE(roles->update(rest::ROLE, desk, { { "display_name", row.displayName } }, &error, ""))
            << error.toStdString();
        // Reads the row back from the table: the display name must return character for character,
        // and the role's name must not have moved.
        const auto stored = tables.role(desk);
        EXPECT_EQ(stored.displayName, row.displayName);
        EXPECT_EQ(stored.name, "help_desk");
    }
}

TEST_F(RoleFeatureTest, ReadsWithCountsAndRefusedIds)
{
    setUpFeatures();
    const quint64 desk = roleId("help_desk");
    // Anna holds two roles, given as ids separated by a comma: role 1 and the help desk. She
    // therefore counts once for each of them.
    tables.addUserRow({ 0, "anna", "Anna", "{}", 1, "", local, "{}", QString("1,%1").arg(desk) });
    EXPECT_EQ(roles->get(rest::ROLE, desk).value("user_count"), 1);
    EXPECT_EQ(roles->getRoleById(desk, false).user_count, 0u) << "counts only when asked for";
    EXPECT_EQ(roles->list(rest::ROLE).at(0).toMap().value("user_count"), 2) << "the wizard and anna";
    EXPECT_EQ(roles->getRightsById(desk), (rest::Rights { { "scanlog", { "read" } } }));
    EXPECT_EQ(roles->get(rest::ROLE, 999), QVariantMap());
    // The role feature answers for roles alone; another entity type throws instead of giving an
    // empty result.
    EXPECT_THROW(roles->get(rest::USER, desk), vek::Exception);
    EXPECT_THROW(roles->list(rest::DIRECTORY), vek::Exception);

    // The number of commands so far. Ids above 16 bits must be answered without asking the
    // database, so it may not grow over the next three calls.
    const int before = fake().calls().size();
    EXPECT_EQ(roles->getRoleById(65536 + desk, true).id, 0u);
    EXPECT_TRUE(roles->getRightsById(65536 + desk).isEmpty());
    QString error = "untouched";
    EXPECT_FALSE(roles->remove(&error, rest::ROLE, 65536 + desk, ""));
    EXPECT_EQ(fake().calls().size(), before);

    // A failed query looks to the caller like an empty result, so the log record is what tells the
    // two apart.
    const struct
    {
        const char *command;
        quint64 msgid;
        std::function<bool()> empty;
    } failures[] = {
        { "setup.getRoleById", 385, [&] { return roles->getRoleById(desk, false).id == 0; } },
        { "setup.getAllRoles", 386, [&] { return roles->getAllRoles(false).isEmpty(); } },
        { "setup.getRightsById", 1825, [&] { return roles->getRightsById(desk).isEmpty(); } },
    };
    for (const auto &row : failures) {
        SCOPED_TRACE(row.command);
        // Lifts the previous row's failure, leaving one broken command at a time.
        tables.install(fake());
        fake().setFailure(row.command, -1, "boom");
        EXPECT_TRUE(row.empty());
        EXPECT_EQ(loggedFields(row.msgid), QStringList { "error=boom" });
        recorder->clear();
    }
}

} // namespace
} // namespace vek::test
