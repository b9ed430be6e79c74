/*
 * Checks where protobuf's diagnostics go for each kind of sink. The fixture installs a
 * process-wide sink that appends to its own records, and the tests provoke a diagnostic by parsing
 * an empty CoreMsg_Task, then look at both the records and standard error.
 */
#include "common/protocol/rest/CoreMsg.pb.h"
#include "common/protocol/rest/parsechecked.h"
#include "common/protocol/rest/protobufloghandler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vek::protocol {
namespace {

struct Record
{
    int level;
    std::string file;
    int line;
    std::string message;
};

class ProtobufLogHandlerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The sink captures this, so it may not outlive the fixture; TearDown replaces it with an
        // empty one.
        ProtobufLogHandler::install([this](int level, const std::string &file, int line, const std::string &text) {
            records.push_back({ level, file, line, text });
        });
    }
    void TearDown() override { ProtobufLogHandler::install({}); }

    std::vector<Record> records;
};

TEST_F(ProtobufLogHandlerTest, ProtobufErrorsReachTheSinkInsteadOfStandardError)
{
    CoreMsg_Task task;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(task.ParseFromString(std::string())); // protobuf logs the missing task_id
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 4);
    EXPECT_NE(records[0].message.find("vek.protocol.CoreMsg.Task"), std::string::npos) << records[0].message;
    EXPECT_NE(records[0].message.find("task_id"), std::string::npos) << records[0].message;
    EXPECT_FALSE(records[0].file.empty());
    EXPECT_GT(records[0].line, 0);
}

TEST_F(ProtobufLogHandlerTest, CheckedParseLeavesReportingToTheCaller)
{
    CoreMsg_Task task;
    // The same empty input as above, but a failed parseChecked shows up only in its return value.
    EXPECT_FALSE(parseChecked(task, "", 0));
    EXPECT_TRUE(records.empty());
}

TEST_F(ProtobufLogHandlerTest, EmptySinkDropsDiagnostics)
{
    // Replaces the sink from SetUp, so records staying empty shows that the old one is no longer
    // called.
    ProtobufLogHandler::install({});
    CoreMsg_Task task;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(task.ParseFromString(std::string()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(records.empty());
}

} // namespace
} // namespace vek::protocol
