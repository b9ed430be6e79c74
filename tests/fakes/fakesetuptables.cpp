#include "fakes/fakesetuptables.h"

#include <QMutexLocker>

#include <initializer_list>

namespace vek::test {

namespace {

using Reply = FakeDbpg::Reply;

// The positions that must hold unsigned 16-bit ids and unsigned 8-bit flags, per command.
struct Typing
{
    std::initializer_list<int> ids;
    std::initializer_list<int> flags;
};

bool typed(const FakeDbpg::Call &call, const Typing &typing)
{
    for (int i : typing.ids) {
        if (call.arguments.value(i).typeId() != QMetaType::UShort)
            return false;
    }
    for (int i : typing.flags) {
        if (call.arguments.value(i).typeId() != QMetaType::UChar)
            return false;
    }
    return true;
}

Reply typeFailure()
{
    return Reply::failure(-1, QStringLiteral("argument type"));
}

Reply single(const QVariant &value)
{
    return Reply::rows({ QVariant(QVariantList { value }) });
}

} // namespace

void FakeSetupTables::install(FakeDbpg &dbpg)
{
    dbpg.setHandler("setup.addUser", [this](const FakeDbpg::Call &call) {
        if (!typed(call, { { 5 }, { 3 } }))
            return typeFailure();
        const QVariantList &a = call.arguments;
        UserRow row { 0, a.value(0).toString(), a.value(1).toString(), a.value(2).toString(), a.value(3).toUInt(),
            a.value(4).toString(), a.value(5).toULongLong(), a.value(6).toString(), a.value(7).toString() };
        QMutexLocker locker(&m_mutex);
        for (const auto &user : m_users) {
            if (!user.removed && user.directoryId == row.directoryId && user.name == row.name)
                return Reply::failure(-307, QStringLiteral("duplicate key value violates unique constraint"));
        }
        row.id = m_nextId++;
        m_users.append(row);
        return single(row.id);
    });
    dbpg.setHandler("setup.updateUser", [this](const FakeDbpg::Call &call) {
        if (!typed(call, { { 0, 6 }, { 4, 9, 10 } }))
            return typeFailure();
        const QVariantList &a = call.arguments;
        QMutexLocker locker(&m_mutex);
        for (auto &user : m_users) {
            if (user.removed || user.id != a.value(0).toULongLong())
                continue;
            user = UserRow { user.id, a.value(1).toString(), a.value(2).toString(), a.value(3).toString(),
                a.value(4).toUInt(), a.value(5).toString(), a.value(6).toULongLong(), a.value(7).toString(),
                a.value(8).toString() };
            return single(1);
        }
        return single(0);
    });
    dbpg.setHandler("setup.getUserById", [this](const FakeDbpg::Call &call) {
        if (!typed(call, { { 0 }, { 1 } }))
            return typeFailure();
        const quint64 id = call.arguments.value(0).toULongLong();
        return Reply::rows(rowsWhere([id](const UserRow &row) { return row.id == id; }));
    });
    dbpg.setHandler("setup.getUserByApiKey", [this](const FakeDbpg::Call &call) {
        if (!typed(call, { {}, { 1 } }))
            return typeFailure();
        const QString key = call.arguments.value(0).toString();
        return Reply::rows(rowsWhere([key](const UserRow &row) { return !key.isEmpty() && row.apiKey == key; }));
    });
    dbpg.setHandler("setup.getUsersByName", [this](const FakeDbpg::Call &call) {
        if (!typed(call, { {}, { 1 } }))
            return typeFailure();
        const QString name = call.arguments.value(0).toString();
        return Reply::rows(rowsWhere([name](const UserRow &row) { return row.name == name; }));
    });
    dbpg.setHandler("setup.getUserByNameUnderDirectory", [this](const FakeDbpg::Call &call) {
        if (!typed(call, { { 1 }, { 2 } }))
            return typeFailure();
        const QString name = call.arguments.value(0).toString();
        const quint64 directory = call.arguments.value(1).toULongLong();
        return Reply::rows(
            rowsWhere([&](const UserRow &row) { return row.name == name && row.directoryId == directory; }));
    });
    dbpg.setHandler("setup.getAllUsers", [this](const FakeDbpg::Call &call) {
        if (!typed(call, { {}, { 0 } }))
            return typeFailure();
        return Reply::rows(rowsWhere([](const UserRow &) { return true; }));
    });
    dbpg.setHandler("setup.countUserInRole", [this](const FakeDbpg::Call &call) {
        if (!typed(call, { { 0 }, {} }))
            return typeFailure();
        const QString role = QString::number(call.arguments.value(0).toULongLong());
        return single(
            quint64(rowsWhere([&](const UserRow &row) { return row.roles.split(',').contains(role); }).size()));
    });
    dbpg.setHandler("setup.changeUserState", [this](const FakeDbpg::Call &call) {
        if (!typed(call, { { 0 }, { 1, 2 } }))
            return typeFailure();
        QMutexLocker locker(&m_mutex);
        for (auto &user : m_users) {
            if (!user.removed && user.id == call.arguments.value(0).toULongLong()) {
                user.removed = true;
                return single(1);
            }
        }
        return single(0);
    });
    dbpg.setHandler("setup.changeUserStateByDirectoryId", [this](const FakeDbpg::Call &call) {
        if (!typed(call, { { 0 }, { 1, 2 } }))
            return typeFailure();
        QMutexLocker locker(&m_mutex);
        for (auto &user : m_users) {
            if (user.directoryId == call.arguments.value(0).toULongLong())
                user.removed = true;
        }
        return Reply::rows({});
    });
}

quint64 FakeSetupTables::addUserRow(UserRow row)
{
    QMutexLocker locker(&m_mutex);
    if (row.id == 0)
        row.id = m_nextId;
    m_nextId = qMax(m_nextId, row.id + 1);
    m_users.append(row);
    return row.id;
}

QList<FakeSetupTables::UserRow> FakeSetupTables::users() const
{
    QMutexLocker locker(&m_mutex);
    return m_users;
}

FakeSetupTables::UserRow FakeSetupTables::user(quint64 id) const
{
    QMutexLocker locker(&m_mutex);
    for (const auto &row : m_users) {
        if (row.id == id)
            return row;
    }
    return UserRow();
}

QVariantList FakeSetupTables::toColumns(const UserRow &row)
{
    return { row.id, row.name, row.displayName, row.uiSettings, row.state, row.apiKey, row.directoryId, row.details,
        row.roles };
}

QVariantList FakeSetupTables::rowsWhere(const std::function<bool(const UserRow &)> &match) const
{
    QMutexLocker locker(&m_mutex);
    QVariantList rows;
    for (const auto &row : m_users) {
        if (!row.removed && match(row))
            rows.append(QVariant(toColumns(row)));
    }
    return rows;
}

} // namespace vek::test
