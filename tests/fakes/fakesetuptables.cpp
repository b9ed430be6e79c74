/*
 * Answers the user and role commands of the "setup" schema from two in-memory lists, each with its
 * own id counter and both guarded by m_mutex. install() registers the handlers, which check
 * argument types where a command needs it, then either change a list under the lock or collect
 * matching rows through rowsWhere() and roleRowsWhere(). Those two filter out removed users and
 * disabled roles and turn the rest into positional columns. Tests prepare and inspect the same
 * lists through the add and read methods, which also show the hidden rows. Helpers in the unnamed
 * namespace do no locking and leave it to their callers.
 */
#include "fakes/fakesetuptables.h"

#include "fakes/setupcommands.h"

#include <QMutexLocker>

namespace vek::test {

namespace {

using Reply = FakeDbpg::Reply;

using setupcommands::duplicate;
using setupcommands::single;
using setupcommands::typed;
using setupcommands::typeFailure;

// The lowest-id-first match of a table, or null.
template <class Row> Row *find(QList<Row> &rows, const std::function<bool(const Row &)> &match)
{
    // Iterating the list as non-const detaches it from copies handed out by roles(), so a change
    // through the returned pointer does not reach them. The pointer holds only until the list
    // grows, and the caller must keep the lock while using it.
    for (auto &row : rows) {
        if (match(row))
            return &row;
    }
    return nullptr;
}

using UserRow = FakeSetupTables::UserRow;
using RoleRow = FakeSetupTables::RoleRow;

// The order is the column order of the answered row and must stay fixed; the removed mark is left
// out because removed users are not answered.
QVariantList toColumns(const UserRow &row)
{
    return { row.id, row.name, row.displayName, row.uiSettings, row.state, row.apiKey, row.directoryId, row.details,
        row.roles };
}

// The role handlers pick columns out by index: 0 for the id and 4 for the rights. Moving a column
// means changing them as well.
QVariantList toColumns(const RoleRow &row)
{
    return { row.id, row.name, row.displayName, row.flag, row.rights };
}

// Removed users and disabled roles are answered by no query.
bool gone(const UserRow &row)
{
    return row.removed;
}

bool gone(const RoleRow &row)
{
    return row.disabled;
}

// The gone() and toColumns() overloads are chosen by the row type, so another table needs its own
// pair. The caller holds the lock.
template <class Row> QVariantList liveRows(const QList<Row> &table, const std::function<bool(const Row &)> &match)
{
    QVariantList rows;
    for (const auto &row : table) {
        // Without the QVariant around it, append() would take the list's overload and spread the
        // columns over the result instead of adding one row.
        if (!gone(row) && match(row))
            rows.append(QVariant(toColumns(row)));
    }
    return rows;
}

// Stores a row as it stands, giving it the next id when it has none.
template <class Row> quint64 appendRow(QList<Row> &table, quint64 &nextId, Row row)
{
    if (row.id == 0)
        row.id = nextId;
    // With the next id at 1, a row with id 5 moves it to 6; a row without an id then gets 6 and
    // moves it to 7, and an explicit id 2 leaves it at 7.
    nextId = qMax(nextId, row.id + 1);
    table.append(row);
    return row.id;
}

template <class Row> Row rowWithId(const QList<Row> &table, quint64 id)
{
    for (const auto &row : table) {
        if (row.id == id)
            return row;
    }
    // The default row has id 0, which no stored row has, so a test can tell that nothing was
    // found.
    return Row();
}

} // namespace

void FakeSetupTables::install(FakeDbpg &dbpg)
{
    installUsers(dbpg);
    installRoles(dbpg);
}

void FakeSetupTables::installUsers(FakeDbpg &dbpg)
{
    dbpg.setHandler("setup.addUser", [this](const FakeDbpg::Call &call) {
        if (!typed(call, { 5 }, { 3 }))
            return typeFailure();
        const QVariantList &a = call.arguments;
        // The values fill UserRow in the order of its fields, so a field inserted there shifts
        // everything after it. Id 0 is a placeholder until the duplicate check has passed, and
        // removed keeps its default of false.
        UserRow row { 0, a.value(0).toString(), a.value(1).toString(), a.value(2).toString(), a.value(3).toUInt(),
            a.value(4).toString(), a.value(5).toULongLong(), a.value(6).toString(), a.value(7).toString() };
        QMutexLocker locker(&m_mutex);
        for (const auto &user : m_users) {
            // Name and directory are compared together: the same name may exist once in directory
            // 1 and once in directory 2, and a removed user's name is free again.
            if (!user.removed && user.directoryId == row.directoryId && user.name == row.name)
                return duplicate();
        }
        row.id = m_nextId++;
        m_users.append(row);
        return single(row.id);
    });
    dbpg.setHandler("setup.updateUser", [this](const FakeDbpg::Call &call) {
        if (!typed(call, { 0, 6 }, { 4, 9, 10 }))
            return typeFailure();
        const QVariantList &a = call.arguments;
        QMutexLocker locker(&m_mutex);
        for (auto &user : m_users) {
            if (user.removed || user.id != a.value(0).toULongLong())
                continue;
            // The whole row is replaced, so the call must carry every value, including unchanged
            // ones. Only the id is kept; removed falls back to false, which it already was because
            // removed users are skipped above.
            user = UserRow { user.id, a.value(1).toString(), a.value(2).toString(), a.value(3).toString(),
                a.value(4).toUInt(), a.value(5).toString(), a.value(6).toULongLong(), a.value(7).toString(),
                a.value(8).toString() };
            return single(1);
        }
        return single(0);
    });
    dbpg.setHandler("setup.getUserById", [this](const FakeDbpg::Call &call) {
        if (!typed(call, { 0 }, { 1 }))
            return typeFailure();
        const quint64 id = call.arguments.value(0).toULongLong();
        return Reply::rows(rowsWhere([id](const UserRow &row) { return row.id == id; }));
    });
    dbpg.setHandler("setup.getUserByApiKey", [this](const FakeDbpg::Call &call) {
        if (!typed(call, {}, { 1 }))
            return typeFailure();
        const QString key = call.arguments.value(0).toString();
        // Users without a key store an empty one, so an empty argument would otherwise match all
        // of them.
        return Reply::rows(rowsWhere([key](const UserRow &row) { return !key.isEmpty() && row.apiKey == key; }));
    });
    dbpg.setHandler("setup.getUsersByName", [this](const FakeDbpg::Call &call) {
        if (!typed(call, {}, { 1 }))
            return typeFailure();
        const QString name = call.arguments.value(0).toString();
        // Can answer several rows, since names are unique only within a directory.
        return Reply::rows(rowsWhere([name](const UserRow &row) { return row.name == name; }));
    });
    dbpg.setHandler("setup.getUserByNameUnderDirectory", [this](const FakeDbpg::Call &call) {
        if (!typed(call, { 1 }, { 2 }))
            return typeFailure();
        const QString name = call.arguments.value(0).toString();
        const quint64 directory = call.arguments.value(1).toULongLong();
        return Reply::rows(
            rowsWhere([&](const UserRow &row) { return row.name == name && row.directoryId == directory; }));
    });
    dbpg.setHandler("setup.getAllUsers", [this](const FakeDbpg::Call &call) {
        if (!typed(call, {}, { 0 }))
            return typeFailure();
        return Reply::rows(rowsWhere([](const UserRow &) { return true; }));
    });
    dbpg.setHandler("setup.countUserInRole", [this](const FakeDbpg::Call &call) {
        if (!typed(call, { 0 }, {}))
            return typeFailure();
        const QString role = QString::number(call.arguments.value(0).toULongLong());
        // Whole ids are compared after splitting: with the roles "1,12", role 1 and role 12 count
        // but role 2 does not. Removed users are not counted, as rowsWhere() leaves them out.
        return single(
            quint64(rowsWhere([&](const UserRow &row) { return row.roles.split(',').contains(role); }).size()));
    });
    dbpg.setHandler("setup.changeUserState", [this](const FakeDbpg::Call &call) {
        if (!typed(call, { 0 }, { 1, 2 }))
            return typeFailure();
        QMutexLocker locker(&m_mutex);
        for (auto &user : m_users) {
            if (!user.removed && user.id == call.arguments.value(0).toULongLong()) {
                // The user is marked removed whatever the flags say, and the state column stays as
                // it was. The row remains in the list for users() and user(), and a second call
                // answers 0.
                user.removed = true;
                return single(1);
            }
        }
        return single(0);
    });
    // Marks every user of the directory and answers an empty result instead of a count, so a
    // caller cannot tell from it whether any user was there.
    dbpg.setHandler("setup.changeUserStateByDirectoryId", [this](const FakeDbpg::Call &call) {
        if (!typed(call, { 0 }, { 1, 2 }))
            return typeFailure();
        QMutexLocker locker(&m_mutex);
        for (auto &user : m_users) {
            if (user.directoryId == call.arguments.value(0).toULongLong())
                user.removed = true;
        }
        return Reply::rows({});
    });
}

void FakeSetupTables::installRoles(FakeDbpg &dbpg)
{
    dbpg.setHandler("setup.addRole", [this](const FakeDbpg::Call &call) {
        const QVariantList &a = call.arguments;
        RoleRow row { 0, a.value(0).toString(), a.value(1).toString(), 1, a.value(2).toString() };
        QMutexLocker locker(&m_mutex);
        // Only roles in use block a name, so that of a disabled role can be given again, under a
        // new id. The row type is spelled out because it cannot be deduced from a lambda passed as
        // a std::function.
        if (find<RoleRow>(m_roles, [&](const RoleRow &r) { return !r.disabled && r.name == row.name; }))
            return duplicate();
        row.id = m_nextRoleId++;
        m_roles.append(row);
        return single(row.id);
    });
    dbpg.setHandler("setup.upsertAdminRole", [this](const FakeDbpg::Call &call) {
        if (!typed(call, {}, { 3, 4 }))
            return typeFailure();
        const QVariantList &a = call.arguments;
        QMutexLocker locker(&m_mutex);
        // A disabled role of this name is not revived; a new row with a new id is added instead.
        RoleRow *admin
            = find<RoleRow>(m_roles, [&](const RoleRow &r) { return !r.disabled && r.name == a.value(0).toString(); });
        if (!admin) {
            RoleRow row;
            row.id = m_nextRoleId++;
            row.name = a.value(0).toString();
            m_roles.append(row);
            // Taken after the append, because growing the list may move its rows and would
            // invalidate an earlier pointer.
            admin = &m_roles.last();
        }
        admin->displayName = a.value(1).toString();
        admin->rights = a.value(2).toString();
        admin->flag = a.value(3).toInt();
        return Reply::rows({});
    });
    dbpg.setHandler("setup.getRoleIdByName", [this](const FakeDbpg::Call &call) {
        if (!typed(call, {}, { 1 }))
            return typeFailure();
        const QString name = call.arguments.value(0).toString();
        QVariantList ids;
        // Each full role row is cut down to its first column, but stays a list of its own so that
        // the result still consists of rows.
        for (const QVariant &row : roleRowsWhere([&](const RoleRow &r) { return r.name == name; }))
            ids.append(QVariant(QVariantList { row.toList().value(0) }));
        return Reply::rows(ids);
    });
    dbpg.setHandler("setup.getRoleById", [this](const FakeDbpg::Call &call) {
        if (!typed(call, { 0 }, { 1 }))
            return typeFailure();
        const quint64 id = call.arguments.value(0).toULongLong();
        return Reply::rows(roleRowsWhere([id](const RoleRow &r) { return r.id == id; }));
    });
    dbpg.setHandler("setup.getAllRoles", [this](const FakeDbpg::Call &call) {
        if (!typed(call, {}, { 0 }))
            return typeFailure();
        return Reply::rows(roleRowsWhere([](const RoleRow &) { return true; }));
    });
    dbpg.setHandler("setup.getRightsById", [this](const FakeDbpg::Call &call) {
        if (!typed(call, { 0 }, { 1 }))
            return typeFailure();
        const quint64 id = call.arguments.value(0).toULongLong();
        QVariantList rows;
        for (const QVariant &row : roleRowsWhere([id](const RoleRow &r) { return r.id == id; }))
            rows.append(QVariant(QVariantList { row.toList().value(4) }));
        return Reply::rows(rows);
    });
    dbpg.setHandler("setup.disableRole", [this](const FakeDbpg::Call &call) {
        if (!typed(call, { 0 }, { 1, 2 }))
            return typeFailure();
        QMutexLocker locker(&m_mutex);
        const quint64 id = call.arguments.value(0).toULongLong();
        // Users keep the role's id in their roles text, so "setup.countUserInRole" still counts
        // them after the role is disabled.
        RoleRow *role = find<RoleRow>(m_roles, [id](const RoleRow &r) { return !r.disabled && r.id == id; });
        if (role)
            role->disabled = true;
        return single(role ? 1 : 0);
    });
    dbpg.setHandler("setup.updateUserRole", [this](const FakeDbpg::Call &call) {
        if (!typed(call, { 0 }, { 2 }))
            return typeFailure();
        // The text is parsed completely before the role is looked up or changed: a bad piece fails
        // the command even for an unknown id, and no assignment is applied halfway.
        const auto pieces = parseAssignments(call.arguments.value(1).toString());
        if (!pieces)
            return Reply::failure(-1, QStringLiteral("syntax error"));
        QMutexLocker locker(&m_mutex);
        const quint64 id = call.arguments.value(0).toULongLong();
        RoleRow *role = find<RoleRow>(m_roles, [id](const RoleRow &r) { return !r.disabled && r.id == id; });
        if (!role)
            return single(0);
        // Pieces are applied in order, so the last one wins when a key is repeated. The final
        // branch can assume "rights" because parseAssignments() lets only three keys through; a
        // key added there needs a branch here.
        for (const auto &[key, value] : *pieces) {
            if (key == QLatin1String("name"))
                role->name = value;
            else if (key == QLatin1String("display_name"))
                role->displayName = value;
            else
                role->rights = value;
        }
        return single(1);
    });
}

// Walks the text once, with i at the start of the next piece or separator. For name = 'a', rights
// = 'x''y' the first value ends with i at 10, the separator moves it to 12, and the result is
// (name, a) and (rights, x'y).
std::optional<QList<QPair<QString, QString>>> FakeSetupTables::parseAssignments(const QString &text)
{
    static const QStringList Keys { QStringLiteral("name"), QStringLiteral("display_name"), QStringLiteral("rights") };
    QList<QPair<QString, QString>> pieces;
    int i = 0;
    while (i < text.size()) {
        // Every piece after the first needs the separator. A separator at the very end also fails,
        // as no assignment follows it.
        if (!pieces.isEmpty()) {
            if (!text.mid(i).startsWith(QLatin1String(", ")))
                return std::nullopt;
            i += 2;
        }
        const int equals = text.indexOf(QLatin1String(" = '"), i);
        if (equals < 0)
            return std::nullopt;
        const QString key = text.mid(i, equals - i);
        // Everything up to the equals sign must be exactly one of the keys, so additional spaces,
        // other capitals or other text in front of it are rejected.
        if (!Keys.contains(key))
            return std::nullopt;
        i = equals + 4;
        QString value;
        for (;; ++i) {
            // The text ended before the closing quote.
            if (i >= text.size())
                return std::nullopt;
            if (text.at(i) != '\'') {
                value.append(text.at(i));
            } else if (i + 1 < text.size() && text.at(i + 1) == '\'') {
                // A doubled quote stands for one: this step passes its first character and the
                // loop's own step the second, so it''s becomes it's.
                value.append('\'');
                ++i;
            } else {
                // Leaving the loop skips its step, so the closing quote has to be passed here for
                // the next separator to be found.
                ++i;
                break;
            }
        }
        pieces.append({ key, value });
    }
    // Empty text never enters the loop and counts as unparsable, not as an update that changes
    // nothing.
    if (pieces.isEmpty())
        return std::nullopt;
    return pieces;
}

// No duplicate check is made here, so a test can store rows that "setup.addUser" would refuse,
// including users already marked removed.
quint64 FakeSetupTables::addUserRow(UserRow row)
{
    QMutexLocker locker(&m_mutex);
    return appendRow(m_users, m_nextId, row);
}

QList<FakeSetupTables::UserRow> FakeSetupTables::users() const
{
    QMutexLocker locker(&m_mutex);
    return m_users;
}

// Also finds removed users, so a test can check the mark after a removal.
FakeSetupTables::UserRow FakeSetupTables::user(quint64 id) const
{
    QMutexLocker locker(&m_mutex);
    return rowWithId(m_users, id);
}

// Explicit role ids move only the role counter; user ids are counted separately.
quint64 FakeSetupTables::addRoleRow(RoleRow row)
{
    QMutexLocker locker(&m_mutex);
    return appendRow(m_roles, m_nextRoleId, row);
}

QList<FakeSetupTables::RoleRow> FakeSetupTables::roles() const
{
    QMutexLocker locker(&m_mutex);
    return m_roles;
}

FakeSetupTables::RoleRow FakeSetupTables::role(quint64 id) const
{
    QMutexLocker locker(&m_mutex);
    return rowWithId(m_roles, id);
}

// Takes the lock itself, so a handler must not hold m_mutex when calling it, or it would deadlock.
// The match runs under that lock and must not call back into this object's locking methods; it has
// finished on return, which is why handlers may capture their locals by reference.
QVariantList FakeSetupTables::rowsWhere(const std::function<bool(const UserRow &)> &match) const
{
    QMutexLocker locker(&m_mutex);
    return liveRows(m_users, match);
}

QVariantList FakeSetupTables::roleRowsWhere(const std::function<bool(const RoleRow &)> &match) const
{
    QMutexLocker locker(&m_mutex);
    return liveRows(m_roles, match);
}

} // namespace vek::test
