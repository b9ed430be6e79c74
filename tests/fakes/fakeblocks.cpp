/*
 * Small workflow blocks with predictable outcomes, for building test workflows. Each block
 * declares its options in its constructor; execute() then reads their resolved values and sets a
 * variable, fails, throws, sends a response or waits. registerFakeBlocks puts one factory per
 * block name into the registry, and a factory makes a new block for the context it is given.
 * Blocks keep nothing from run to run except the meeting point, which all Meet blocks of one
 * registration share.
 */
#include "fakeblocks.h"

#include "common/base/exception.h"
#include "common/workflow/baseworkflow.h"
#include "common/workflow/baseworkflowblock.h"
#include "common/workflow/workflowcontext.h"

#include <QDeadlineTimer>
#include <QMutex>
#include <QWaitCondition>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace vek::test {

namespace {

using workflow::BaseWorkflowBlock;
using workflow::BlockOption;
using workflow::WorkflowContext;

// Option definitions written as one line each.
class FakeBlock : public BaseWorkflowBlock
{
public:
    using BaseWorkflowBlock::BaseWorkflowBlock;

protected:
    // The name is both the key of the definition and its first field, so the two cannot differ.
    // Without further arguments an option is required and takes a literal only.
    void define(
        const QString &name, BlockOption::Types types, qint32 valueFlags = BlockOption::Literal, bool optional = false)
    {
        m_optionDefinitions.insert(name, BlockOption { name, optional ? 1 : 0, valueFlags, types });
    }
};

class SetVariableBlock : public FakeBlock
{
public:
    explicit SetVariableBlock(WorkflowContext *context)
        : FakeBlock(context)
    {
        define(QStringLiteral("name"), BlockOption::String);
        define(QStringLiteral("value"), BlockOption::Any, BlockOption::Literal | BlockOption::Reference);
        define(QStringLiteral("result"), BlockOption::Bool, BlockOption::Literal, true);
    }

protected:
    bool execute() override
    {
        context()->setVariable(
            blockOptionValue(QStringLiteral("name")).toString(), blockOptionValue(QStringLiteral("value")));
        // An option that was not given reads as an invalid QVariant and counts as success. Only a
        // given value that converts to false fails the block, and by then the variable is already
        // set.
        const QVariant result = blockOptionValue(QStringLiteral("result"));
        return !result.isValid() || result.toBool();
    }
};

class FailBlock : public FakeBlock
{
public:
    explicit FailBlock(WorkflowContext *context)
        : FakeBlock(context)
    {
        define(QStringLiteral("message"), BlockOption::String, BlockOption::Literal, true);
    }

protected:
    bool execute() override
    {
        const QVariant message = blockOptionValue(QStringLiteral("message"));
        // Validity, not emptiness, decides: a message given as an empty text still throws, while
        // leaving the option out gives a plain failure.
        if (message.isValid())
            throw Exception(message.toString());
        return false;
    }
};

class ThrowRestBlock : public FakeBlock
{
public:
    explicit ThrowRestBlock(WorkflowContext *context)
        : FakeBlock(context)
    {
        define(QStringLiteral("status"), BlockOption::Integer);
        define(QStringLiteral("message"), BlockOption::String);
    }

protected:
    bool execute() override
    {
        throw RestException(
            blockOptionValue(QStringLiteral("status")).toInt(), blockOptionValue(QStringLiteral("message")).toString());
    }
};

class ReplyBlock : public FakeBlock
{
public:
    explicit ReplyBlock(WorkflowContext *context)
        : FakeBlock(context)
    {
        define(QStringLiteral("code"), BlockOption::Integer);
        define(QStringLiteral("body"), BlockOption::StringConvertible, BlockOption::Literal | BlockOption::Reference);
    }

protected:
    bool execute() override
    {
        return sendResponse(blockOptionValue(QStringLiteral("code")).toInt(),
            blockOptionValue(QStringLiteral("body")).toString().toUtf8(), true, {});
    }
};

// Where the runs of one registry's Meet blocks wait for each other.
struct MeetingPoint
{
    std::mutex mutex;
    std::condition_variable arrived;
    int arrivals = 0;

    // Arrivals add up and are never taken back. With count 2 the first run waits at arrivals 1,
    // the second raises it to 2 and both return true; a third run would pass at once. Returns
    // false when the time is up and the count is still short.
    bool meet(int count, int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(mutex);
        ++arrivals;
        // Wakes the runs that came earlier so that they test the new count. They go on once
        // wait_for releases the mutex; the caller needs no wake-up, as wait_for tests the count
        // before it sleeps.
        arrived.notify_all();
        return arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return arrivals >= count; });
    }
};

class MeetBlock : public FakeBlock
{
public:
    MeetBlock(WorkflowContext *context, std::shared_ptr<MeetingPoint> point)
        : FakeBlock(context)
        , m_point(std::move(point))
    {
        define(QStringLiteral("count"), BlockOption::Integer);
        define(QStringLiteral("timeoutMs"), BlockOption::Integer, BlockOption::Literal, true);
    }

protected:
    bool execute() override
    {
        const QVariant timeout = blockOptionValue(QStringLiteral("timeoutMs"));
        return m_point->meet(
            blockOptionValue(QStringLiteral("count")).toInt(), timeout.isValid() ? timeout.toInt() : 5000);
    }

private:
    // Shared with the factory and the other Meet blocks, so the mutex and condition live as long
    // as anyone may still wait on them.
    std::shared_ptr<MeetingPoint> m_point;
};

class WaitForRunBlock : public FakeBlock
{
public:
    WaitForRunBlock(WorkflowContext *context, std::function<bool()> runEnded)
        : FakeBlock(context)
        , m_runEnded(std::move(runEnded))
    {
        define(QStringLiteral("timeoutMs"), BlockOption::Integer, BlockOption::Literal, true);
    }

protected:
    bool execute() override
    {
        // A variable that is missing gives a null pointer. The block then succeeds only if the run
        // has already ended at the first check.
        auto *condition
            = context()->variables().value(QStringLiteral("_wf_finished_wait_condition")).value<QWaitCondition *>();
        const QVariant timeout = blockOptionValue(QStringLiteral("timeoutMs"));
        // One deadline for the whole wait; the slices below do not extend it.
        QDeadlineTimer deadline(timeout.isValid() ? timeout.toInt() : 5000);
        QMutex mutex;
        QMutexLocker locker(&mutex);
        // Every run's end wakes every waiter: check again after each wake-up. The engine wakes without
        // our mutex, so a wake-up can slip by between check and wait: wait in short slices.
        while (!m_runEnded || !m_runEnded()) {
            // Tested after runEnded(), so a run that ended just before the deadline still counts
            // as success. With an empty runEnded the loop can only end here.
            if (!condition || deadline.hasExpired())
                return false;
            // With 250 ms left the slices are at most 100, 100 and 50 ms. The mutex must be locked
            // here, as wait() releases it and takes it again.
            condition->wait(&mutex, QDeadlineTimer(qMin<qint64>(deadline.remainingTime(), 100)));
        }
        return true;
    }

private:
    std::function<bool()> m_runEnded;
};

} // namespace

void registerFakeBlocks(workflow::BlockRegistry &registry, std::function<bool()> runEnded)
{
    registry.insert(QStringLiteral("SetVariable"), [](WorkflowContext *c) { return new SetVariableBlock(c); });
    registry.insert(QStringLiteral("Fail"), [](WorkflowContext *c) { return new FailBlock(c); });
    registry.insert(QStringLiteral("ThrowRest"), [](WorkflowContext *c) { return new ThrowRestBlock(c); });
    registry.insert(QStringLiteral("Reply"), [](WorkflowContext *c) { return new ReplyBlock(c); });
    registry.insert(
        QStringLiteral("WaitForRun"), [runEnded](WorkflowContext *c) { return new WaitForRunBlock(c, runEnded); });
    // Made once per call, so blocks of two registries never count towards each other's meeting.
    auto point = std::make_shared<MeetingPoint>();
    registry.insert(QStringLiteral("Meet"), [point](WorkflowContext *c) { return new MeetBlock(c, point); });
}

} // namespace vek::test
