#pragma once

#include <cstddef>

namespace google::protobuf {
class Descriptor;
namespace io {
class ZeroCopyInputStream;
}
} // namespace google::protobuf

namespace vek::protocol {

// Counts the fields of a serialised message at every depth, following its type into nested messages, without
// building any object: a parse makes an object for each field, so the count bounds what parsing the bytes will
// cost before it is paid. Unknown fields count as one each. Stops at `limit` + 1. Returns -1 when the bytes are
// not a well-formed message of the type; groups, which no message here uses, count as malformed.
int countWireFields(const google::protobuf::Descriptor *type, const void *data, std::size_t size, int limit);
// The same for the `size` bytes that the stream gives, in as many pieces as they are held.
int countWireFields(const google::protobuf::Descriptor *type, google::protobuf::io::ZeroCopyInputStream &input,
    std::size_t size, int limit);

} // namespace vek::protocol
