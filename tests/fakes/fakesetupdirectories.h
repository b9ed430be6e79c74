#pragma once

#include "fakes/fakedbpg.h"

#include <QList>
#include <QMutex>
#include <QString>
#include <QVariantList>

namespace vek::test {

// The user-directory commands of the "setup" schema over an in-memory table, installed on the fake "dbpg"
// after FakeDbpg::reset(). Its rules, which the real module also keeps:
// - ids are given from 1 and never reused;
// - a name taken by a directory in use makes "setup.addDirectory" and "setup.updateDirectory" fail with
//   rc -307;
// - "setup.createSystemDirectory" creates the directory "SYSTEM", enabled, with the state it is given;
// - a directory of state 0 is answered by no query; "setup.updateDirectoryStatus" sets the state to its
//   first flag;
// - "setup.getActiveDirectory" answers the enabled directory of lowest id among the quoted type names;
// - record ids must arrive as unsigned 16-bit values and flags as unsigned 8-bit values, otherwise the
//   command fails with rc -1 ("argument type").
class FakeSetupDirectories
{
public:
    struct DirectoryRow
    {
        quint64 id = 0;
        QString name;
        QString type; // the type name
        uint state = 1;
        bool enabled = true;
        QString details; // JSON text
    };

    void install(FakeDbpg &dbpg);

    // Stores a row as it stands (its id is given when 0) and answers the id.
    quint64 addRow(DirectoryRow row);
    QList<DirectoryRow> rows() const;
    DirectoryRow row(quint64 id) const;

private:
    static QVariant columns(const DirectoryRow &row);
    // Whether another directory in use has the name.
    bool nameTaken(const QString &name, quint64 ownId) const;

    mutable QMutex m_mutex;
    QList<DirectoryRow> m_rows;
    quint64 m_nextId = 1;
};

} // namespace vek::test
