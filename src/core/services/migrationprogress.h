#pragma once

#include <QString>

namespace vek {
class GlobalAsset;
}

namespace vek::core {

class CoreConfigLoader;

// The file in the logs directory where the migration tool reports its progress.
extern const QString MigrationProgressFileName;

// Replaces the runtime state's migration status by the progress file's figures with the given state
// (1 running, 2 failed, 3 done); leaves it as it is when the file cannot be opened.
void readMigrationProgress(GlobalAsset *asset, const CoreConfigLoader *config, int state);

} // namespace vek::core
