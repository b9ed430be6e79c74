/*
 * Pins the serialized form of the protocol messages to fixed bytes, so that a changed field
 * number, type or default is noticed before it breaks a peer. Each row pairs a function that
 * builds a message with the bytes it must give; the parameterized test serializes the message,
 * parses the fixed bytes and compares both ways. A last test covers the text form.
 */
#include "common/protocol/rest/AgentMsg.pb.h"
#include "common/protocol/rest/BackendMsg.pb.h"
#include "common/protocol/rest/CoreMsg.pb.h"
#include "common/protocol/rest/EngineMsg.pb.h"
#include "common/protocol/rest/parsechecked.h"
#include "protocoltestutil.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>

namespace vek::protocol {
namespace {

using google::protobuf::Message;
using test::hex;
using test::wireBytes;

// One message and its exact encoding.
struct GoldenRow
{
    const char *name;
    // A function instead of a finished message, because rows are copied into the test parameters
    // and a unique_ptr cannot be copied.
    std::function<std::unique_ptr<Message>()> build;
    std::string bytes;
};

// Creates a T, lets fill set its fields and returns it as the base type the table needs. T has to
// be given at the call, as it cannot be deduced from a lambda.
template <typename T> std::unique_ptr<Message> make(const std::function<void(T &)> &fill)
{
    auto message = std::make_unique<T>();
    fill(*message);
    return message;
}

// The table is built on the first call and shared afterwards.
const std::vector<GoldenRow> &goldenRows()
{
    // A tag is the field number times 8 plus the wire type. In the heartbeat, 0x22 is field 4 with
    // a length, 3 bytes follow, and 0x08 is field 1 as a varint. 300 is written low seven bits
    // first: 0xAC carries 44, 0x02 carries 2 * 128.
    static const std::vector<GoldenRow> rows = {
        { "heartbeat", [] { return make<CoreMsg>([](CoreMsg &m) { m.mutable_update()->set_timestamp(300); }); },
            wireBytes({ 0x22, 0x03, 0x08, 0xAC, 0x02 }) },
        { "task_with_only_task_id", [] { return make<CoreMsg_Task>([](CoreMsg_Task &t) { t.set_task_id("abc"); }); },
            wireBytes({ 0x22, 0x03, 0x61, 0x62, 0x63 }) },
        { "task_front_of_queue_has_two_byte_tag",
            [] {
                // Field numbers from 16 up no longer fit a one-byte tag: field 18 as a varint is
                // 144, written 0x90 0x01.
                return make<CoreMsg_Task>([](CoreMsg_Task &t) {
                    t.set_task_id("a");
                    t.set_front_of_queue(true);
                });
            },
            wireBytes({ 0x22, 0x01, 0x61, 0x90, 0x01, 0x01 }) },
        { "task_root_data_id",
            [] {
                // Field 16 with a length gives tag 130, written 0x82 0x01.
                return make<CoreMsg_Task>([](CoreMsg_Task &t) {
                    t.set_task_id("a");
                    t.set_root_data_id("r");
                });
            },
            wireBytes({ 0x22, 0x01, 0x61, 0x82, 0x01, 0x01, 0x72 }) },
        { "task_is_skip_hash",
            [] {
                // Field 27 here, tag 216; the flag of the same name on CoreMsg is field 5, so the
                // two are not interchangeable.
                return make<CoreMsg_Task>([](CoreMsg_Task &t) {
                    t.set_task_id("a");
                    t.set_is_skip_hash(true);
                });
            },
            wireBytes({ 0x22, 0x01, 0x61, 0xD8, 0x01, 0x01 }) },
        { "envelope_is_skip_hash", [] { return make<CoreMsg>([](CoreMsg &m) { m.set_is_skip_hash(true); }); },
            wireBytes({ 0x28, 0x01 }) },
        { "two_tasks_keep_their_order",
            [] {
                // Each element of a repeated message field carries its own 0x12 tag and length.
                return make<CoreMsg>([](CoreMsg &m) {
                    m.add_task()->set_task_id("x");
                    m.add_task()->set_task_id("y");
                });
            },
            wireBytes({ 0x12, 0x03, 0x22, 0x01, 0x78, 0x12, 0x03, 0x22, 0x01, 0x79 }) },
        { "sanitize_parameters_explicit_workflow_id_minus_one",
            [] {
                // A negative value is sign-extended to 64 bits, hence the ten bytes after tag
                // 0x30. A field set explicitly is written even if it equals its default.
                return make<CoreMsg_Task_SanitizeFile_SanitizeParameters>(
                    [](CoreMsg_Task_SanitizeFile_SanitizeParameters &p) {
                        p.set_type_from("a");
                        p.set_type_to("b");
                        p.set_workflow_id(-1);
                    });
            },
            wireBytes({ 0x0A, 0x01, 0x61, 0x12, 0x01, 0x62, 0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                0x01 }) },
        { "sanitize_parameters_default_workflow_id_not_written",
            [] {
                // Same message with workflow_id left unset: no byte of it appears.
                return make<CoreMsg_Task_SanitizeFile_SanitizeParameters>(
                    [](CoreMsg_Task_SanitizeFile_SanitizeParameters &p) {
                        p.set_type_from("a");
                        p.set_type_to("b");
                    });
            },
            wireBytes({ 0x0A, 0x01, 0x61, 0x12, 0x01, 0x62 }) },
        { "task_result_hash_written_before_task_id",
            [] {
                // Fields are written by number, not in the order of the setters: hash is field 1
                // and task_id field 4.
                return make<AgentMsg_TaskResult>([](AgentMsg_TaskResult &r) {
                    r.set_task_id("t");
                    AgentMsg_TaskResult_Hash *hash = r.add_hash();
                    hash->set_type("md5");
                    hash->set_value("v");
                });
            },
            wireBytes({ 0x0A, 0x08, 0x0A, 0x03, 0x6D, 0x64, 0x35, 0x12, 0x01, 0x76, 0x22, 0x01, 0x74 }) },
        { "engine_ping_minus_one_takes_ten_bytes",
            [] { return make<EngineMsg>([](EngineMsg &m) { m.mutable_ping()->set_timestamp(-1); }); },
            wireBytes({ 0x82, 0x01, 0x0B, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01 }) },
        { "engine_kill_message_has_two_byte_tag",
            [] { return make<EngineMsg>([](EngineMsg &m) { m.mutable_kill_engine_msg()->set_engine_id("e"); }); },
            wireBytes({ 0xA2, 0x01, 0x03, 0x0A, 0x01, 0x65 }) },
        { "engine_hello_explicit_api_version_minus_one",
            [] {
                return make<EngineMsg_Hello>([](EngineMsg_Hello &h) {
                    h.set_process_id("p");
                    h.set_api_version(-1);
                });
            },
            wireBytes({ 0x0A, 0x01, 0x70, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01 }) },
        { "engine_hello_default_api_version_not_written",
            [] { return make<EngineMsg_Hello>([](EngineMsg_Hello &h) { h.set_process_id("p"); }); },
            wireBytes({ 0x0A, 0x01, 0x70 }) },
        { "engine_scan_file_in_number_order",
            [] {
                // The setters run out of order on purpose of the row's name, yet file, field 1,
                // comes first. The scan_id length 0x0C covers four fields of three bytes each, and
                // 1.0f is 0x3F800000, stored low byte first.
                return make<EngineMsg_AVMsg_ScanFile>([](EngineMsg_AVMsg_ScanFile &s) {
                    s.set_name("n");
                    s.set_sha256("s");
                    s.set_taskid("t");
                    s.set_timeout(1.0f);
                    s.set_file("f");
                    CoreMsg_Task_ScanFile_ScanId *id = s.mutable_scan_id();
                    id->set_data("d");
                    id->set_block("b");
                    id->set_file("f");
                    id->set_engine("e");
                });
            },
            wireBytes({ 0x0A, 0x01, 0x66, 0x12, 0x0C, 0x0A, 0x01, 0x64, 0x12, 0x01, 0x62, 0x1A, 0x01, 0x66, 0x22, 0x01,
                0x65, 0x1A, 0x01, 0x74, 0x25, 0x00, 0x00, 0x80, 0x3F, 0x2A, 0x01, 0x6E, 0x32, 0x01, 0x73 }) },
        { "empty_backend_message", [] { return std::make_unique<BackendMsg>(); }, std::string() },
        { "rest_response_default_last_not_written",
            [] { return make<BackendMsg_RestResponse>([](BackendMsg_RestResponse &r) { r.set_code(200); }); },
            wireBytes({ 0x08, 0xC8, 0x01 }) },
    };
    return rows;
}

// Names the row in test output instead of dumping its bytes.
void PrintTo(const GoldenRow &row, std::ostream *os)
{
    *os << row.name;
}

class GoldenBytes : public testing::TestWithParam<GoldenRow>
{
};

// Checks writing and reading separately, so that an error made alike in both directions cannot
// cancel itself out.
TEST_P(GoldenBytes, SerializesExactlyAndParsesBackEqual)
{
    const GoldenRow &row = GetParam();
    const std::unique_ptr<Message> built = row.build();
    std::string bytes;
    ASSERT_TRUE(built->SerializeToString(&bytes));
    EXPECT_EQ(hex(bytes), hex(row.bytes));

    // Parses the table's bytes, not those just produced; New() gives an empty message of the same
    // concrete type.
    std::unique_ptr<Message> parsed(built->New());
    ASSERT_TRUE(parseChecked(*parsed, row.bytes.data(), row.bytes.size()));
    // The comparison includes presence: a field set to its default differs from an unset one.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*parsed, *built));
    EXPECT_EQ(hex(parsed->SerializeAsString()), hex(row.bytes));
}

// Row names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Protocol, GoldenBytes, testing::ValuesIn(goldenRows()),
    [](const testing::TestParamInfo<GoldenRow> &info) { return std::string(info.param.name); });

// Only fragments are compared, so the layout of the rest of the text may vary.
TEST(ProtocolWireFormat, TextFormUsesFieldAndEnumValueNames)
{
    EngineMsg message;
    message.mutable_qelv_msg()->set_task_id("q");
    message.mutable_rpc()->set_type(EngineMsg_RPCMsg::RESULT);
    const std::string text = message.DebugString();
    EXPECT_NE(text.find("qelv_msg {"), std::string::npos) << text;
    EXPECT_NE(text.find("type: RESULT"), std::string::npos) << text;
}

} // namespace
} // namespace vek::protocol
