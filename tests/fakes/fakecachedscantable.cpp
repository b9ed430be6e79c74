/*
 * Answers the cached-scan database commands from in-memory rows. install() sets one handler,
 * answer(), for every supported command; it picks a branch by command name and works on the
 * request rows, keyed by data id, and on the result list, which is tied to a request by request
 * id. Static column maps say which command argument goes to which row column. One mutex guards
 * both tables, and the row pointers that the lookups return may be used only while it is held.
 */
#include "fakes/fakecachedscantable.h"

#include <QMutexLocker>

#include <algorithm>
#include <utility>
#include <vector>

namespace vek::test {

namespace {

using ColumnMap = std::vector<std::pair<int, int>>; // argument index, row column

// Argument 0 is the instance id.
const ColumnMap &insertColumns()
{
    // The pair { 4, 3 } puts argument 4, the data id, in column 3, and { 1, 0 } puts the request
    // id in column 0. answer() also takes the key of the row from argument 4, so the two must stay
    // in step.
    static const ColumnMap columns { { 0, 58 }, { 1, 0 }, { 2, 1 }, { 3, 2 }, { 4, 3 }, { 5, 4 }, { 6, 5 }, { 7, 10 },
        { 8, 11 }, { 9, 12 }, { 10, 13 }, { 11, 14 }, { 12, 15 }, { 13, 16 }, { 14, 17 }, { 15, 18 }, { 16, 28 },
        { 17, 29 }, { 18, 30 }, { 19, 31 }, { 20, 32 }, { 21, 33 }, { 22, 34 }, { 23, 51 }, { 24, 52 }, { 25, 53 },
        { 26, 36 }, { 27, 39 }, { 28, 40 }, { 29, 41 }, { 30, 42 }, { 31, 43 }, { 32, 44 }, { 33, 46 }, { 34, 48 },
        { 35, 49 }, { 36, 55 }, { 37, 56 }, { 38, 57 }, { 39, 59 } };
    return columns;
}

// Argument 1 is the data id.
const ColumnMap &updateColumns()
{
    // Column numbers without a pair here keep their value on an update: { 2, 5 } overwrites column
    // 5, while columns 0 to 4 are left as the insert wrote them.
    static const ColumnMap columns { { 2, 5 }, { 3, 6 }, { 4, 7 }, { 5, 8 }, { 6, 9 }, { 7, 19 }, { 8, 20 }, { 9, 21 },
        { 10, 23 }, { 11, 24 }, { 12, 25 }, { 13, 26 }, { 14, 27 }, { 15, 28 }, { 16, 30 }, { 17, 31 }, { 18, 32 },
        { 19, 33 }, { 20, 34 }, { 21, 51 }, { 22, 52 }, { 23, 53 }, { 24, 36 }, { 25, 37 }, { 26, 39 }, { 27, 40 },
        { 28, 41 }, { 29, 42 }, { 30, 43 }, { 31, 44 }, { 32, 45 }, { 33, 46 }, { 34, 47 }, { 35, 50 }, { 36, 54 },
        { 37, 57 }, { 38, 59 } };
    return columns;
}

// Argument 1 is the request id.
const ColumnMap &downloadedColumns()
{
    // The targets do not follow the argument order: argument 2 goes to column 17, argument 11 to
    // column 5.
    static const ColumnMap columns { { 2, 17 }, { 3, 13 }, { 4, 14 }, { 5, 15 }, { 6, 7 }, { 7, 42 }, { 8, 44 },
        { 9, 4 }, { 10, 56 }, { 11, 5 } };
    return columns;
}

// Commands that write one column of the row with the data id in argument 1 from argument 2.
const QHash<QString, int> &singleColumnCommands()
{
    // The keys also feed the command list in install(), so an entry added here is both registered
    // and answered.
    static const QHash<QString, int> commands { { "cached_scan.updateFileTypeCachedRequest", 22 },
        { "cached_scan.updateDSDetails", 25 }, { "cached_scan.updateDLPDetails", 26 },
        { "cached_scan.updateAVEngineCount", 39 }, { "cached_scan.setCachedLatestProcessedName", 35 },
        { "cached_scan.updateDownloadProgress", 40 }, { "cached_scan.updateCachedCallBackStatus", 33 },
        { "cached_scan.updateCachedSanitizedCallBackStatus", 52 },
        { "cached_scan.updateCachedSanitizedCallBackRetry", 53 } };
    return commands;
}

// An argument the call does not carry reads as an invalid QVariant and so writes NULL. The row
// must already have its full width, because row[column] does not grow the list.
void copyColumns(const QVariantList &arguments, const ColumnMap &columns, QVariantList &row)
{
    for (const auto &[argument, column] : columns)
        row[column] = arguments.value(argument);
}

FakeDbpg::Reply done()
{
    return FakeDbpg::Reply::rows({});
}

} // namespace

void FakeCachedScanTable::install(FakeDbpg &dbpg)
{
    QStringList commands { "cached_scan.insertCachedRequest", "cached_scan.updateCachedRequest",
        "cached_scan.updateCacheOnFileDownloaded", "cached_scan.setCachedParentDataId",
        "cached_scan.increaseCachedExtractedNum", "cached_scan.insertResult", "cached_scan.removeCachedRequest",
        "cached_scan.deleteCachedScanResults", "cached_scan.getCachedRequest", "cached_scan.getResults" };
    commands += singleColumnCommands().keys();
    // Each handler holds a bare pointer to this table, so the table must live for as long as the
    // fake database may call it.
    for (const QString &command : commands)
        dbpg.setHandler(command, [this](const FakeDbpg::Call &call) { return answer(call); });
}

// The data id is written after the given columns and so wins over a column 3 among them. Column
// keys must lie between 0 and 59. An existing row with this data id is replaced as a whole.
void FakeCachedScanTable::putRequest(const QString &dataId, const QMap<int, QVariant> &columns)
{
    QVariantList row(Columns);
    for (auto it = columns.cbegin(); it != columns.cend(); ++it)
        row[it.key()] = it.value();
    row[3] = dataId;
    const QMutexLocker lock(&m_mutex);
    m_requests.insert(dataId, row);
}

QStringList FakeCachedScanTable::dataIds() const
{
    const QMutexLocker lock(&m_mutex);
    // QHash gives its keys in no fixed order; sorting makes the answer comparable.
    QStringList ids = m_requests.keys();
    ids.sort();
    return ids;
}

// The caller holds the mutex. The pointer leads into the hash, so it is good only until a row is
// inserted or removed; an unknown data id gives null.
QVariantList *FakeCachedScanTable::rowOf(const QVariant &dataId)
{
    const auto found = m_requests.find(dataId.toString());
    return found == m_requests.end() ? nullptr : &found.value();
}

// The hash is keyed by data id, so a request id needs a scan of all rows. Ids are compared as
// numbers, and a NULL in column 0 compares as 0. The caller holds the mutex here too.
QVariantList *FakeCachedScanTable::rowOfRequestId(const QVariant &requestId)
{
    for (QVariantList &row : m_requests) {
        if (row.at(0).toULongLong() == requestId.toULongLong())
            return &row;
    }
    return nullptr;
}

// Column 1 of a result is its request id. The results that stay keep their order. The caller holds
// the mutex.
void FakeCachedScanTable::removeResults(quint64 requestId)
{
    m_results.erase(std::remove_if(m_results.begin(), m_results.end(),
                        [requestId](const QVariantList &r) { return r.at(1).toULongLong() == requestId; }),
        m_results.end());
}

FakeDbpg::Reply FakeCachedScanTable::answer(const FakeDbpg::Call &call)
{
    const QString &command = call.command;
    const QVariantList &a = call.arguments;
    // Runs before the lock is taken: the mutex is not recursive, so a hook that calls dataIds() or
    // sends a command would otherwise block forever. An id list "a,,b" reaches the hook as "a" and
    // "b".
    if (m_beforeRemoval && command == QLatin1String("cached_scan.removeCachedRequest"))
        m_beforeRemoval(a.value(1).toString().split(QLatin1Char(','), Qt::SkipEmptyParts));
    const QMutexLocker lock(&m_mutex);

    if (command == QLatin1String("cached_scan.insertCachedRequest")) {
        QVariantList row(Columns);
        copyColumns(a, insertColumns(), row);
        m_requests.insert(a.value(4).toString(), row);
        return done();
    }
    if (command == QLatin1String("cached_scan.updateCachedRequest")) {
        if (QVariantList *row = rowOf(a.value(1)))
            copyColumns(a, updateColumns(), *row);
        return done();
    }
    if (command == QLatin1String("cached_scan.updateCacheOnFileDownloaded")) {
        if (QVariantList *row = rowOfRequestId(a.value(1)))
            copyColumns(a, downloadedColumns(), *row);
        return done();
    }
    if (command == QLatin1String("cached_scan.setCachedParentDataId")) {
        if (QVariantList *row = rowOfRequestId(a.value(1)))
            (*row)[36] = a.value(2);
        return done();
    }
    if (command == QLatin1String("cached_scan.increaseCachedExtractedNum")) {
        // A counter that is still NULL reads as 0, so the first increase stores 1.
        if (QVariantList *row = rowOf(a.value(1)))
            (*row)[38] = QVariant::fromValue<qulonglong>(row->at(38).toULongLong() + 1);
        return done();
    }
    if (const auto single = singleColumnCommands().find(command); single != singleColumnCommands().end()) {
        if (QVariantList *row = rowOf(a.value(1)))
            (*row)[single.value()] = a.value(2);
        return done();
    }
    if (command == QLatin1String("cached_scan.insertResult")) {
        // The number is used up even when the result replaces an earlier one. With results 1 and 2
        // stored, a new result for the engine of the first takes its place in the list under id 3.
        QVariantList result { QVariant::fromValue<qulonglong>(m_nextResultId++) };
        // Skips argument 0 and takes up to 12 more, so that argument n lands in column n: the
        // request id in column 1, the engine id in column 2. The search below needs at least these
        // two.
        result += a.mid(1, ResultColumns - 1);
        const auto same = std::find_if(m_results.begin(), m_results.end(), [&result](const QVariantList &r) {
            return r.at(1).toULongLong() == result.at(1).toULongLong() && r.at(2) == result.at(2);
        });
        if (same != m_results.end())
            *same = result;
        else
            m_results.append(result);
        return done();
    }
    if (command == QLatin1String("cached_scan.removeCachedRequest")) {
        for (const QString &dataId : a.value(1).toString().split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            if (QVariantList *row = rowOf(dataId)) {
                // The results go first, because their request id is read from the row and the
                // pointer is dead once the row is removed.
                removeResults(row->at(0).toULongLong());
                m_requests.remove(dataId);
            }
        }
        return done();
    }
    if (command == QLatin1String("cached_scan.deleteCachedScanResults")) {
        removeResults(a.value(1).toULongLong());
        return done();
    }
    if (command == QLatin1String("cached_scan.getCachedRequest")) {
        // The read commands carry the data id in argument 0, unlike the writing commands, which
        // have their id in argument 1.
        const QVariantList *row = rowOf(a.value(0));
        return FakeDbpg::Reply::rows(row ? QVariantList { QVariant(*row) } : QVariantList());
    }
    // "cached_scan.getResults"
    QVariantList rows;
    // Goes from data id to row, and from the row's request id to its results. Without a request
    // row the answer is empty, even if results with that request id are stored.
    if (const QVariantList *row = rowOf(a.value(0))) {
        for (const QVariantList &result : std::as_const(m_results)) {
            // The QVariant wrapper below keeps a result together as one row; appending the bare
            // list would add its values one by one.
            if (result.at(1).toULongLong() == row->at(0).toULongLong())
                rows.append(QVariant(result));
        }
    }
    return FakeDbpg::Reply::rows(rows);
}

} // namespace vek::test
