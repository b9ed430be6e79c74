// Sends the protobuf library's own diagnostics to the process-wide logger instead of standard error.
#include "common/log/log.h"
#include "common/protocol/rest/protobufloghandler.h"

namespace {

const bool installed = [] {
    vek::protocol::ProtobufLogHandler::install([](int level, const std::string &file, int line,
                                                  const std::string &message) {
        VEK_LOG(level, 7100, "common.protocol", QString::fromStdString(message),
                {"file", QString::fromStdString(file)}, {"line", QString::number(line)});
    });
    return true;
}();

} // namespace
