/*
 * Keeps audit records in a list that command handlers fill and prune, and that tests fill with add
 * and inspect with records. The handlers hold a pointer to this object, so it must outlive their
 * registration. One mutex guards the list on both sides.
 */
#pragma once

#include "fakes/fakedbpg.h"

#include <QMutex>
#include <QMutexLocker>

#include <algorithm>

namespace vek::test {

// The "audit" commands of the fake "dbpg" module over an in-memory table, so that tests see what the
// audit log stores and deletes. Register with install() after FakeDbpg::reset().
class FakeAuditTable
{
public:
    struct Record
    {
        qint16 instance;
        QString category;
        QString type;
        QString action;
        QString details;
        qint64 time;
        qint32 code;
        QString user;
    };

    void install(FakeDbpg &dbpg)
    {
        dbpg.setHandler("audit.insertLog", [this](const FakeDbpg::Call &call) {
            const QVariantList &a = call.arguments;
            QMutexLocker locker(&m_mutex);
            // Arguments are taken by position; a missing or unconvertible one becomes 0 or an
            // empty string rather than an error.
            m_records.append(
                { qint16(a.value(0).toInt()), a.value(1).toString(), a.value(2).toString(), a.value(3).toString(),
                    a.value(4).toString(), a.value(5).toLongLong(), a.value(6).toInt(), a.value(7).toString() });
            return FakeDbpg::Reply();
        });
        dbpg.setHandler("audit.clear", [this](const FakeDbpg::Call &call) {
            const qint16 instance = qint16(call.arguments.value(0).toInt());
            const qint64 point = call.arguments.value(1).toLongLong();
            const int limit = call.arguments.value(2).toInt();
            QMutexLocker locker(&m_mutex);
            qulonglong deleted = 0;
            // Deletes in list order until the limit is reached: with three matching records and a
            // limit of 2, the third stays and 2 is reported. A limit of 0 deletes nothing.
            for (auto it = m_records.begin(); it != m_records.end() && int(deleted) < limit;) {
                // Strictly older: a record at time 100 survives a point of 100.
                if (it->instance == instance && it->time < point) {
                    it = m_records.erase(it);
                    ++deleted;
                } else {
                    ++it;
                }
            }
            QVariantList rows;
            // One row with one column, the count; the outer QVariant keeps the row from being
            // spliced into the list of rows.
            rows.append(QVariant(QVariantList { deleted }));
            return FakeDbpg::Reply::rows(rows);
        });
        dbpg.setHandler("audit.clearall", [this](const FakeDbpg::Call &call) {
            const qint16 instance = qint16(call.arguments.value(0).toInt());
            QMutexLocker locker(&m_mutex);
            m_records.erase(std::remove_if(m_records.begin(), m_records.end(),
                                [instance](const Record &r) { return r.instance == instance; }),
                m_records.end());
            return FakeDbpg::Reply();
        });
        dbpg.setHandler("audit.clearRecentLogs", [this](const FakeDbpg::Call &call) {
            const QVariantList &a = call.arguments;
            QMutexLocker locker(&m_mutex);
            m_records.erase(std::remove_if(m_records.begin(), m_records.end(),
                                [&a](const Record &r) {
                                    // All four must match; time, details, code and user play no
                                    // part, so one call may remove several records.
                                    return r.instance == a.value(0).toInt() && r.category == a.value(1)
                                        && r.type == a.value(2) && r.action == a.value(3);
                                }),
                m_records.end());
            return FakeDbpg::Reply();
        });
    }

    void add(const Record &record)
    {
        QMutexLocker locker(&m_mutex);
        m_records.append(record);
    }

    QList<Record> records() const
    {
        QMutexLocker locker(&m_mutex);
        return m_records;
    }

private:
    mutable QMutex m_mutex;
    QList<Record> m_records;
};

} // namespace vek::test
