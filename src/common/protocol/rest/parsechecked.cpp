#include "common/protocol/rest/parsechecked.h"

#include <google/protobuf/message_lite.h>

#include <limits>

namespace vek::protocol {

bool parseChecked(google::protobuf::MessageLite &message, const void *data, std::size_t size, std::string *error)
{
    // protobuf takes the length as int; a longer buffer must not be cut short silently.
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        message.Clear();
        if (error)
            *error = "input too large";
        return false;
    }
    if (!message.ParsePartialFromArray(data, static_cast<int>(size))) {
        if (error)
            *error = "malformed input";
        return false;
    }
    if (!message.IsInitialized()) {
        if (error)
            *error = "missing required fields: " + message.InitializationErrorString();
        return false;
    }
    return true;
}

} // namespace vek::protocol
