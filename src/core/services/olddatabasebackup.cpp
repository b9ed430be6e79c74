/*
 * Pairs each configured database path with a fixed backup name, then renames the files one by one
 * into a single folder, so that databases from different directories end up side by side. The
 * table fixes the names and the loop adds the companion suffixes. The whole move runs
 * synchronously in the calling thread.
 */
#include "core/services/olddatabasebackup.h"

#include "common/config/coreconfigloader.h"
#include "common/log/log.h"

#include <QDir>
#include <QFile>

#include <utility>
#include <vector>

namespace vek::core {

namespace {

const QString Category = QStringLiteral("core.db");

// Backup name, then source path.
std::vector<std::pair<QString, QString>> oldDatabases(const CoreConfigLoader *config)
{
    const QDir updates(config->updatesDirectory());
    return {
        { QStringLiteral("tarvex.db.sqlite"), config->legacyDbPath() },
        { QStringLiteral("auditlog.sqlite"), config->auditLogDbPath() },
        { QStringLiteral("config.db.sqlite"), config->configDbPath() },
        { QStringLiteral("cloud.db.sqlite"), config->cloudDbPath() },
        { QStringLiteral("statinfo.db.sqlite"), config->statInfoDbPath() },
        { QStringLiteral("enginesdb.sqlite"), updates.filePath(QStringLiteral("av/enginesdb.sqlite")) },
        { QStringLiteral("databasesdb.sqlite"), updates.filePath(QStringLiteral("db/databasesdb.sqlite")) },
        { QStringLiteral("dlp.db.sqlite"), config->dlpDbPath() },
        { QStringLiteral("sanitize.db.sqlite"), config->sanitizeDbPath() },
        { QStringLiteral("quarantine.db.sqlite"), config->quarantineDbPath() },
    };
}

} // namespace

QString backupOldDatabases(const CoreConfigLoader *config)
{
    const QDir data(config->dataDirectory());
    // Creates one level only, so the data directory must already exist. On a later run the folder
    // is there, mkdir just returns false and the same folder is used.
    data.mkdir(QStringLiteral("old_db"));
    const QDir backup(data.filePath(QStringLiteral("old_db")));
    VEK_LOG_INFO(4249, Category, "Starting backup sqlite database files");

    for (const auto &[name, source] : oldDatabases(config)) {
        // The empty suffix moves the database itself. SQLite finds the companions by the
        // database's name, so "cloud.db.sqlite" needs "cloud.db.sqlite-wal" beside it, which may
        // hold commits not yet in the main file. QFile::rename does not overwrite: a file already
        // in the backup stays.
        for (const QString &suffix : { QString(), QStringLiteral("-shm"), QStringLiteral("-wal") })
            QFile::rename(source + suffix, backup.filePath(name + suffix));
    }
    QFile::remove(config->sandboxDbPath());

    VEK_LOG_INFO(4250, Category, "Backup sqlite database files done");
    return backup.absolutePath();
}

} // namespace vek::core
