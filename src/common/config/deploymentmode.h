#pragma once

namespace vek::core {

// The deployment mode held as a number in "global/dbmode".
enum DeploymentMode : int {
    MorvelMode = 0,
    StandaloneMode = 1,
    InstanceMode = 2,
    ImpersistentMode = 3,
    SharedMode = 4,
};

inline constexpr int DefaultDeploymentMode = StandaloneMode;

// Names by mode number.
inline constexpr const char *DeploymentModeNames[] = {
    "morvel",
    "standalone",
    "instance",
    "impersistent",
    "shared",
};

// Modes in which several server instances share one database.
inline constexpr bool isSharedDatabaseMode(int mode)
{
    return mode == InstanceMode || mode == SharedMode;
}

} // namespace vek::core
