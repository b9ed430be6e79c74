/*
 * Answers the directory commands of the "setup" schema from a list of rows kept in memory.
 * install() registers one lambda per command on the fake "dbpg"; each checks the argument types
 * first, then locks m_mutex and reads or changes m_rows. Tests reach the same rows through
 * addRow(), rows() and row(), so they can prepare a table or inspect what a command stored. Rows
 * are not erased: state 0 hides one from the commands while the direct accessors still show it.
 */
#include "fakes/fakesetupdirectories.h"

#include "fakes/setupcommands.h"

#include <QMutexLocker>
#include <QRegularExpression>

namespace vek::test {

namespace {

using Reply = FakeDbpg::Reply;
using namespace setupcommands;

// The names of a text like 'A','B'.
QStringList quotedNames(const QString &text)
{
    // The text 'A','B' gives A and B; whatever stands outside the quotes is skipped, and text
    // without quotes gives an empty list, which matches no directory.
    static const QRegularExpression quoted(QStringLiteral("'([^']*)'"));
    QStringList names;
    for (auto it = quoted.globalMatch(text); it.hasNext();)
        names.append(it.next().captured(1));
    return names;
}

} // namespace

// The handlers hold a plain pointer to this object, so it has to outlive their use by the
// FakeDbpg.
void FakeSetupDirectories::install(FakeDbpg &dbpg)
{
    dbpg.setHandler("setup.addDirectory", [this](const FakeDbpg::Call &call) {
        if (!typed(call, {}, { 2 }))
            return typeFailure();
        const QVariantList &a = call.arguments;
        QMutexLocker locker(&m_mutex);
        // Own id 0 exempts no row, because stored ids start at 1.
        if (nameTaken(a.value(0).toString(), 0))
            return duplicate();
        const DirectoryRow row { m_nextId++, a.value(0).toString(), a.value(1).toString(), 1, a.value(2).toUInt() != 0,
            a.value(3).toString() };
        m_rows.append(row);
        return single(row.id);
    });
    dbpg.setHandler("setup.createSystemDirectory", [this](const FakeDbpg::Call &call) {
        if (!typed(call, {}, { 2 }))
            return typeFailure();
        const QVariantList &a = call.arguments;
        QMutexLocker locker(&m_mutex);
        if (nameTaken(QStringLiteral("SYSTEM"), 0))
            return duplicate();
        const DirectoryRow row { m_nextId++, QStringLiteral("SYSTEM"), a.value(0).toString(), a.value(2).toUInt(), true,
            a.value(1).toString() };
        m_rows.append(row);
        return single(row.id);
    });
    dbpg.setHandler("setup.updateDirectory", [this](const FakeDbpg::Call &call) {
        // Argument 4 is checked for its type but not stored, and the directory's type name stays
        // as it was created.
        if (!typed(call, { 0 }, { 2, 4 }))
            return typeFailure();
        const QVariantList &a = call.arguments;
        const quint64 id = a.value(0).toULongLong();
        QMutexLocker locker(&m_mutex);
        // The name is checked before the row is looked up, so an unknown id with a taken name
        // answers the duplicate failure, not 0.
        if (nameTaken(a.value(1).toString(), id))
            return duplicate();
        for (DirectoryRow &row : m_rows) {
            if (row.id == id && row.state != 0) {
                row.name = a.value(1).toString();
                row.enabled = a.value(2).toUInt() != 0;
                row.details = a.value(3).toString();
                return single(1);
            }
        }
        return single(0);
    });
    // The row changed to the state given; the number of rows changed.
    dbpg.setHandler("setup.updateDirectoryStatus", [this](const FakeDbpg::Call &call) {
        if (!typed(call, { 0 }, { 1, 2 }))
            return typeFailure();
        const quint64 id = call.arguments.value(0).toULongLong();
        QMutexLocker locker(&m_mutex);
        for (DirectoryRow &row : m_rows) {
            // A row already at state 0 is not found again, so this command cannot bring it back
            // and a second removal answers 0.
            if (row.id == id && row.state != 0) {
                row.state = call.arguments.value(1).toUInt();
                return single(1);
            }
        }
        return single(0);
    });
    dbpg.setHandler("setup.listAllDirectories", [this](const FakeDbpg::Call &call) {
        if (!typed(call, {}, { 0 }))
            return typeFailure();
        QMutexLocker locker(&m_mutex);
        QVariantList rows;
        for (const DirectoryRow &row : std::as_const(m_rows)) {
            if (row.state != 0)
                rows.append(columns(row));
        }
        return Reply::rows(rows);
    });
    dbpg.setHandler("setup.getDirectoryById", [this](const FakeDbpg::Call &call) {
        if (!typed(call, { 0 }, { 1 }))
            return typeFailure();
        const quint64 id = call.arguments.value(0).toULongLong();
        QMutexLocker locker(&m_mutex);
        for (const DirectoryRow &row : std::as_const(m_rows)) {
            if (row.id == id && row.state != 0)
                return Reply::rows({ columns(row) });
        }
        return Reply::rows({});
    });
    dbpg.setHandler("setup.getActiveDirectory", [this](const FakeDbpg::Call &call) {
        if (!typed(call, {}, { 0, 1 }))
            return typeFailure();
        const QStringList types = quotedNames(call.arguments.value(2).toString());
        QMutexLocker locker(&m_mutex);
        for (const DirectoryRow &row : std::as_const(m_rows)) {
            // The first match in stored order wins, so the order in which rows were added decides
            // between several enabled directories.
            if (row.state != 0 && row.enabled && types.contains(row.type))
                return Reply::rows({ columns(row) });
        }
        return Reply::rows({});
    });
}

// Reads m_rows without locking: the caller must already hold m_mutex, which is not recursive.
// Skipping ownId lets directory 3 be updated under its unchanged name. A name held only by rows of
// state 0 is free.
bool FakeSetupDirectories::nameTaken(const QString &name, quint64 ownId) const
{
    for (const DirectoryRow &row : m_rows) {
        if (row.state != 0 && row.id != ownId && row.name == name)
            return true;
    }
    return false;
}

// Callers read the columns by position, so the order matters. The list is wrapped in a QVariant
// because appending a bare QVariantList would add its elements one by one instead of one row.
QVariant FakeSetupDirectories::columns(const DirectoryRow &row)
{
    return QVariantList { row.id, row.name, row.type, row.state, row.enabled, row.details };
}

quint64 FakeSetupDirectories::addRow(DirectoryRow row)
{
    QMutexLocker locker(&m_mutex);
    if (row.id == 0)
        row.id = m_nextId++;
    else
        m_nextId = qMax(m_nextId, row.id + 1);
    m_rows.append(row);
    return row.id;
}

QList<FakeSetupDirectories::DirectoryRow> FakeSetupDirectories::rows() const
{
    QMutexLocker locker(&m_mutex);
    return m_rows;
}

// Finds rows of state 0 too. An unknown id gives a default row, recognisable by its id 0.
FakeSetupDirectories::DirectoryRow FakeSetupDirectories::row(quint64 id) const
{
    QMutexLocker locker(&m_mutex);
    for (const DirectoryRow &row : m_rows) {
        if (row.id == id)
            return row;
    }
    return {};
}

} // namespace vek::test
