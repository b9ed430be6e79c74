#include "common/rest/backend/restbackendsettings.h"

#include "common/config/restconfiguration.h"

namespace vek::rest {

RestBackend::Settings restBackendSettings(const config::RestConfiguration &configuration)
{
    RestBackend::Settings settings;
    settings.restAddress = configuration.restAddress();
    settings.restPort = configuration.restPort();
    settings.restSocketPath = configuration.socketName();
    settings.nginxPrefix = configuration.nginxPrefix();
    // The configured library path holds the program and its Lua modules; it defaults to the nginx directory.
    settings.nginxDirectory = configuration.nginxLibraryPath();
    settings.runtimeDirectory = configuration.runtimeDirectory();
    settings.pidDirectory = configuration.runtimeDirectory();
    settings.includedRestConfig = configuration.includedRestConfig();
    settings.staticContentPath = configuration.staticContent();
    settings.nginxLogRotation = configuration.nginxLogRotation();
    return settings;
}

} // namespace vek::rest
