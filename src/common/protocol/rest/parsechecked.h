#pragma once

#include <cstddef>
#include <string>

namespace google::protobuf {
class MessageLite;
}

namespace vek::protocol {

// The parse for bytes received from a peer: clears the message, reads the bytes and accepts them only when
// they are well formed and every required field of every present message, at any depth, is set.
// Unlike MessageLite::ParseFromArray it writes nothing to protobuf's log; the caller reports the failure.
// When given, error receives the reason ("malformed input" or "missing required fields: <paths>").
bool parseChecked(
    google::protobuf::MessageLite &message, const void *data, std::size_t size, std::string *error = nullptr);

} // namespace vek::protocol
