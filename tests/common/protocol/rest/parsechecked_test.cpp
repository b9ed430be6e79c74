/*
 * Tests parseChecked, which fills a message from bytes and returns whether the input was well
 * formed and complete, with a reason on refusal. A table of rows drives one parameterized test:
 * each row builds its bytes when the test runs, parses them into a new message of the row's type
 * and compares the verdict and the error text. Helper functions fill messages completely, so that
 * a row can then remove or spoil a single field. The separate tests at the end cover what survives
 * a parse: old contents are cleared, while undeclared enum numbers and unknown fields are kept and
 * written out again.
 */
#include "common/protocol/rest/AgentMsg.pb.h"
#include "common/protocol/rest/BackendMsg.pb.h"
#include "common/protocol/rest/CoreMsg.pb.h"
#include "common/protocol/rest/EngineMsg.pb.h"
#include "common/protocol/rest/FrontendMsg.pb.h"
#include "common/protocol/rest/parsechecked.h"
#include "protocoltestutil.h"

#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>

namespace vek::protocol {
namespace {

using google::protobuf::Message;
using test::hex;
using test::wireBytes;

// Sets enough for the engine entry to pass the required-field check. Rows that need a defect clear
// one field afterwards, so a newly required field has to be added here, or the complete row would
// start to be refused.
void fillEngine(AgentMsg_Engine *engine, const std::string &id)
{
    engine->set_id(id);
    engine->set_engine_version("1.0");
    engine->set_engine_name("name");
    engine->set_def_time(42);
    engine->set_database_version("db");
    engine->set_type(1);
}

// Fills the status itself but adds no engines or issues. Those lists may stay empty; rows add the
// entries they want to test.
void fillStatus(AgentMsg_Status *status)
{
    status->set_cpu(1);
    status->set_ram(2);
    status->set_load(3);
    status->set_freespace(4);
    status->set_os("Windows 10");
    status->set_available_ram(5);
    status->set_total_disk_space(6);
    status->set_uptime(7);
}

void fillScanId(CoreMsg_Task_ScanFile_ScanId *id)
{
    id->set_data("d");
    id->set_block("b");
    id->set_file("f");
    id->set_engine("e");
}

// Leaves the verdict's result unset on purpose. It is optional and reads as CLEAN, so the
// description is enough for a complete scan result.
void fillScanResult(EngineMsg_AVMsg_ScanFileResult *scan)
{
    fillScanId(scan->mutable_id());
    scan->mutable_verdict()->set_description("clean");
}

void fillParameters(CoreMsg_Task_SanitizeFile_SanitizeParameters *parameters)
{
    parameters->set_type_from("docx");
    parameters->set_type_to("pdf");
}

void fillHead(FrontendMsg_Head *head)
{
    head->set_method(FrontendMsg_Head::HTTP_POST);
    head->set_url("/file");
    head->set_source("127.0.0.1");
}

// Builds wire bytes from a message that may be incomplete. SerializePartialAsString skips the
// required-field check, which the refused rows depend on. Callers must name T explicitly, because
// it can't be deduced from a lambda passed as a std::function.
template <typename T> std::string partialBytes(const std::function<void(T &)> &fill)
{
    T message;
    fill(message);
    return message.SerializePartialAsString();
}

// One input and the expected outcome. The prototype points to a generated default instance, which
// is shared and not owned by the row; the test only calls New on it.
struct CheckedParseRow
{
    const char *name;
    const Message *prototype;
    // A function instead of a finished string, so the table can be built for test registration
    // without serializing any message. The bytes are made inside the running test.
    std::function<std::string()> input;
    bool accepted;
    // Searched for as a substring of the reported error, so a row may give the full text or just
    // the path of the missing field. Accepted rows leave it empty and the test doesn't read it.
    const char *error; // expected reason on refusal
};

// Each refused row differs from a complete message by exactly one defect.
const std::vector<CheckedParseRow> &checkedParseRows()
{
    // Built on the first call, which comes from the suite instantiation during static
    // initialization. A function-local static avoids depending on the order in which
    // namespace-scope objects are set up.
    static const std::vector<CheckedParseRow> rows = {
        { "complete_agent_envelope", &AgentMsg::default_instance(),
            [] {
                // Fills several branches of the envelope at once, so the refused rows below can be
                // read against an input where the same nested types are complete.
                return partialBytes<AgentMsg>([](AgentMsg &m) {
                    fillStatus(m.mutable_status());
                    fillEngine(m.mutable_status()->add_engine(), "av1");
                    fillEngine(m.mutable_hello()->mutable_control()->add_engine(), "av1");
                    m.mutable_result()->set_task_id("t");
                    fillScanResult(m.mutable_result()->mutable_scan());
                    m.mutable_event()->mutable_engine_crashed()->set_engine_id("av1");
                });
            },
            true, "" },
        { "engine_deep_in_status_lacks_def_time", &AgentMsg::default_instance(),
            [] {
                return partialBytes<AgentMsg>([](AgentMsg &m) {
                    fillStatus(m.mutable_status());
                    fillEngine(m.mutable_status()->add_all_engines(), "a");
                    fillEngine(m.mutable_status()->add_all_engines(), "b");
                    // Entry 0 stays complete and entry 1 loses its time, so the expected path must
                    // carry the index [1]. This shows that the check goes through repeated fields
                    // and counts their entries from zero.
                    m.mutable_status()->mutable_all_engines(1)->clear_def_time();
                });
            },
            false, "missing required fields: status.all_engines[1].def_time" },
        { "control_hello_engine_lacks_def_time", &AgentMsg::default_instance(),
            [] {
                return partialBytes<AgentMsg>([](AgentMsg &m) {
                    fillEngine(m.mutable_hello()->mutable_control()->add_engine(), "a");
                    m.mutable_hello()->mutable_control()->mutable_engine(0)->clear_def_time();
                });
            },
            false, "hello.control.engine[0].def_time" },
        { "status_lacks_os", &AgentMsg::default_instance(),
            [] {
                return partialBytes<AgentMsg>([](AgentMsg &m) {
                    fillStatus(m.mutable_status());
                    m.mutable_status()->clear_os();
                });
            },
            false, "status.os" },
        { "task_result_lacks_task_id", &AgentMsg::default_instance(),
            [] {
                return partialBytes<AgentMsg>([](AgentMsg &m) {
                    // Adding a hash makes the result present. Without that, the absent result
                    // would not be checked for its task_id at all.
                    AgentMsg_TaskResult_Hash *hash = m.mutable_result()->add_hash();
                    hash->set_type("md5");
                    hash->set_value("v");
                });
            },
            false, "result.task_id" },
        { "issue_severity_out_of_range", &AgentMsg::default_instance(),
            [] {
                return partialBytes<AgentMsg>([](AgentMsg &m) {
                    fillStatus(m.mutable_status());
                    AgentMsg_Issue *issue = m.mutable_status()->add_issue();
                    issue->set_description("disk");
                    // Plants the number 2 under field 1, the severity, by way of the unknown
                    // fields, since the typed setter is meant for declared values. On parsing, 2
                    // matches no enum value, so severity stays unset and is reported as missing,
                    // not as a bad value.
                    issue->mutable_unknown_fields()->AddVarint(1, 2);
                });
            },
            false, "status.issue[0].severity" },
        { "scan_id_lacks_engine", &AgentMsg::default_instance(),
            [] {
                return partialBytes<AgentMsg>([](AgentMsg &m) {
                    m.mutable_result()->set_task_id("t");
                    fillScanResult(m.mutable_result()->mutable_scan());
                    // The result's own task_id is set above, so the one gap left lies three levels
                    // down and the error has to spell out the whole path.
                    m.mutable_result()->mutable_scan()->mutable_id()->clear_engine();
                });
            },
            false, "result.scan.id.engine" },
        { "verdict_engine_lacks_type", &AgentMsg::default_instance(),
            [] {
                return partialBytes<AgentMsg>([](AgentMsg &m) {
                    m.mutable_result()->set_task_id("t");
                    fillScanResult(m.mutable_result()->mutable_scan());
                    // The first row is accepted without this engine, so it may be absent. Asking
                    // for the mutable pointer makes it present, and from then on its own required
                    // fields count, including the type left out here.
                    EngineMsg_AVMsg_EngineProperties *engine
                        = m.mutable_result()->mutable_scan()->mutable_verdict()->mutable_engine();
                    engine->set_name("n");
                    engine->set_version("v");
                });
            },
            false, "result.scan.verdict.engine.type" },
        { "dlp_result_lacks_task_id", &AgentMsg::default_instance(),
            [] {
                return partialBytes<AgentMsg>([](AgentMsg &m) {
                    m.mutable_result()->set_task_id("t");
                    // Both the result and its DLP part have a task_id. The outer one is set, so
                    // the expected path has to name the inner one.
                    m.mutable_result()->mutable_dlp()->set_file("f");
                });
            },
            false, "result.dlp.task_id" },
        { "sanitize_result_value_four_is_no_value", &AgentMsg::default_instance(),
            [] {
                return partialBytes<AgentMsg>([](AgentMsg &m) {
                    m.mutable_result()->set_task_id("t");
                    // Field 1 is the required sanitized enum, and 4 is a number it does not
                    // declare. The parser sets it aside as unknown and the field counts as
                    // missing.
                    m.mutable_result()->mutable_sanitize()->mutable_unknown_fields()->AddVarint(1, 4);
                });
            },
            false, "result.sanitize.sanitized" },
        { "scan_preference_result_lacks_pref_out", &AgentMsg::default_instance(),
            [] {
                return partialBytes<AgentMsg>([](AgentMsg &m) {
                    m.mutable_result()->set_task_id("t");
                    auto *result = m.mutable_result()->mutable_handle_scan_pref_result();
                    // Even a result that reports FAILED must carry pref_out; the required check
                    // doesn't look at the values of other fields.
                    result->set_result(EngineMsg_HandleScanPref_HandleScanPrefResult::FAILED);
                    result->set_schema("s");
                });
            },
            false, "result.handle_scan_pref_result.pref_out" },
        { "core_body_chunk_lacks_last_chunk", &CoreMsg::default_instance(),
            [] { return partialBytes<CoreMsg>([](CoreMsg &m) { m.mutable_body()->set_data("x"); }); }, false,
            "body.last_chunk" },
        { "additional_sanitize_parameters_lack_type_to", &CoreMsg::default_instance(),
            [] {
                return partialBytes<CoreMsg>([](CoreMsg &m) {
                    CoreMsg_Task *task = m.add_task();
                    task->set_task_id("t");
                    CoreMsg_Task_SanitizeFile *sanitize = task->mutable_sanitize_file();
                    sanitize->set_file("f");
                    fillParameters(sanitize->mutable_parameters());
                    fillParameters(sanitize->add_additional_parameters());
                    fillParameters(sanitize->add_additional_parameters());
                    // The main parameters and the first additional entry are complete, so only
                    // index 1 of the additional list can cause the refusal.
                    sanitize->mutable_additional_parameters(1)->clear_type_to();
                });
            },
            false, "task[0].sanitize_file.additional_parameters[1].type_to" },
        { "create_archive_lacks_is_encryption", &CoreMsg_Task::default_instance(),
            [] {
                return partialBytes<CoreMsg_Task>([](CoreMsg_Task &t) {
                    t.set_task_id("t");
                    // The timeout and format may be left out, but is_encryption may not, although
                    // it reads as false when absent.
                    t.mutable_sanitize_archive()->mutable_create()->set_archive("a");
                });
            },
            false, "sanitize_archive.create.is_encryption" },
        { "file_type_task_lacks_timeout", &CoreMsg_Task::default_instance(),
            [] {
                return partialBytes<CoreMsg_Task>([](CoreMsg_Task &t) {
                    t.set_task_id("t");
                    // The timeout reads as 1 here without having been sent. A declared default
                    // does not satisfy a required field, so the input is refused.
                    t.mutable_file_type()->set_file("f");
                });
            },
            false, "file_type.timeout" },
        { "front_head_lacks_source", &FrontendMsg::default_instance(),
            [] {
                return partialBytes<FrontendMsg>([](FrontendMsg &m) {
                    fillHead(m.mutable_head());
                    m.mutable_head()->clear_source();
                });
            },
            false, "head.source" },
        { "front_query_pair_lacks_value", &FrontendMsg::default_instance(),
            [] {
                return partialBytes<FrontendMsg>([](FrontendMsg &m) {
                    fillHead(m.mutable_head());
                    m.mutable_head()->add_query_parameters()->set_key("k");
                });
            },
            false, "head.query_parameters[0].value" },
        { "front_method_out_of_range", &FrontendMsg::default_instance(),
            [] {
                return partialBytes<FrontendMsg>([](FrontendMsg &m) {
                    fillHead(m.mutable_head());
                    // The valid method has to go first. Otherwise both it and the undeclared 5
                    // would be written, the parser would set the field from the valid one, and the
                    // input would be accepted.
                    m.mutable_head()->clear_method();
                    m.mutable_head()->mutable_unknown_fields()->AddVarint(1, 5);
                });
            },
            false, "head.method" },
        { "back_response_header_lacks_key", &BackendMsg::default_instance(),
            [] {
                return partialBytes<BackendMsg>(
                    [](BackendMsg &m) { m.mutable_response()->add_headers()->set_value("v"); });
            },
            false, "response.headers[0].key" },
        { "empty_backend_message", &BackendMsg::default_instance(), [] { return std::string(); }, true, "" },
        { "empty_engine_message", &EngineMsg::default_instance(), [] { return std::string(); }, true, "" },
        { "engine_hello_lacks_process_id", &EngineMsg::default_instance(),
            [] { return partialBytes<EngineMsg>([](EngineMsg &m) { m.mutable_hello()->set_api_version(3); }); }, false,
            "hello.process_id" },
        { "rpc_type_out_of_range", &EngineMsg::default_instance(),
            [] {
                // Type is field 6 of this message, and 2 is not one of its declared values. The
                // default QUERY does not stand in for it.
                return partialBytes<EngineMsg>(
                    [](EngineMsg &m) { m.mutable_rpc()->mutable_unknown_fields()->AddVarint(6, 2); });
            },
            false, "rpc.type" },
        { "qelv_message_with_only_task_id", &EngineMsg::default_instance(),
            [] { return partialBytes<EngineMsg>([](EngineMsg &m) { m.mutable_qelv_msg()->set_task_id("q"); }); }, true,
            "" },
        { "compress_task_with_empty_file_list", &EngineMsg_ArchiveMsg_CompressTask::default_instance(),
            [] {
                return partialBytes<EngineMsg_ArchiveMsg_CompressTask>([](EngineMsg_ArchiveMsg_CompressTask &t) {
                    t.set_dest("d");
                    t.set_format("zip");
                    t.set_is_encryption(false);
                });
            },
            true, "" },
        { "compress_file_lacks_name", &EngineMsg_ArchiveMsg_CompressTask::default_instance(),
            [] {
                return partialBytes<EngineMsg_ArchiveMsg_CompressTask>([](EngineMsg_ArchiveMsg_CompressTask &t) {
                    t.set_dest("d");
                    t.set_format("zip");
                    t.set_is_encryption(true);
                    // An empty file list is accepted in the row above, but an entry that is
                    // present must be complete. This one has a path and no name.
                    t.add_files()->set_path("p");
                });
            },
            false, "files[0].name" },
        { "archive_with_task_and_compress_task", &EngineMsg_ArchiveMsg::default_instance(),
            [] {
                return partialBytes<EngineMsg_ArchiveMsg>([](EngineMsg_ArchiveMsg &m) {
                    m.set_task_id("t");
                    m.mutable_task()->set_path("p");
                    m.mutable_task()->set_task_type(EngineMsg_ArchiveMsg::OPEN);
                    m.mutable_compress_task()->set_dest("d");
                    m.mutable_compress_task()->set_format("zip");
                    m.mutable_compress_task()->set_is_encryption(false);
                });
            },
            true, "" },
        { "truncated_input", &CoreMsg_Task::default_instance(),
            [] {
                // Tag 0x22 means field 4, length-delimited. The length byte promises 5 bytes, but
                // only one follows, so parsing fails before required fields are looked at.
                return wireBytes({ 0x22, 0x05, 0x61 });
            },
            false, "malformed input" },
        { "malformed_tag", &CoreMsg_Task::default_instance(),
            [] {
                // A zero tag would mean field number 0, which the wire format does not allow.
                return wireBytes({ 0x00, 0x01 });
            },
            false, "malformed input" },
    };
    return rows;
}

// Names the row in test output instead of dumping its bytes.
void PrintTo(const CheckedParseRow &row, std::ostream *os)
{
    *os << row.name;
}

class CheckedParse : public testing::TestWithParam<CheckedParseRow>
{
};

// Runs once for each row. The error string starts empty and must still be empty after success;
// after a refusal it must contain the row's text. The streamed error shows the actual reason when
// an expectation fails.
TEST_P(CheckedParse, AcceptsOnlyCompleteWellFormedInput)
{
    const CheckedParseRow &row = GetParam();
    const std::string input = row.input();
    // New returns an empty message of the prototype's concrete type, owned by the caller, which
    // lets one test body serve every message type in the table.
    std::unique_ptr<Message> message(row.prototype->New());
    std::string error;
    EXPECT_EQ(parseChecked(*message, input.data(), input.size(), &error), row.accepted) << error;
    if (row.accepted)
        EXPECT_EQ(error, "");
    else
        EXPECT_NE(error.find(row.error), std::string::npos) << error;
}

// Row names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Protocol, CheckedParse, testing::ValuesIn(checkedParseRows()),
    [](const testing::TestParamInfo<CheckedParseRow> &info) { return std::string(info.param.name); });

TEST(ProtocolCheckedParse, ClearsWhatTheMessageHeldBefore)
{
    CoreMsg message;
    message.set_data_id("old");
    message.add_task()->set_task_id("old");
    // Tag 0x28 is field 5 as a varint, so these two bytes set is_skip_hash to true and nothing
    // else. If the parse merged into the message instead of replacing it, the old data_id and task
    // would still be there.
    const std::string input = wireBytes({ 0x28, 0x01 });
    ASSERT_TRUE(parseChecked(message, input.data(), input.size()));
    EXPECT_FALSE(message.has_data_id());
    EXPECT_EQ(message.task_size(), 0);
    EXPECT_TRUE(message.is_skip_hash());
}

// A required enum that receives an undeclared number stays unset; the number travels on as an unknown varint
// and is written again after the declared fields.
TEST(ProtocolCheckedParse, OutOfRangeRequiredEnumIsKeptAndWrittenAgain)
{
    const std::string input = wireBytes({ 0x08, 0x09, 0x12, 0x01, 0x65 }); // type 9, engine_id "e"
    CoreMsg_Task_EngineTask task;
    // The checked parse refuses this input, so the partial parse below is used to look at what the
    // parser kept.
    EXPECT_FALSE(parseChecked(task, input.data(), input.size()));

    ASSERT_TRUE(task.ParsePartialFromString(input));
    EXPECT_FALSE(task.has_type());
    EXPECT_EQ(task.type(), CoreMsg_Task_EngineTask::INSTALL);
    EXPECT_EQ(task.engine_id(), "e");
    const google::protobuf::UnknownFieldSet &unknown = task.GetReflection()->GetUnknownFields(task);
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), 1);
    EXPECT_EQ(unknown.field(0).varint(), 9u);
    // The input had field 1 (tag 0x08) before field 2 (tag 0x12). The output has them the other
    // way round, because the 9 is now an unknown field and those follow the declared ones.
    EXPECT_EQ(hex(task.SerializePartialAsString()), hex(wireBytes({ 0x12, 0x01, 0x65, 0x08, 0x09 })));
}

// Unlike a required enum, an optional one with an undeclared number does not make the message
// incomplete. The field reads as its default, and the number is still passed on.
TEST(ProtocolCheckedParse, OutOfRangeOptionalEnumStillParses)
{
    // 11 fits in one varint byte, while 256 takes two, 0x80 0x02. Code that kept just the low byte
    // would turn 256 into 0, so the second number also checks that the full value is compared and
    // preserved.
    for (int number : { 11, 256 }) {
        SCOPED_TRACE(number);
        AgentMsg_TaskResult result;
        result.set_task_id("t");
        fillScanResult(result.mutable_scan());
        // The description is optional too. With it gone, the undeclared number is all the verdict
        // contains.
        result.mutable_scan()->mutable_verdict()->clear_description();
        result.mutable_scan()->mutable_verdict()->mutable_unknown_fields()->AddVarint(1, number);
        const std::string input = result.SerializeAsString();

        AgentMsg_TaskResult parsed;
        ASSERT_TRUE(parseChecked(parsed, input.data(), input.size()));
        EXPECT_FALSE(parsed.scan().verdict().has_result());
        EXPECT_EQ(parsed.scan().verdict().result(), EngineMsg_AVMsg_ScanFileResult_Verdict::CLEAN);
        EXPECT_EQ(hex(parsed.SerializeAsString()), hex(input));
    }
}

TEST(ProtocolCheckedParse, UnknownFieldsAreKeptAndWrittenAfterDeclaredOnes)
{
    const std::string declared = wireBytes({ 0x22, 0x01, 0x74 }); // task_id "t"
    // The tag takes two bytes: 0xC0 gives 64 and 0x01 adds 128, making 192, which is 24 times 8
    // with wire type 0.
    const std::string unknown = wireBytes({ 0xC0, 0x01, 0x07 }); // field 24, varint 7

    AgentMsg_TaskResult result;
    // The unknown field is put first on purpose. Output that starts with the declared bytes then
    // proves reordering, not a plain echo of the input.
    std::string input = unknown + declared;
    ASSERT_TRUE(parseChecked(result, input.data(), input.size()));
    EXPECT_EQ(result.task_id(), "t");
    EXPECT_EQ(hex(result.SerializeAsString()), hex(declared + unknown));

    // The same holds for a copy made through the wire, as the agent registry copies statuses.
    AgentMsg_Status status;
    fillStatus(&status);
    status.mutable_unknown_fields()->AddLengthDelimited(99, "future");
    AgentMsg_Status copy;
    const std::string bytes = status.SerializeAsString();
    ASSERT_TRUE(parseChecked(copy, bytes.data(), bytes.size()));
    // Exact equality holds because the first serialization already wrote the unknown field last,
    // so a second pass has nothing to reorder.
    EXPECT_EQ(copy.SerializeAsString(), bytes);
}

} // namespace
} // namespace vek::protocol
