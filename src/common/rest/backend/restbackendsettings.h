#pragma once

#include "common/rest/backend/restbackend.h"

namespace vek::config {
class RestConfiguration;
}

namespace vek::rest {

// The front end's settings that the configuration decides: address, port, socket name, nginx prefix and
// directory, runtime directory (also the PID file's), included configuration, static content and log
// rotation. The package name, the HTTPS choice, the welcome wizard and the log file are the host's.
RestBackend::Settings restBackendSettings(const config::RestConfiguration &configuration);

} // namespace vek::rest
