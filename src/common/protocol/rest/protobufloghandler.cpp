#include "common/protocol/rest/protobufloghandler.h"

#include <google/protobuf/stubs/logging.h>

#include <memory>
#include <mutex>

namespace vek::protocol {

namespace {

// Function-local statics: protobuf may log from other translation units' static initialisers.
std::mutex &sinkMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const ProtobufLogHandler::Sink> &currentSink()
{
    static std::shared_ptr<const ProtobufLogHandler::Sink> sink;
    return sink;
}

int loggerLevel(google::protobuf::LogLevel level)
{
    switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
        return 2;
    case google::protobuf::LOGLEVEL_WARNING:
        return 3;
    default:
        return 4;
    }
}

void forward(google::protobuf::LogLevel level, const char *filename, int line, const std::string &message)
{
    std::shared_ptr<const ProtobufLogHandler::Sink> sink;
    {
        std::lock_guard<std::mutex> lock(sinkMutex());
        sink = currentSink();
    }
    // The sink runs outside the lock so that it may itself use protobuf.
    if (sink && *sink)
        (*sink)(loggerLevel(level), filename ? filename : "", line, message);
}

// Takes protobuf's output away from standard error as soon as the library is loaded.
const bool handlerSet = (google::protobuf::SetLogHandler(&forward), true);

} // namespace

void ProtobufLogHandler::install(Sink sink)
{
    auto shared = std::make_shared<const Sink>(std::move(sink));
    std::lock_guard<std::mutex> lock(sinkMutex());
    currentSink() = std::move(shared);
    google::protobuf::SetLogHandler(&forward);
}

} // namespace vek::protocol
