#pragma once

#include <functional>
#include <string>

namespace vek::protocol {

// Routes the protobuf library's own diagnostics (which it would otherwise print on standard error) to a sink
// that the program supplies, normally the process-wide logger. Until a sink is installed, and after an empty
// one is installed, the diagnostics are dropped.
class ProtobufLogHandler
{
public:
    // level follows the logger's numbering: 2 INFO, 3 WARNING, 4 ERROR (protobuf's FATAL also maps to 4; the
    // library aborts after it). file and line name protobuf's own source position.
    using Sink = std::function<void(int level, const std::string &file, int line, const std::string &message)>;

    // Replaces the current sink; safe to call while other threads use protobuf.
    static void install(Sink sink);
};

} // namespace vek::protocol
