/*
 * Walks protobuf wire data tag by tag and counts the fields, using the descriptor only to decide
 * which length-delimited fields to descend into. The buffer overload wraps its bytes in a stream
 * and passes it to the stream overload, which starts a Walk. There fields() and value() call each
 * other once per nesting level, sharing one stream and one running count. A false return unwinds
 * the whole recursion, and overLimit then tells the entry point whether the count or the bytes
 * ended it.
 */
#include "common/protocol/rest/wirefields.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

#include <limits>

namespace vek::protocol {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::ArrayInputStream;
using google::protobuf::io::CodedInputStream;
using google::protobuf::io::ZeroCopyInputStream;

// Deeper than any message of the protocol nests.
constexpr int MaxDepth = 32;

struct Walk
{
    CodedInputStream &in;
    const int limit;
    int count = 0;
    bool overLimit = false;

    // The fields up to the current limit of the stream, as messages of the type (null: unknown, not followed).
    bool fields(const Descriptor *type, int depth)
    {
        for (;;) {
            const uint32_t tag = in.ReadTag();
            // A zero tag comes at the limit, but also when the stream runs dry early; bytes still
            // due before the limit then mean truncated input.
            if (tag == 0)
                return in.BytesUntilLimit() == 0;
            if (WireFormatLite::GetTagFieldNumber(tag) == 0)
                return false;
            // Counted before the value is read, so a nested message costs one plus its own fields:
            // with limit 3, a message field holding two varints just passes, and a fourth tag
            // stops the walk.
            if (++count > limit) {
                overLimit = true;
                return false;
            }
            if (!value(tag, type, depth))
                return false;
        }
    }

    bool value(uint32_t tag, const Descriptor *type, int depth)
    {
        switch (WireFormatLite::GetTagWireType(tag)) {
        case WireFormatLite::WIRETYPE_VARINT: {
            uint64_t ignored;
            return in.ReadVarint64(&ignored);
        }
        case WireFormatLite::WIRETYPE_FIXED64:
            return in.Skip(8);
        case WireFormatLite::WIRETYPE_FIXED32:
            return in.Skip(4);
        case WireFormatLite::WIRETYPE_LENGTH_DELIMITED: {
            uint32_t length;
            if (!in.ReadVarint32(&length) || length > uint32_t(std::numeric_limits<int>::max()))
                return false;
            const FieldDescriptor *field
                = type ? type->FindFieldByNumber(WireFormatLite::GetTagFieldNumber(tag)) : nullptr;
            // Strings, bytes, packed repeated values and unknown fields are skipped whole and stay
            // at one, whatever they contain.
            if (!field || field->type() != FieldDescriptor::TYPE_MESSAGE)
                return in.Skip(int(length));
            // PushLimit does not extend past the enclosing limit, so a nested length that overruns
            // its parent has to be refused here, or it would be cut short and look complete. The
            // depth check bounds the recursion.
            if (depth >= MaxDepth || in.BytesUntilLimit() < int(length))
                return false;
            const CodedInputStream::Limit outer = in.PushLimit(int(length));
            const bool ok = fields(field->message_type(), depth + 1);
            in.PopLimit(outer);
            return ok;
        }
        default:
            return false;
        }
    }
};

} // namespace

int countWireFields(const Descriptor *type, const void *data, std::size_t size, int limit)
{
    if (size > std::size_t(std::numeric_limits<int>::max()))
        return -1;
    ArrayInputStream input(data, int(size));
    return countWireFields(type, input, size, limit);
}

int countWireFields(const Descriptor *type, ZeroCopyInputStream &input, std::size_t size, int limit)
{
    if (size > std::size_t(std::numeric_limits<int>::max()))
        return -1;
    CodedInputStream in(&input);
    // With this limit, a stream that ends before size bytes is reported as malformed, and bytes
    // after them are not counted.
    in.PushLimit(int(size));
    Walk walk { in, limit };
    if (walk.fields(type, 0))
        return walk.count;
    return walk.overLimit ? limit + 1 : -1;
}

} // namespace vek::protocol
