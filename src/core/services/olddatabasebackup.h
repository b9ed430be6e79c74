#pragma once

#include <QString>

namespace vek::core {

class CoreConfigLoader;

// Moves the SQLite databases of older releases, with their "-shm" and "-wal" companions, into "old_db" in
// the data directory and deletes the sandbox database. Missing files are skipped. Returns the absolute
// path of the backup folder.
QString backupOldDatabases(const CoreConfigLoader *config);

} // namespace vek::core
