/*
 * Tests what a copy of a WorkflowContext shares with its source: it is one level deeper, has its
 * own variables, and closes its channel or not depending on its level. The channel test uses a
 * real socket pair and asks the system whether the descriptor is still open.
 */
#include "common/communication/channeltimeouts.h"
#include "common/communication/restchannel.h"
#include "common/protocol/rest/FrontendMsg.pb.h"
#include "common/workflow/workflowcontext.h"

#include "common/communication/channeltestutil.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <memory>

namespace {

using vek::communication::RestChannel;
using vek::workflow::WorkflowContext;

google::protobuf::Message *newFrontendMsg()
{
    return new vek::protocol::FrontendMsg;
}

// Tells only whether the number is in use, so nothing may open a descriptor between the close and
// this check.
bool isOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

class WorkflowContextTest : public ::testing::Test
{
protected:
    // A close drains for one poll period when the peer sends nothing.
    void SetUp() override { vek::communication::setChannelPollPeriod(50); }
    void TearDown() override { vek::communication::setChannelPollPeriod(1000); }
};

TEST_F(WorkflowContextTest, CopiesGoOneLevelDeeper)
{
    const WorkflowContext base;
    const WorkflowContext executor(base);
    const WorkflowContext nested(executor);
    EXPECT_EQ(base.level(), 1);
    EXPECT_EQ(executor.level(), 2);
    EXPECT_EQ(nested.level(), 3);
}

TEST_F(WorkflowContextTest, CopiesChangeVariablesIndependently)
{
    WorkflowContext base;
    base.setVariable(QStringLiteral("a"), 1);
    WorkflowContext copy(base);
    copy.setVariable(QStringLiteral("b"), 2);
    // Replaces the copied "a" and adds "c"; "b" stays.
    copy.addVariables({ { QStringLiteral("a"), 3 }, { QStringLiteral("c"), 4 } });

    EXPECT_EQ(base.variables(), QVariantMap({ { "a", 1 } }));
    EXPECT_EQ(copy.variables(), QVariantMap({ { "a", 3 }, { "b", 2 }, { "c", 4 } }));
}

TEST_F(WorkflowContextTest, ExecutorCopyClosesItsChannelButADeeperCopyDoesNot)
{
    vek::test::SocketPair sockets;
    const int fd = sockets.local();
    sockets.local() = -1; // the channel's from here on
    const WorkflowContext base;
    auto executor = std::make_unique<WorkflowContext>(base);
    executor->setChannel(new RestChannel(fd, newFrontendMsg));

    // This copy is at level 3, below the executor's level 2, so its end must leave the channel
    // open.
    std::make_unique<WorkflowContext>(*executor).reset();
    EXPECT_TRUE(isOpen(fd));

    executor.reset();
    EXPECT_FALSE(isOpen(fd));
    // The peer reads the end of the stream.
    char byte = 0;
    EXPECT_EQ(::recv(sockets.peer(), &byte, 1, 0), 0);
}

} // namespace
