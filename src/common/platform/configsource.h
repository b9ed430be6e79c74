#pragma once

#include <QSettings>

#include <memory>

namespace vek::platform {

// The configuration path: the registry key's name, and the name of an INI file in the
// working directory that takes the key's place.
inline constexpr char ConfigurationPath[] = "HKEY_LOCAL_MACHINE\\Software\\Halvorn\\Kovrant";

// The opened configuration source and the branch that was taken.
struct ConfigSource
{
    std::unique_ptr<QSettings> settings;
    // True for the working directory's INI file, false for the system file that stands
    // for the registry key.
    bool isIniFile = false;
};

// Opens the working directory's file named ConfigurationPath when it exists, else the
// system configuration file. Throws vek::ConfigException for a file in the working
// directory that others could have written.
ConfigSource openConfigSource();

} // namespace vek::platform
