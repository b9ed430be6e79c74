// What ScanDbPrivate clears at start and deletes by the retention range.

#include "core/scan/scandbprivate.h"

#include "common/log/log.h"

namespace vek::core {

namespace {

const char *const Category = "core.db";

// A timer tick runs at most this many passes of this many deletions, and gives way after a slow pass, so
// that the clean-up never holds the database for long.
constexpr int PassesPerStep = 10;
constexpr int DeletionsPerPass = 10;
// Compared strictly: a pass of 300 ms goes on, one of 301 ms gives way.
constexpr qint64 SlowPassMs = 300;

struct ClearRow
{
    const char *command;
    quint64 msgid;
    const char *message;
};

// These commands take no argument but the instance id that runCacheCommand() adds, hence the empty
// list in the loop.
const ClearRow InstanceClears[] = {
    { "cached_scan.clearCachedRequests", 4419, "Failed to clean cached requests" },
    { "cached_scan.clearCachedScanResults", 4420, "Failed to clean cached scan results" },
    { "cached_scan.clearCachedEstimateSize", 4421, "Failed to clean cached estimate size" },
};

} // namespace

void ScanDbPrivate::clearInstanceState()
{
    // 3 and 255 are the result codes "Failed" and "In Progress"; what they select is the module's.
    const auto code = [](int value) { return QVariant::fromValue<short>(static_cast<short>(value)); };
    // Not a cache command, but it too wants the instance id first, so it arrives as instance id,
    // 3, 255, 0, 3.
    runCacheCommand("scan.closeIncompletedRequests", { code(3), code(255), code(0), code(3) }, nullptr, 4046,
        "Failed to clean incompleted requests");
    for (const ClearRow &clear : InstanceClears)
        runCacheCommand(clear.command, {}, nullptr, clear.msgid, clear.message);
}

// Answers true while deletions may be left, which includes a failed pass, and false once a pass
// finds nothing to delete. A point of 0 runs the single delete-all command and answers false
// whatever came of it.
bool ScanDbPrivate::cleanupBefore(qint64 point)
{
    const QVariant instance = QVariant::fromValue<short>(static_cast<short>(instanceId()));
    QVariant results;
    QString error;
    if (point == 0) {
        if (!invoke(QStringLiteral("scan.deleteAll"), QVariantList { instance }, &results, &error))
            VEK_LOG_WARNING(4057, Category, "Could not delete all records", { "reason", error });
        return false;
    }

    const qint64 started = clock()->now().toMSecsSinceEpoch();
    const QVariantList arguments { instance, QVariant::fromValue<qlonglong>(point), DeletionsPerPass };
    for (int pass = 0; pass < PassesPerStep; ++pass) {
        const qint64 passStarted = clock()->now().toMSecsSinceEpoch();
        if (!invoke(QStringLiteral("scan.deleteRequestsAfterTime"), arguments, &results, &error, nullptr, true)) {
            VEK_LOG_WARNING(4058, Category, "Failed to delete records", { "reason", error });
            return true;
        }
        const QVariantList rows = results.toList();
        // No row at all counts as a failure, unlike a row that reports 0 deletions, which ends the
        // clean-up. A row without columns also reads as 0.
        if (rows.isEmpty()) {
            VEK_LOG_WARNING(2646, Category, "Could not delete records", { "reason", error });
            return true;
        }
        const quint64 deleted = rows.first().toList().value(0).toULongLong();
        if (deleted == 0) {
            VEK_LOG_DEBUG(4059, Category, "No more records to delete");
            return false;
        }
        const qint64 now = clock()->now().toMSecsSinceEpoch();
        // Measured per pass, not from the start of the step: after passes of 120 ms and 340 ms the
        // step ends at the second, with at most 20 deletions asked for.
        if (now - passStarted > SlowPassMs) {
            VEK_LOG_DEBUG(4442, Category, "Let other other request do cleanup first");
            return true;
        }
        VEK_LOG_DEBUG(4443, Category, "Single cleanup done", { "schema", schemaName() },
            { "row affected", QString::number(deleted) }, { "start_point", QString::number(point) },
            { "elapsed", QString::number(now - started) });
    }
    // Reached only when all ten passes deleted something, so more may remain and the answer is
    // true.
    VEK_LOG_DEBUG(4060, Category, "Cleanup done", { "schema", schemaName() }, { "start_point", QString::number(point) },
        { "elapsed", QString::number(clock()->now().toMSecsSinceEpoch() - started) });
    return true;
}

} // namespace vek::core
