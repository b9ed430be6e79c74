/*
 * Serves two read commands of a fake database module from a list of rows that the other methods
 * change. The installed handlers hold a pointer to this object and read the rows anew under its
 * mutex on each call, so the object has to outlive them.
 */
#include "fakes/fakeasymmetrickeys.h"

#include "fakes/setupcommands.h"

#include <QMutexLocker>

namespace vek::test {

using Reply = FakeDbpg::Reply;

void FakeAsymmetricKeys::install(FakeDbpg &dbpg)
{
    dbpg.setHandler("setup.getAllAsymmetricKeys", [this](const FakeDbpg::Call &) {
        QMutexLocker locker(&m_mutex);
        QVariantList rows;
        // Wrapped in a QVariant, a row stays one element; a bare QVariantList would have its
        // columns spliced in.
        for (const QVariantList &row : std::as_const(m_rows))
            rows.append(QVariant(row));
        return Reply::rows(rows);
    });
    dbpg.setHandler("setup.getAsymmetricKeyById", [this](const FakeDbpg::Call &call) {
        const QVariant id = call.arguments.value(0);
        // The exact type is checked because toULongLong below would also convert an int or a
        // numeric string.
        if (call.arguments.size() != 1 || id.typeId() != QMetaType::ULongLong)
            return setupcommands::typeFailure();
        QMutexLocker locker(&m_mutex);
        for (const QVariantList &row : std::as_const(m_rows)) {
            if (row.value(0).toULongLong() == id.toULongLong())
                return Reply::rows({ QVariant(row) });
        }
        return Reply::rows({});
    });
}

void FakeAsymmetricKeys::putRow(const QVariantList &columns)
{
    QMutexLocker locker(&m_mutex);
    for (QVariantList &row : m_rows) {
        // A row without columns counts as id 0.
        if (row.value(0).toULongLong() == columns.value(0).toULongLong()) {
            row = columns;
            return;
        }
    }
    m_rows.append(columns);
}

void FakeAsymmetricKeys::putKey(quint64 id, const QString &name, const QString &encryptedPrivateKey, quint64 number)
{
    putRow({ id, name, encryptedPrivateKey, number });
}

void FakeAsymmetricKeys::removeRow(quint64 id)
{
    QMutexLocker locker(&m_mutex);
    m_rows.removeIf([id](const QVariantList &row) { return row.value(0).toULongLong() == id; });
}

void FakeAsymmetricKeys::clear()
{
    QMutexLocker locker(&m_mutex);
    m_rows.clear();
}

} // namespace vek::test
