#include "common/protocol/rest/AgentMsg.pb.h"
#include "common/protocol/rest/wirefields.h"
#include "protocoltestutil.h"

#include <google/protobuf/io/zero_copy_stream_impl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace vek::protocol {
namespace {

using test::wireBytes;

AgentMsg helloOfEngines(int engines)
{
    AgentMsg message;
    auto *control = message.mutable_hello()->mutable_control();
    control->set_control(true);
    for (int i = 0; i < engines; ++i) {
        auto *engine = control->add_engine();
        engine->set_id("av" + std::to_string(i));
        engine->set_engine_version("1");
        engine->set_engine_name("av");
        engine->set_def_time(0);
        engine->set_database_version("1");
        engine->set_type(1);
    }
    return message;
}

std::string varint(size_t value)
{
    std::string bytes;
    do {
        bytes.push_back(char((value & 0x7F) | (value > 0x7F ? 0x80 : 0)));
        value >>= 7;
    } while (value != 0);
    return bytes;
}

// A control hello of `count` empty engine records: two bytes each, the cheapest object there is to ask for.
std::string emptyEngines(int count)
{
    std::string engines;
    for (int i = 0; i < count; ++i)
        engines += wireBytes({ 0x12, 0x00 });
    const std::string control = wireBytes({ 0x0A }) + varint(engines.size()) + engines;
    return wireBytes({ 0x12 }) + varint(control.size()) + control;
}

// The count over the bytes held in pieces of `piece` bytes, which cut tags, lengths and values anywhere.
int countInPieces(const std::string &bytes, size_t piece, int limit)
{
    std::deque<google::protobuf::io::ArrayInputStream> pieces;
    std::vector<google::protobuf::io::ZeroCopyInputStream *> chain;
    for (size_t at = 0; at < bytes.size(); at += piece)
        chain.push_back(&pieces.emplace_back(bytes.data() + at, int(std::min(piece, bytes.size() - at))));
    google::protobuf::io::ConcatenatingInputStream input(chain.data(), int(chain.size()));
    return countWireFields(AgentMsg::descriptor(), input, bytes.size(), limit);
}

struct Row
{
    const char *name;
    std::string bytes;
    int limit;
    int expected;
};

TEST(WireFieldsTest, CountsFieldsAtEveryDepthWithoutParsing)
{
    const std::string twoEngines = helloOfEngines(2).SerializeAsString();
    const Row rows[] = {
        { "nothing", {}, 10, 0 },
        // hello, control, its flag, and per engine the record and its six fields
        { "a control hello of two engines", twoEngines, 100, 17 },
        { "exactly at the limit", twoEngines, 17, 17 },
        { "past the limit the walk stops", twoEngines, 10, 11 },
        { "empty engine records count one each", emptyEngines(1000), 5000, 1002 },
        { "empty engine records past the limit", emptyEngines(5000), 4096, 4097 },
        // field 100, not in the schema, whose bytes would read as a nested field: one field, not followed
        { "an unknown field is one", wireBytes({ 0xA2, 0x06, 0x02, 0x08, 0x01 }), 10, 1 },
        { "unknown numbers of every wire type",
            wireBytes({ 0xA0, 0x06, 0x05, 0xA1, 0x06, 1, 2, 3, 4, 5, 6, 7, 8, 0xA5, 0x06, 1, 2, 3, 4 }), 10, 3 },
        { "a nested message cut short", wireBytes({ 0x12, 0x05, 0x0A, 0x00 }), 10, -1 },
        { "a length past the end", wireBytes({ 0x0A, 0x7F }), 10, -1 },
        { "a group", wireBytes({ 0xA3, 0x06, 0xA4, 0x06 }), 10, -1 },
        { "field number zero", wireBytes({ 0x00, 0x01 }), 10, -1 },
        { "a varint cut short", wireBytes({ 0xA0, 0x06, 0x80 }), 10, -1 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(countWireFields(AgentMsg::descriptor(), row.bytes.data(), row.bytes.size(), row.limit), row.expected);
        for (size_t piece : { 1, 2, 3 })
            EXPECT_EQ(countInPieces(row.bytes, piece, row.limit), row.expected) << "in pieces of " << piece;
    }
}

// What the walk accepts, protobuf parses: the count is of the message the parse would build.
TEST(WireFieldsTest, AgreesWithTheParseOnWellFormedMessages)
{
    for (int engines : { 0, 1, 30 }) {
        SCOPED_TRACE(engines);
        const std::string bytes = helloOfEngines(engines).SerializeAsString();
        AgentMsg parsed;
        ASSERT_TRUE(parsed.ParseFromString(bytes));
        EXPECT_EQ(countWireFields(AgentMsg::descriptor(), bytes.data(), bytes.size(), 100000), 3 + 7 * engines);
    }
}

} // namespace
} // namespace vek::protocol
