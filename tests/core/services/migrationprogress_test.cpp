/*
 * Checks how a migration's progress file is read into the status kept in the shared asset. Each
 * row sets a known status, provides or omits the file, runs the reader with a migration state and
 * compares the complete result as text.
 */
#include "core/services/migrationprogress.h"

#include "migrationtestenv.h"

#include <QFile>

#include <optional>

namespace {

using vek::GlobalAsset;
using vek::test::statusText;

class MigrationProgressTest : public vek::test::MigrationTestEnv
{
};

GlobalAsset::MigrationStatus status(quint32 percentage, const QString &dbName, const QString &stage, quint64 startTime,
    quint64 endTime, quint64 remainingTime, quint64 totalRecords, quint64 migratedRecords, qint32 state, bool confirmed)
{
    // Fills the struct by position, so the parameters must stay in the order of its fields.
    return { percentage, dbName, stage, startTime, endTime, remainingTime, totalRecords, migratedRecords, state,
        confirmed };
}

TEST_F(MigrationProgressTest, ReadsTheProgressFileIntoTheStatus)
{
    // The total of 5000000000 exceeds the 32-bit maximum of 4294967295, so it survives only if it
    // is read as a 64-bit number.
    const QByteArray full = R"({"db_name": "scan", "total_records": 5000000000, "migrated_records": 1200,
        "remaining_time": 30, "percentage": 40, "stage": "copy", "start_time": 1700000000,
        "end_time": 1700000100, "confirmed": false})";
    // What was there before the read, to tell "unchanged" from "replaced".
    const GlobalAsset::MigrationStatus before = status(7, "old", "old", 1, 2, 3, 4, 5, 1, false);

    struct Row
    {
        const char *name;
        std::optional<QByteArray> file; // none: no file
        int state;
        GlobalAsset::MigrationStatus expected;
    };
    // A missing file leaves even the state alone. A file that exists replaces everything: absent
    // keys and unreadable content give zeros and empty text, but "confirmed" becomes true. State 3
    // sets the database name to "ALL", whatever the file says.
    const Row rows[] = {
        { "missingFileLeavesTheStatus", std::nullopt, 3, before },
        { "allKeys", full, 1, status(40, "scan", "copy", 1700000000, 1700000100, 30, 5000000000, 1200, 1, false) },
        { "doneShowsAll", full, 3, status(40, "ALL", "copy", 1700000000, 1700000100, 30, 5000000000, 1200, 3, false) },
        { "missingKeys", QByteArray(R"({"percentage": 100})"), 2, status(100, "", "", 0, 0, 0, 0, 0, 2, true) },
        { "notAnObject", QByteArray("[40, 50]"), 1, status(0, "", "", 0, 0, 0, 0, 0, 1, true) },
        { "notJson", QByteArray("percentage=40"), 2, status(0, "", "", 0, 0, 0, 0, 0, 2, true) },
        { "emptyFileDone", QByteArray(), 3, status(0, "ALL", "", 0, 0, 0, 0, 0, 3, true) },
    };
    const QString name = QStringLiteral("data/logs/migration_percent.log");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Clears the previous row's file, or the row without one would read stale progress.
        QFile::remove(tmp.filePath(name));
        if (row.file)
            tmp.writeFile(name, *row.file);
        asset.setMigrationStatus(before);

        vek::core::readMigrationProgress(&asset, loader.get(), row.state);

        EXPECT_EQ(statusText(asset.migrationStatus()), statusText(row.expected));
    }
}

} // namespace
