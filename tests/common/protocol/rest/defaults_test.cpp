/*
 * Checks what generated protocol messages read when a field was not received. A table pairs
 * message and field names with expected values in text form, and one test walks it purely through
 * descriptors and reflection, so covering another default takes a new row and no new code. The
 * remaining tests use the generated classes directly for what the table can't show: a cleared
 * field goes back to its declared default, a required field with a default still counts as
 * missing, and an absent sub-message is read through a shared instance.
 */
#include "common/protocol/rest/AgentMsg.pb.h"
#include "common/protocol/rest/BackendMsg.pb.h"
#include "common/protocol/rest/CoreMsg.pb.h"
#include "common/protocol/rest/EngineMsg.pb.h"
#include "common/protocol/rest/FrontendMsg.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>

namespace vek::protocol {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;

// One expectation, keyed by names instead of generated types. Nested messages are spelled with
// dots and without the package, as in CoreMsg.Task.ScanFile. The field must be singular, because
// HasField and the index -1 used by the test don't apply to repeated fields.
struct DefaultRow
{
    const char *message;
    const char *field;
    const char *value; // in text form
};

// What an absent field reads as, declared defaults and zero values alike.
const DefaultRow defaultRows[] = {
    { "AgentMsg.TaskResult.ExternalResult", "duration", "1" },
    { "AgentMsg.TaskResult.ExternalResult", "output", "\"\"" },
    { "AgentMsg.TaskResult.EngineTask", "result", "SUCCESS" },
    { "AgentMsg.TaskResult.FileTypeResult", "encrypted", "false" },
    { "AgentMsg.TaskResult.VulnerabilityResult", "duration", "0" },
    { "AgentMsg.TaskResult", "compress_duration", "0" },
    { "AgentMsg.Issue", "severity", "WARNING" },
    { "CoreMsg.Task.ScanFile", "timeout", "1" },
    { "CoreMsg.Task.FileType", "timeout", "1" },
    { "CoreMsg.Task.Extract", "timeout", "1" },
    { "CoreMsg.Task.External", "timeout", "1" },
    { "CoreMsg.Task.DLP", "timeout", "1" },
    { "CoreMsg.Task.Yara", "timeout", "1" },
    { "CoreMsg.Task.EncryptFile", "timeout", "1" },
    { "CoreMsg.Task.SanitizeFile.SanitizeParameters", "timeout", "1" },
    { "CoreMsg.Task.SanitizeFile.SanitizeParameters", "workflow_id", "-1" },
    { "CoreMsg.Task.SanitizeArchive.CreateArchive", "timeout", "5" },
    { "CoreMsg.Task.SanitizeArchive.CreateArchive", "format", "\"zip\"" },
    { "CoreMsg.Task.SanitizeArchive.CreateArchive", "is_encryption", "false" },
    { "CoreMsg.Task.SandboxFile", "timeout", "0" },
    { "CoreMsg.Task.SandboxFile", "taskType", "SUBMIT" },
    { "CoreMsg.Task.CloudFile", "timeout", "0" },
    { "CoreMsg.Task.OpenResourceFile", "size", "0" },
    { "CoreMsg.Task.Vulnerability", "severity_threshold", "\"LOW\"" },
    { "CoreMsg.Task.EngineTask", "type", "INSTALL" },
    { "CoreMsg.Task", "front_of_queue", "false" },
    { "CoreMsg", "data_id", "\"\"" },
    { "FrontendMsg.Head", "method", "HTTP_GET" },
    { "FrontendMsg.DataChunk", "aborted", "false" },
    { "FrontendMsg.DataChunk", "send_ack", "true" },
    { "BackendMsg.BodyRequest", "size", "1" },
    { "BackendMsg.RestResponse", "last", "true" },
    { "EngineMsg.Hello", "api_version", "-1" },
    { "EngineMsg.RPCMsg", "type", "QUERY" },
    { "EngineMsg.AVMsg.ScanFileResult.Verdict", "result", "CLEAN" },
    { "EngineMsg.DLPMsg", "result", "FAILED" },
    { "EngineMsg.DLPMsg", "timeout", "5" },
    { "EngineMsg.YaraMsg", "result", "FAILED" },
    { "EngineMsg.YaraMsg", "timeout", "0" },
    { "EngineMsg.SandboxMsg", "taskType", "SUBMIT" },
    { "EngineMsg.SandboxMsg", "timeout", "5" },
    { "EngineMsg.CloudMsg", "taskType", "SUBMIT" },
    { "EngineMsg.CloudMsg", "timeout", "5" },
    { "EngineMsg.ArchiveMsg.ExtractTask", "timeout", "10" },
    { "EngineMsg.ArchiveMsg.CompressTask", "timeout", "5" },
    { "EngineMsg.ArchiveMsg.ExtractResult", "result_code", "1" },
    { "EngineMsg.SanitizeMsg.SanitizeResult", "duration", "0" },
    { "EngineMsg.HandleScanPref.HandleScanPrefResult", "error_msg", "\"\"" },
};

TEST(ProtocolDefaults, AbsentFieldsReadTheirDefaults)
{
    for (const DefaultRow &row : defaultRows) {
        const std::string fullName = std::string("vek.protocol.") + row.message;
        SCOPED_TRACE(fullName + "." + row.field);
        // The lookup returns null for a name that no compiled-in message has, such as a misspelt
        // row. The ASSERT then ends the whole test at that row, whereas a failed EXPECT further
        // down lets the remaining rows run.
        const Descriptor *type = DescriptorPool::generated_pool()->FindMessageTypeByName(fullName);
        ASSERT_NE(type, nullptr);
        const FieldDescriptor *field = type->FindFieldByName(row.field);
        ASSERT_NE(field, nullptr);

        // A message read from empty input, as a peer's message without the field arrives.
        std::unique_ptr<Message> message(MessageFactory::generated_factory()->GetPrototype(type)->New());
        // The partial parse is needed because some of these types have required fields. An empty
        // CoreMsg.Task.FileType lacks its file and timeout, so ParseFromString would return false
        // for it.
        ASSERT_TRUE(message->ParsePartialFromString(std::string()));
        EXPECT_FALSE(message->GetReflection()->HasField(*message, field));
        std::string text;
        // Text form prints an enum by name, such as SUCCESS, and a string with its quotes, so an
        // empty string is expected as two quote characters. Index -1 stands for a field that is
        // not repeated.
        google::protobuf::TextFormat::PrintFieldValueToString(*message, field, -1, &text);
        EXPECT_EQ(text, row.value);
    }
}

TEST(ProtocolDefaults, ClearingRestoresTheDeclaredDefault)
{
    AgentMsg_TaskResult_ExternalResult result;
    EXPECT_EQ(result.duration(), 1);
    result.set_duration(7);
    // Clear must bring back the declared 1, not a plain zero, and must also drop the presence bit
    // that set_duration raised.
    result.Clear();
    EXPECT_FALSE(result.has_duration());
    EXPECT_EQ(result.duration(), 1);
}

// Required fields with declared defaults read the default but still count as missing.
TEST(ProtocolDefaults, RequiredFieldWithDefaultStillMustBeSent)
{
    CoreMsg_Task_FileType fileType;
    fileType.set_file("f");
    EXPECT_EQ(fileType.timeout(), 1.0f);
    EXPECT_FALSE(fileType.IsInitialized());
    // Writes the very value that was already being read. Only presence changes, and that alone
    // turns IsInitialized from false to true.
    fileType.set_timeout(1.0f);
    EXPECT_TRUE(fileType.IsInitialized());

    EngineMsg_RPCMsg rpc;
    EXPECT_EQ(rpc.type(), EngineMsg_RPCMsg::QUERY);
    EXPECT_FALSE(rpc.IsInitialized());
}

TEST(ProtocolDefaults, AbsentSubMessageReadsTheSharedDefaultInstance)
{
    AgentMsg envelope;
    // Comparing addresses, not contents, proves that reading an absent sub-message hands out the
    // shared default and creates nothing inside the envelope. The chained reads below go through
    // such defaults too, so they still end at the declared duration of 1.
    EXPECT_EQ(&envelope.result(), &AgentMsg_TaskResult::default_instance());
    EXPECT_EQ(envelope.result().task_id(), "");
    EXPECT_EQ(envelope.result().external().duration(), 1);
}

} // namespace
} // namespace vek::protocol
