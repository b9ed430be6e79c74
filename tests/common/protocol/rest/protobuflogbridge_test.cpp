/*
 * Parses an empty CoreMsg_Task, which lacks its required task_id, and checks that protobuf's
 * complaint becomes a logger record, not standard error output. The recorder is installed before
 * the parse so that it sees the record, and the test waits for an arrival before searching for it.
 */
#include "common/protocol/rest/CoreMsg.pb.h"

#include "common/log/logger.h"
#include "fakes/recordingoutput.h"

#include <gtest/gtest.h>

using namespace vek::protocol;

// Without any set-up of its own, a program's protobuf diagnostics arrive at the logger.
TEST(ProtobufLogBridge, DiagnosticsReachTheProcessLogger)
{
    vek::test::RecordingOutput *recorder = vek::test::RecordingOutput::install();
    CoreMsg_Task task;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(task.ParseFromString(std::string()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    ASSERT_TRUE(recorder->waitForCount(1));
    const Log::log_info_ptr record = recorder->find(7100);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->level, 4);
    EXPECT_EQ(record->category, QStringLiteral("common.protocol"));
    EXPECT_TRUE(record->message.contains(QStringLiteral("vek.protocol.CoreMsg.Task")));
    EXPECT_FALSE(vek::test::RecordingOutput::field(*record, "file").isEmpty());
    Log::Logger::instance()->removeAllOutputs();
}
