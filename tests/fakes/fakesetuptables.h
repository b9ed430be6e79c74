#pragma once

#include "fakes/fakedbpg.h"

#include <QList>
#include <QMutex>
#include <QString>
#include <QVariantList>

#include <functional>

namespace vek::test {

// The user commands of the "setup" schema over an in-memory table, installed on the fake "dbpg" after
// FakeDbpg::reset(). Its rules, which the real module also keeps:
// - ids are given from 1 and never reused;
// - "setup.addUser" fails with rc -307 when the name is taken in the directory by a user not removed;
// - a removed user (changeUserState) is answered by no query;
// - record ids must arrive as unsigned 16-bit values and flags and states as unsigned 8-bit values,
//   otherwise the command fails with rc -1 ("argument type");
// - "setup.getUserByApiKey" with an empty key answers no row.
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

    void install(FakeDbpg &dbpg);

    // Stores a row as it stands (its id is given when 0) and answers the id.
    quint64 addUserRow(UserRow row);
    QList<UserRow> users() const;
    UserRow user(quint64 id) const;

private:
    static QVariantList toColumns(const UserRow &row);
    QVariantList rowsWhere(const std::function<bool(const UserRow &)> &match) const;

    mutable QMutex m_mutex;
    QList<UserRow> m_users;
    quint64 m_nextId = 1;
};

} // namespace vek::test
