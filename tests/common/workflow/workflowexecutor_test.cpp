#include "common/workflow/baseworkflow.h"
#include "common/workflow/workflowcontext.h"
#include "common/workflow/workflowexecutor.h"
#include "common/workflow/workflowfactory.h"
#include "common/workflow/workflowmanager.h"

#include "fakes/memoryworkflowloader.h"
#include "support/waituntil.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using vek::test::MemoryWorkflowLoader;
using vek::workflow::BaseWorkflow;
using vek::workflow::WorkflowContext;
using vek::workflow::WorkflowExecutor;

std::atomic<int> liveWorkflows { 0 };

// Counts itself, so a test sees whether the executor deleted it.
class TrackedWorkflow : public BaseWorkflow
{
public:
    TrackedWorkflow(const QString &path, WorkflowContext *context)
        : BaseWorkflow(path, context)
    {
        ++liveWorkflows;
    }
    ~TrackedWorkflow() override { --liveWorkflows; }
};

// Picks its workflow in prepare() and then gives up, as a stop that comes after the choice does.
class ChoosingExecutor : public WorkflowExecutor
{
public:
    explicit ChoosingExecutor(WorkflowContext *context)
        : WorkflowExecutor(context, nullptr, false)
    {
    }

protected:
    bool prepare() override
    {
        m_workflow = new TrackedWorkflow(QStringLiteral("run.workflow"), m_context);
        return false;
    }
};

class WorkflowExecutorTest : public ::testing::Test
{
protected:
    WorkflowExecutorTest()
        : loader(QSharedPointer<MemoryWorkflowLoader>::create())
        , factory(nullptr, &blocks, loader, {}, {}, {})
        , manager(&factory, {})
    {
        // No block type is registered, so the run throws at its first block.
        loader->add(QStringLiteral("run.workflow"),
            R"({"triggers": {}, "blocks": {"start": {"type": "Missing", "transition": {}}}})");
    }

    void runToEnd(WorkflowExecutor *executor)
    {
        manager.startExecutor(executor);
        ASSERT_TRUE(vek::test::waitUntil([this] { return manager.runningCount() == 0; }, 10000));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QSharedPointer<MemoryWorkflowLoader> loader;
    vek::workflow::BlockRegistry blocks;
    vek::workflow::WorkflowFactory factory;
    vek::workflow::WorkflowManager manager;
};

TEST_F(WorkflowExecutorTest, WorkflowLeftByAnExceptionIsDeleted)
{
    auto *context = new WorkflowContext(factory.context());
    bool threw = false;
    auto *executor = new WorkflowExecutor(context, new TrackedWorkflow(QStringLiteral("run.workflow"), context), false);
    QObject::connect(executor, &QThread::finished, executor, [&] { threw = executor->exception() != nullptr; });
    runToEnd(executor);
    EXPECT_TRUE(threw);
    EXPECT_EQ(liveWorkflows.load(), 0);
}

TEST_F(WorkflowExecutorTest, WorkflowChosenButNotRunIsDeleted)
{
    runToEnd(new ChoosingExecutor(new WorkflowContext(factory.context())));
    EXPECT_EQ(liveWorkflows.load(), 0);
}

} // namespace
