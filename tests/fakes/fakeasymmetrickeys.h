#pragma once

#include "fakes/fakedbpg.h"

#include <QList>
#include <QMutex>
#include <QVariantList>

namespace vek::test {

// The asymmetric-key commands of the "setup" schema over an in-memory table, installed on the fake "dbpg"
// after FakeDbpg::reset(). Rows are kept as the module answers them (id, name, encrypted private key in
// Base64, number), in the order they were put, so a test can store short or odd rows too.
// "setup.getAsymmetricKeyById" wants its id as an unsigned 64-bit value, otherwise it fails with rc -1
// ("argument type"); it answers the first row whose first column is the id, or no row.
class FakeAsymmetricKeys
{
public:
    void install(FakeDbpg &dbpg);

    // Replaces the row of the same id (the first column) or appends it.
    void putRow(const QVariantList &columns);
    void putKey(quint64 id, const QString &name, const QString &encryptedPrivateKey, quint64 number);
    void removeRow(quint64 id);
    void clear();

private:
    mutable QMutex m_mutex;
    QList<QVariantList> m_rows;
};

} // namespace vek::test
