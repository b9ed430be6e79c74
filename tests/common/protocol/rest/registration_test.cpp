// This program must not include a generated header or name a message class: the schemas have to be
// registered by linking the protocol library alone.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using google::protobuf::FileDescriptorProto;
using google::protobuf::MessageFactory;

namespace {

// Expected shape of one registered schema file. Any edit to a schema that changes these figures
// has to be matched here.
struct SchemaFile
{
    // The bare file name, without a directory, because that is the key the file is looked up by in
    // the descriptor pool.
    const char *name;
    int messages; // all message types, nested ones included
    int enums;
    // Size of the file's descriptor when serialized as a FileDescriptorProto. It moves with nearly
    // any schema edit, such as a new field or a longer name, but an edit that keeps the length the
    // same does not show here.
    std::size_t descriptorBytes;
    // Direct imports only, in the order the schema declares them, since the comparison is between
    // ordered vectors.
    std::vector<std::string> imports;
};

// The message counts add up to 99, the number of rows in messageTypes, and the enum counts to 14,
// the number of rows in enumTypes. A type added to a schema therefore needs a new count here and a
// new row there.
const SchemaFile schemaFiles[] = {
    { "AgentMsg.proto", 27, 3, 4833, { "EngineMsg.proto", "FrontendMsg.proto" } },
    { "CoreMsg.proto", 31, 3, 4860, { "FrontendMsg.proto" } },
    { "BackendMsg.proto", 4, 0, 395, {} },
    { "FrontendMsg.proto", 4, 1, 572, {} },
    { "EngineMsg.proto", 33, 7, 7217, { "CoreMsg.proto" } },
};

// Adds the message itself, its own enums and then everything nested in it to the caller's
// counters, which must start at zero. For BackendMsg that is BackendMsg, BodyRequest, RestResponse
// and, one level deeper, ResponseHeader: 4 messages and 0 enums.
void countTypes(const Descriptor *message, int &messages, int &enums)
{
    ++messages;
    enums += message->enum_type_count();
    for (int i = 0; i < message->nested_type_count(); ++i)
        countTypes(message->nested_type(i), messages, enums);
}

// Compares each linked schema with its row in schemaFiles, from the file's package and syntax down
// to the number of nested types.
TEST(ProtocolRegistration, EveryFileIsRegisteredWithItsExactDescriptor)
{
    for (const SchemaFile &file : schemaFiles) {
        SCOPED_TRACE(file.name);
        // The generated pool knows only the schemas linked into this program, so a null result
        // means that the file was never registered. The assertion then ends the whole test,
        // because everything below dereferences the descriptor.
        const FileDescriptor *descriptor = DescriptorPool::generated_pool()->FindFileByName(file.name);
        ASSERT_NE(descriptor, nullptr);
        EXPECT_EQ(descriptor->package(), "vek.protocol");
        EXPECT_EQ(descriptor->syntax(), FileDescriptor::SYNTAX_PROTO2);

        // The descriptor is turned back into its protobuf message form because only a message has
        // a serialized size to compare.
        FileDescriptorProto proto;
        descriptor->CopyTo(&proto);
        EXPECT_EQ(proto.ByteSizeLong(), file.descriptorBytes);

        std::vector<std::string> imports;
        for (int i = 0; i < descriptor->dependency_count(); ++i)
            imports.push_back(descriptor->dependency(i)->name());
        EXPECT_EQ(imports, file.imports);

        // This is fatal because message_type(0) is read below. One top-level message and no
        // top-level enum also mean that a walk from that message reaches every type in the file,
        // so the totals are complete.
        ASSERT_EQ(descriptor->message_type_count(), 1);
        EXPECT_EQ(descriptor->enum_type_count(), 0);
        int messages = 0;
        int enums = 0;
        countTypes(descriptor->message_type(0), messages, enums);
        EXPECT_EQ(messages, file.messages);
        EXPECT_EQ(enums, file.enums);
    }
}

// A type's full name with the schema file that must define it.
struct TypeName
{
    const char *file;
    const char *fullName;
};

// Every message type of the five schemas, with each outer type listed ahead of the types nested in
// it. The lookups are independent of each other, so the order serves the reader only.
const TypeName messageTypes[] = {
    { "AgentMsg.proto", "vek.protocol.AgentMsg" },
    { "AgentMsg.proto", "vek.protocol.AgentMsg.Engine" },
    { "AgentMsg.proto", "vek.protocol.AgentMsg.EngineIssue" },
    { "AgentMsg.proto", "vek.protocol.AgentMsg.Issue" },
    { "AgentMsg.proto", "vek.protocol.AgentMsg.Status" },
    { "AgentMsg.proto", "vek.protocol.AgentMsg.Hello" },
    { "AgentMsg.proto", "vek.protocol.AgentMsg.Hello.Control" },
    { "AgentMsg.proto", "vek.protocol.AgentMsg.Hello.Data" },
    { "AgentMsg.proto", "vek.protocol.AgentMsg.TaskResult" },
    { "AgentMsg.proto", "vek.protocol.AgentMsg.TaskResult.Hash" },
    { "AgentMsg.proto", "vek.protocol.AgentMsg.TaskResult.DeleteResource" },
    { "AgentMsg.proto", "vek.protocol.AgentMsg.TaskResult.EngineTask" },
    { "AgentMsg.proto", "vek.protocol.AgentMsg.TaskResult.FileTypeResult" },
    { "AgentMsg.proto", "vek.protocol.AgentMsg.TaskResult.ExtractResult" },
    { "AgentMsg.proto", "vek.protocol.AgentMsg.TaskResult.ExtractResult.ExtractedFile" },
    { "AgentMsg.proto", "vek.protocol.AgentMsg.TaskResult.ExtractResult.ExtractFails" },
    { "AgentMsg.proto", "vek.protocol.AgentMsg.TaskResult.OpenResourceFileResult" },
    { "AgentMsg.proto", "vek.protocol.AgentMsg.TaskResult.SendFileResult" },
    { "AgentMsg.proto", "vek.protocol.AgentMsg.TaskResult.VulnerabilityResult" },
    { "AgentMsg.proto", "vek.protocol.AgentMsg.TaskResult.ExternalResult" },
    { "AgentMsg.proto", "vek.protocol.AgentMsg.TaskResult.QELVLookupResult" },
    { "AgentMsg.proto", "vek.protocol.AgentMsg.TaskResult.SkipResult" },
    { "AgentMsg.proto", "vek.protocol.AgentMsg.TaskResult.TaskInfo" },
    { "AgentMsg.proto", "vek.protocol.AgentMsg.TaskResult.TombstoneResult" },
    { "AgentMsg.proto", "vek.protocol.AgentMsg.Event" },
    { "AgentMsg.proto", "vek.protocol.AgentMsg.Event.EngineCrashed" },
    { "AgentMsg.proto", "vek.protocol.AgentMsg.Event.EngineTimedout" },

    { "CoreMsg.proto", "vek.protocol.CoreMsg" },
    { "CoreMsg.proto", "vek.protocol.CoreMsg.Alive" },
    { "CoreMsg.proto", "vek.protocol.CoreMsg.Update" },
    { "CoreMsg.proto", "vek.protocol.CoreMsg.Task" },
    { "CoreMsg.proto", "vek.protocol.CoreMsg.Task.OpenDataChannel" },
    { "CoreMsg.proto", "vek.protocol.CoreMsg.Task.OpenResourceFile" },
    { "CoreMsg.proto", "vek.protocol.CoreMsg.Task.ShareLocalResourceFile" },
    { "CoreMsg.proto", "vek.protocol.CoreMsg.Task.ScanFile" },
    { "CoreMsg.proto", "vek.protocol.CoreMsg.Task.ScanFile.ScanId" },
    { "CoreMsg.proto", "vek.protocol.CoreMsg.Task.SandboxFile" },
    { "CoreMsg.proto", "vek.protocol.CoreMsg.Task.CloudFile" },
    { "CoreMsg.proto", "vek.protocol.CoreMsg.Task.SanitizeFile" },
    { "CoreMsg.proto", "vek.protocol.CoreMsg.Task.SanitizeFile.SanitizeParameters" },
    { "CoreMsg.proto", "vek.protocol.CoreMsg.Task.SanitizeArchive" },
    { "CoreMsg.proto", "vek.protocol.CoreMsg.Task.SanitizeArchive.AddToArchive" },
    { "CoreMsg.proto", "vek.protocol.CoreMsg.Task.SanitizeArchive.CreateArchive" },
    { "CoreMsg.proto", "vek.protocol.CoreMsg.Task.SanitizeArchive.FreeResource" },
    { "CoreMsg.proto", "vek.protocol.CoreMsg.Task.TombstoneFile" },
    { "CoreMsg.proto", "vek.protocol.CoreMsg.Task.DeleteResource" },
    { "CoreMsg.proto", "vek.protocol.CoreMsg.Task.EngineTask" },
    { "CoreMsg.proto", "vek.protocol.CoreMsg.Task.FileType" },
    { "CoreMsg.proto", "vek.protocol.CoreMsg.Task.Extract" },
    { "CoreMsg.proto", "vek.protocol.CoreMsg.Task.QELVLookup" },
    { "CoreMsg.proto", "vek.protocol.CoreMsg.Task.SendFile" },
    { "CoreMsg.proto", "vek.protocol.CoreMsg.Task.Vulnerability" },
    { "CoreMsg.proto", "vek.protocol.CoreMsg.Task.External" },
    { "CoreMsg.proto", "vek.protocol.CoreMsg.Task.Skip" },
    { "CoreMsg.proto", "vek.protocol.CoreMsg.Task.DLP" },
    { "CoreMsg.proto", "vek.protocol.CoreMsg.Task.Yara" },
    { "CoreMsg.proto", "vek.protocol.CoreMsg.Task.HandleScanPref" },
    { "CoreMsg.proto", "vek.protocol.CoreMsg.Task.EncryptFile" },

    { "BackendMsg.proto", "vek.protocol.BackendMsg" },
    { "BackendMsg.proto", "vek.protocol.BackendMsg.BodyRequest" },
    { "BackendMsg.proto", "vek.protocol.BackendMsg.RestResponse" },
    { "BackendMsg.proto", "vek.protocol.BackendMsg.RestResponse.ResponseHeader" },

    { "FrontendMsg.proto", "vek.protocol.FrontendMsg" },
    { "FrontendMsg.proto", "vek.protocol.FrontendMsg.Head" },
    { "FrontendMsg.proto", "vek.protocol.FrontendMsg.Head.Pair" },
    { "FrontendMsg.proto", "vek.protocol.FrontendMsg.DataChunk" },

    { "EngineMsg.proto", "vek.protocol.EngineMsg" },
    { "EngineMsg.proto", "vek.protocol.EngineMsg.AVMsg" },
    { "EngineMsg.proto", "vek.protocol.EngineMsg.AVMsg.EngineProperties" },
    { "EngineMsg.proto", "vek.protocol.EngineMsg.AVMsg.ScanFile" },
    { "EngineMsg.proto", "vek.protocol.EngineMsg.AVMsg.ScanFileResult" },
    { "EngineMsg.proto", "vek.protocol.EngineMsg.AVMsg.ScanFileResult.Verdict" },
    { "EngineMsg.proto", "vek.protocol.EngineMsg.ArchiveMsg" },
    { "EngineMsg.proto", "vek.protocol.EngineMsg.ArchiveMsg.ExtractTask" },
    { "EngineMsg.proto", "vek.protocol.EngineMsg.ArchiveMsg.ExtractResult" },
    { "EngineMsg.proto", "vek.protocol.EngineMsg.ArchiveMsg.CompressTask" },
    { "EngineMsg.proto", "vek.protocol.EngineMsg.ArchiveMsg.CompressTask.File" },
    { "EngineMsg.proto", "vek.protocol.EngineMsg.ArchiveMsg.CompressResult" },
    { "EngineMsg.proto", "vek.protocol.EngineMsg.SanitizeMsg" },
    { "EngineMsg.proto", "vek.protocol.EngineMsg.SanitizeMsg.SanitizeTask" },
    { "EngineMsg.proto", "vek.protocol.EngineMsg.SanitizeMsg.SanitizeResult" },
    { "EngineMsg.proto", "vek.protocol.EngineMsg.QELVMsg" },
    { "EngineMsg.proto", "vek.protocol.EngineMsg.FileTypeMsg" },
    { "EngineMsg.proto", "vek.protocol.EngineMsg.Hello" },
    { "EngineMsg.proto", "vek.protocol.EngineMsg.Log" },
    { "EngineMsg.proto", "vek.protocol.EngineMsg.ReloadConfiguration" },
    { "EngineMsg.proto", "vek.protocol.EngineMsg.Ping" },
    { "EngineMsg.proto", "vek.protocol.EngineMsg.Init" },
    { "EngineMsg.proto", "vek.protocol.EngineMsg.DLPMsg" },
    { "EngineMsg.proto", "vek.protocol.EngineMsg.SandboxMsg" },
    { "EngineMsg.proto", "vek.protocol.EngineMsg.YaraMsg" },
    { "EngineMsg.proto", "vek.protocol.EngineMsg.RPCMsg" },
    { "EngineMsg.proto", "vek.protocol.EngineMsg.CloudMsg" },
    { "EngineMsg.proto", "vek.protocol.EngineMsg.ErrorMsg" },
    { "EngineMsg.proto", "vek.protocol.EngineMsg.QueryEngineProperties" },
    { "EngineMsg.proto", "vek.protocol.EngineMsg.HandleScanPref" },
    { "EngineMsg.proto", "vek.protocol.EngineMsg.HandleScanPref.HandleScanPrefTask" },
    { "EngineMsg.proto", "vek.protocol.EngineMsg.HandleScanPref.HandleScanPrefResult" },
    { "EngineMsg.proto", "vek.protocol.EngineMsg.KillEngineMsg" },
};

// Every enum of the schemas, 3 + 3 + 1 + 7 in the order listed; BackendMsg.proto has none. An enum
// is named through its enclosing messages, which keeps apart the several enums that are simply
// called Result.
const TypeName enumTypes[] = {
    { "AgentMsg.proto", "vek.protocol.AgentMsg.Issue.IssueSeverity" },
    { "AgentMsg.proto", "vek.protocol.AgentMsg.TaskResult.EngineTask.EngineTaskResult" },
    { "AgentMsg.proto", "vek.protocol.AgentMsg.TaskResult.ExtractResult.ExtractProgress" },
    { "CoreMsg.proto", "vek.protocol.CoreMsg.Task.SandboxFile.SandboxTaskType" },
    { "CoreMsg.proto", "vek.protocol.CoreMsg.Task.CloudFile.CloudTaskType" },
    { "CoreMsg.proto", "vek.protocol.CoreMsg.Task.EngineTask.EngineTaskType" },
    { "FrontendMsg.proto", "vek.protocol.FrontendMsg.Head.Method" },
    { "EngineMsg.proto", "vek.protocol.EngineMsg.AVMsg.ScanFileResult.Verdict.Result" },
    { "EngineMsg.proto", "vek.protocol.EngineMsg.ArchiveMsg.ExtractTaskType" },
    { "EngineMsg.proto", "vek.protocol.EngineMsg.SanitizeMsg.SanitizeResult.Result" },
    { "EngineMsg.proto", "vek.protocol.EngineMsg.DLPMsg.Result" },
    { "EngineMsg.proto", "vek.protocol.EngineMsg.YaraMsg.Result" },
    { "EngineMsg.proto", "vek.protocol.EngineMsg.RPCMsg.MsgType" },
    { "EngineMsg.proto", "vek.protocol.EngineMsg.HandleScanPref.HandleScanPrefResult.ReturnCode" },
};

// Looks up each name in messageTypes and checks that a usable message can be made from the
// descriptor alone, which is how a program without the generated headers has to work.
TEST(ProtocolRegistration, EveryMessageTypeIsFoundByFullNameAndHasAPrototype)
{
    // The terms are the message counts of schemaFiles in the same order, 99 in all. Without this
    // check a row dropped from the table would simply go untested.
    EXPECT_EQ(std::size(messageTypes), 27u + 31u + 4u + 4u + 33u);
    for (const TypeName &type : messageTypes) {
        SCOPED_TRACE(type.fullName);
        // Full names use dots at every level, unlike the generated C++ classes, where nesting is
        // written with underscores as in CoreMsg_Task.
        const Descriptor *descriptor = DescriptorPool::generated_pool()->FindMessageTypeByName(type.fullName);
        ASSERT_NE(descriptor, nullptr);
        // Shows that the type comes from the expected schema and not merely from some file of the
        // same package.
        EXPECT_EQ(descriptor->file()->name(), type.file);
        // The default instance exists and reads as an empty message.
        const google::protobuf::Message *prototype = MessageFactory::generated_factory()->GetPrototype(descriptor);
        // The generated factory serves only types whose generated code is linked in, so this
        // checks more than the presence of a descriptor.
        ASSERT_NE(prototype, nullptr);
        // Comparing pointers is enough, because a pool holds a single descriptor object for each
        // type.
        EXPECT_EQ(prototype->GetDescriptor(), descriptor);
        // Nothing is set in a prototype, and neither unset required fields nor declared defaults
        // add to the size, so zero holds even for types with required fields.
        EXPECT_EQ(prototype->ByteSizeLong(), 0u);
    }
}

// Enums have no prototype to create, so being found and belonging to the right file is all there
// is to check.
TEST(ProtocolRegistration, EveryEnumIsFoundByFullName)
{
    for (const TypeName &type : enumTypes) {
        SCOPED_TRACE(type.fullName);
        const google::protobuf::EnumDescriptor *descriptor
            = DescriptorPool::generated_pool()->FindEnumTypeByName(type.fullName);
        ASSERT_NE(descriptor, nullptr);
        EXPECT_EQ(descriptor->file()->name(), type.file);
    }
}

// Walks all message types of AgentMsg.proto and collects the full names of the fields marked
// deprecated.
TEST(ProtocolRegistration, OnlyTheStatusFileListIsDeprecated)
{
    const FileDescriptor *file = DescriptorPool::generated_pool()->FindFileByName("AgentMsg.proto");
    ASSERT_NE(file, nullptr);
    FileDescriptorProto proto;
    file->CopyTo(&proto);
    // Options set at file level would show up here; the deprecated mark looked for below belongs
    // to a single field.
    EXPECT_FALSE(proto.has_options());

    std::vector<std::string> deprecated;
    // A stack of messages still to visit takes the place of recursion. It starts with the first
    // top-level message, which the descriptor test above requires to be the only one. The last
    // message pushed is visited first, so the names are not collected in schema order; with a
    // single expected name that makes no difference.
    std::vector<const Descriptor *> pending { file->message_type(0) };
    while (!pending.empty()) {
        const Descriptor *message = pending.back();
        pending.pop_back();
        for (int i = 0; i < message->field_count(); ++i) {
            // Reads the option of the field itself. Marks on messages, enums or enum values are
            // not looked at.
            if (message->field(i)->options().deprecated())
                deprecated.push_back(message->field(i)->full_name());
        }
        // Nested types are queued whether or not a field uses them, so a type that is only
        // declared is covered too.
        for (int i = 0; i < message->nested_type_count(); ++i)
            pending.push_back(message->nested_type(i));
    }
    // Comparing the whole list fails both when a further field becomes deprecated and when this
    // one loses its mark.
    EXPECT_EQ(deprecated, std::vector<std::string> { "vek.protocol.AgentMsg.Status.file" });
}

// Without an installed sink protobuf's own complaints must not reach standard error.
TEST(ProtocolRegistration, ProtobufDiagnosticsStayOffStandardErrorByDefault)
{
    // The type is found by name and built through the factory, because this program may not name
    // the message class.
    const Descriptor *task = DescriptorPool::generated_pool()->FindMessageTypeByName("vek.protocol.CoreMsg.Task");
    ASSERT_NE(task, nullptr);
    // The prototype belongs to the factory and is shared, so the test parses into a new instance,
    // which the caller of New() owns.
    std::unique_ptr<google::protobuf::Message> message(MessageFactory::generated_factory()->GetPrototype(task)->New());

    // The capture encloses only the parse. Reading the captured text also ends the capture, so it
    // is done before the expectations.
    testing::internal::CaptureStderr();
    const bool parsed = message->ParseFromString(std::string()); // task_id missing: protobuf logs an error
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(parsed);
    EXPECT_EQ(printed, "");
}

} // namespace
