#pragma once

#include "fakes/fakedbpg.h"

#include <QList>
#include <QMutex>
#include <QPair>
#include <QString>
#include <QVariantList>

#include <functional>
#include <optional>

namespace vek::test {

// The user and role commands of the "setup" schema over in-memory tables, installed on the fake "dbpg"
// after FakeDbpg::reset() (the directories have a fake of their own). Its rules, which the real module
// also keeps:
// - ids are given from 1 per table and never reused;
// - "setup.addUser" fails with rc -307 when the name is taken in the directory by a user not removed;
//   "setup.addRole" the same for a name taken by a role in use;
// - a removed user (changeUserState) and a disabled role (disableRole) are answered by no query;
// - record ids must arrive as unsigned 16-bit values and flags and states as unsigned 8-bit values,
//   otherwise the command fails with rc -1 ("argument type");
// - "setup.getUserByApiKey" with an empty key answers no row;
// - the role flag column is the upsert's flag for the administrator role (0: not editable) and 1 for
//   roles added later;
// - "setup.updateUserRole" reads its assignment text as `key = 'value'` pieces joined by ", ", a quote
//   inside a value written twice; it only parses literals, and a key other than "name", "display_name"
//   or "rights", or text that does not parse, fails with rc -1 ("syntax error").
class FakeSetupTables
{
public:
    struct UserRow
    {
        quint64 id = 0;
        QString name;
        QString displayName;
        QString uiSettings; // JSON text
        uint state = 1;
        QString apiKey;
        quint64 directoryId = 0;
        QString details; // JSON text
        QString roles; // ids joined by ","
        bool removed = false;
    };

    struct RoleRow
    {
        quint64 id = 0;
        QString name;
        QString displayName;
        int flag = 1; // 1: editable
        QString rights; // JSON text
        bool disabled = false;
    };

    void install(FakeDbpg &dbpg);

    // Stores a row as it stands (its id is given when 0) and answers the id.
    quint64 addUserRow(UserRow row);
    QList<UserRow> users() const;
    UserRow user(quint64 id) const;

    quint64 addRoleRow(RoleRow row);
    QList<RoleRow> roles() const;
    RoleRow role(quint64 id) const;

    // The pieces of an assignment text, or nothing when it does not parse.
    static std::optional<QList<QPair<QString, QString>>> parseAssignments(const QString &text);

private:
    void installUsers(FakeDbpg &dbpg);
    void installRoles(FakeDbpg &dbpg);
    QVariantList rowsWhere(const std::function<bool(const UserRow &)> &match) const;
    QVariantList roleRowsWhere(const std::function<bool(const RoleRow &)> &match) const;

    mutable QMutex m_mutex;
    QList<UserRow> m_users;
    quint64 m_nextId = 1;
    QList<RoleRow> m_roles;
    quint64 m_nextRoleId = 1;
};

} // namespace vek::test
