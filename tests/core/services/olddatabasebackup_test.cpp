/*
 * Checks that backupOldDatabases() gathers the database files from their various directories in
 * one "old_db" folder, returns that folder, and logs a line before and after. One test fills every
 * known location, the other leaves them all empty; both end with the same check of the log.
 */
#include "core/services/olddatabasebackup.h"

#include "migrationtestenv.h"

#include <QDir>
#include <QFileInfo>

#include <utility>
#include <vector>

namespace {

using vek::test::RecordingOutput;

class OldDatabaseBackupTest : public vek::test::MigrationTestEnv
{
protected:
    // Source below the temporary directory, then the name in "old_db"; the storage directories are the
    // configured ones, apart from the data directory.
    const std::vector<std::pair<QString, QString>> databases = {
        { "data/tarvex.db.sqlite", "tarvex.db.sqlite" },
        { "data/auditlog.sqlite", "auditlog.sqlite" },
        { "data/config.db.sqlite", "config.db.sqlite" },
        { "data/cloud.db.sqlite", "cloud.db.sqlite" },
        { "data/statinfo.db.sqlite", "statinfo.db.sqlite" },
        { "data/updates/av/enginesdb.sqlite", "enginesdb.sqlite" },
        { "data/updates/db/databasesdb.sqlite", "databasesdb.sqlite" },
        { "dlp/dlp.db.sqlite", "dlp.db.sqlite" },
        { "sanitized/sanitize.db.sqlite", "sanitize.db.sqlite" },
        { "quarantine/quarantine.db.sqlite", "quarantine.db.sqlite" },
    };
    // The empty suffix is the database itself, so one loop covers all three files. SQLite's "-wal"
    // file can hold committed data that is not yet in the database, so it has to move along.
    const QStringList suffixes = { "", "-shm", "-wal" };

    // The folder is flat although the sources are spread over several directories, so the target
    // names must differ from each other.
    QString backupFolder() const { return QDir(dataDirectory()).filePath("old_db"); }

    void expectTheTwoLines()
    {
        ASSERT_TRUE(log->settle());
        // Exactly two, so an extra warning about a missing file would fail. It also guards the
        // indexing below.
        ASSERT_EQ(log->count(), 2);
        const QList<Log::log_info_ptr> records = log->records();
        EXPECT_EQ(records[0]->msgid, 4249u);
        EXPECT_EQ(records[0]->message, "Starting backup sqlite database files");
        EXPECT_EQ(records[1]->msgid, 4250u);
        EXPECT_EQ(records[1]->message, "Backup sqlite database files done");
        for (const auto &record : records) {
            EXPECT_EQ(record->category, "core.db");
            EXPECT_EQ(record->level, Log::Info);
        }
    }
};

TEST_F(OldDatabaseBackupTest, MovesEveryDatabaseWithItsCompanionsAndDeletesTheSandbox)
{
    for (const auto &[source, name] : databases) {
        // Each file contains its own target name, for example "dlp.db.sqlite-wal", so a file moved
        // to the wrong name shows up when read back.
        for (const QString &suffix : suffixes)
            tmp.writeFile(source + suffix, (name + suffix).toUtf8());
    }
    tmp.writeFile("data/sandbox.db.sqlite", "sandbox");

    EXPECT_EQ(vek::core::backupOldDatabases(loader.get()), backupFolder());

    for (const auto &[source, name] : databases) {
        for (const QString &suffix : suffixes) {
            SCOPED_TRACE((source + suffix).toStdString());
            EXPECT_FALSE(QFileInfo::exists(tmp.filePath(source + suffix)));
            EXPECT_EQ(tmp.readFile(QDir(backupFolder()).filePath(name + suffix)), (name + suffix).toUtf8());
        }
    }
    EXPECT_FALSE(QFileInfo::exists(tmp.filePath("data/sandbox.db.sqlite")));
    expectTheTwoLines();
}

TEST_F(OldDatabaseBackupTest, WithEveryFileMissingStillLogsAndAnswersTheFolder)
{
    EXPECT_EQ(vek::core::backupOldDatabases(loader.get()), backupFolder());

    // Checked before isEmpty(), which is also true for a directory that does not exist.
    EXPECT_TRUE(QFileInfo(backupFolder()).isDir());
    EXPECT_TRUE(QDir(backupFolder()).isEmpty());
    expectTheTwoLines();
}

} // namespace
