#pragma once

#include <QString>

#include <optional>

namespace vek {
class GlobalAsset;
}

namespace vek::core {

class CoreConfigLoader;

// The file in the logs directory where the migration tool reports its progress.
extern const QString MigrationProgressFileName;

// Replaces the runtime state's migration status by the progress file's figures with the given state
// (1 running, 2 failed, 3 done); leaves it as it is when the file cannot be opened. Answers the file's
// percentage as the number it holds (the status shows it truncated); none when the file cannot be opened.
std::optional<double> readMigrationProgress(GlobalAsset *asset, const CoreConfigLoader *config, int state);

} // namespace vek::core
