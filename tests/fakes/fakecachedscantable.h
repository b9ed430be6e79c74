#pragma once

#include "fakes/fakedbpg.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <functional>
#include <utility>

namespace vek::test {

// The request and result commands of the "cached_scan" schema over in-memory tables, as the shared-database
// cache worker sends them through the scan database facade. Register with install() after FakeDbpg::reset().
//
// What the table takes the database module to do:
// - A request row holds the 60 columns of "cached_scan.getCachedRequest", in that order, and is found by its
//   data id (column 3). "insertCachedRequest" replaces the row of its data id with the columns the insert
//   carries, the instance id in column 58; every other column is NULL until a command writes it.
// - Each update writes its own columns of the row with its data id; "updateCacheOnFileDownloaded" and
//   "setCachedParentDataId" find the row by request id (column 0). An unknown id changes nothing.
//   "increaseCachedExtractedNum" adds one to column 38.
// - "insertResult" keeps one result per request id and engine id: a later result of the same engine
//   replaces the earlier one. "getResults" answers the results of the request with the given data id, in
//   the order they were first inserted, each with a result id of the table's own.
// - "removeCachedRequest" deletes the rows of its comma-separated data ids with their results;
//   "deleteCachedScanResults" deletes the results of a request id.
// Other "cached_scan" commands are not handled (the fake answers rc -1).
class FakeCachedScanTable
{
public:
    static constexpr int Columns = 60;
    static constexpr int ResultColumns = 13;

    void install(FakeDbpg &dbpg);

    // A row as another writer left it: the given columns, the data id in column 3, the rest NULL.
    void putRequest(const QString &dataId, const QMap<int, QVariant> &columns);
    // Data ids of the stored rows, sorted.
    QStringList dataIds() const;
    // Called with the data ids of each "removeCachedRequest" on the calling thread before the rows go, outside
    // the table's lock, so that other commands run meanwhile. Set it before the commands are sent.
    void setBeforeRemoval(std::function<void(const QStringList &dataIds)> hook) { m_beforeRemoval = std::move(hook); }

private:
    FakeDbpg::Reply answer(const FakeDbpg::Call &call);
    QVariantList *rowOfRequestId(const QVariant &requestId);
    QVariantList *rowOf(const QVariant &dataId);
    void removeResults(quint64 requestId);

    mutable QMutex m_mutex;
    QHash<QString, QVariantList> m_requests;
    QList<QVariantList> m_results; // oldest first
    quint64 m_nextResultId = 1;
    std::function<void(const QStringList &)> m_beforeRemoval;
};

} // namespace vek::test
