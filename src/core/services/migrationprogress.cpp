/*
 * Reads the migration tool's JSON progress file into a fresh status record, publishes it together
 * with the caller's state, and returns the percentage untruncated. Callers can thus tell exactly
 * 100 from a value just short of it.
 */
#include "core/services/migrationprogress.h"

#include "common/base/commonfunctions.h"
#include "common/base/globalasset.h"
#include "common/config/coreconfigloader.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <limits>

namespace vek::core {

const QString MigrationProgressFileName = QStringLiteral("migration_percent.log");

std::optional<double> readMigrationProgress(GlobalAsset *asset, const CoreConfigLoader *config, int state)
{
    QFile file(QDir(config->logsDirectory()).filePath(MigrationProgressFileName));
    // Returns before anything is published, so the earlier status stays in place.
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QVariantMap progress = jsonToVariantMap(QString::fromUtf8(file.readAll()));

    GlobalAsset::MigrationStatus status;
    // A missing or negative percentage shows as 0, and 99.97 shows as 99 while 99.97 is returned.
    // The cap comes before the cast because converting a double beyond the range of quint32 is
    // undefined.
    const double percentage = progress.value(QStringLiteral("percentage")).toDouble();
    // Truncated, not rounded: a migration short of complete never shows 100.
    status.percentage
        = percentage > 0 ? static_cast<quint32>(std::min(percentage, double(std::numeric_limits<quint32>::max()))) : 0;
    // Once done, the figures stand for every database migrated.
    status.dbName = state == 3 ? QStringLiteral("ALL") : progress.value(QStringLiteral("db_name")).toString();
    status.stage = progress.value(QStringLiteral("stage")).toString();
    status.startTime = progress.value(QStringLiteral("start_time")).toULongLong();
    status.endTime = progress.value(QStringLiteral("end_time")).toULongLong();
    status.remainingTime = progress.value(QStringLiteral("remaining_time")).toULongLong();
    status.totalRecords = progress.value(QStringLiteral("total_records")).toULongLong();
    status.migratedRecords = progress.value(QStringLiteral("migrated_records")).toULongLong();
    status.state = state;
    // Counts as confirmed unless the file says otherwise.
    status.confirmed = progress.value(QStringLiteral("confirmed"), true).toBool();
    asset->setMigrationStatus(status);
    return percentage;
}

} // namespace vek::core
