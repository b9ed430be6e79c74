/*
 * Runs small JSON workflow definitions through BaseWorkflow and checks the variables, log records
 * and channel bytes they leave behind. The fixture puts fake block types, an in-memory loader and
 * an evaluation pool behind one base context; a run works on a child context built from that base,
 * and the test reads the outcome from the child afterwards. Tests that need other surroundings
 * change the registry, the pool or the channel before they start the run. The two table tests at
 * the end go below the workflow level and check how values enter a script expression.
 */
#include "common/base/exception.h"
#include "common/base/serviceregistry.h"
#include "common/communication/channeltimeouts.h"
#include "common/communication/restchannel.h"
#include "common/log/logger.h"
#include "common/protocol/rest/BackendMsg.pb.h"
#include "common/protocol/rest/FrontendMsg.pb.h"
#include "common/workflow/baseworkflow.h"
#include "common/workflow/baseworkflowblock.h"
#include "common/workflow/evaluationpool.h"
#include "common/workflow/workflowcontext.h"
#include "common/workflow/workflowexception.h"

#include "common/communication/channeltestutil.h"
#include "fakes/fakeblocks.h"
#include "fakes/memoryworkflowloader.h"
#include "fakes/recordingoutput.h"
#include "waituntil.h"

#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using vek::test::MemoryWorkflowLoader;
using vek::test::RecordingOutput;
using vek::workflow::BaseWorkflow;
using vek::workflow::EvaluationPool;
using vek::workflow::WorkflowContext;

// A run's surroundings: fake block types, in-memory definitions and a pool in the registry.
class WorkflowRunTest : public ::testing::Test
{
protected:
    // The base context only receives pointers to the services and block registry, so a test can
    // still change either one after construction and the next run sees it.
    WorkflowRunTest()
        : loader(QSharedPointer<MemoryWorkflowLoader>::create())
        , pool(1, 300ms)
    {
        vek::test::registerFakeBlocks(blocks);
        services.add(&pool);
        base.setServiceRegistry(&services);
        base.setBlockRegistry(&blocks);
        base.setLoader(loader);
    }

    // Runs the definition on a fresh executor-level context; the context is kept for inspection.
    void run(const QByteArray &definition, const QVariantMap &variables = {})
    {
        // Repeated calls reuse one name, so a test with several runs relies on the newest
        // definition being the one loaded.
        loader->add(QStringLiteral("test.workflow"), definition);
        // Replaces the context of the previous run, so no variable carries over between two calls
        // and pointers to the old context become invalid.
        context = std::make_unique<WorkflowContext>(base);
        context->addVariables(variables);
        // The context is stored before this call, so its variables stay readable even when the run
        // throws.
        BaseWorkflow(QStringLiteral("test.workflow"), context.get()).run();
    }

    // Gives an invalid QVariant for a name that was never set; comparing with QVariant() therefore
    // checks that a block did not run.
    QVariant variable(const char *name) const { return context->variables().value(QString::fromLatin1(name)); }

    QSharedPointer<MemoryWorkflowLoader> loader;
    vek::workflow::BlockRegistry blocks;
    // Declared before the registry and the base context, which reach it by pointer, so it is
    // destroyed after them.
    EvaluationPool pool;
    vek::ServiceRegistry services;
    WorkflowContext base;
    // Declared last and so destroyed first, while the base context it was built from still exists.
    std::unique_ptr<WorkflowContext> context;
};

// With x = 1 the sorted order is "%x% < 0" (false, passed over), "%x% == 1" (true, taken), "%x% >
// 0" (true, but too late). Block c comes first in the definition, so reaching b shows that the
// sorted order decides.
TEST_F(WorkflowRunTest, FirstTrueExpressionInTextOrderWins)
{
    // Both hold; "%x% == 1" sorts before "%x% > 0" whatever the file says.
    run(R"({"triggers": {}, "blocks": {
        "start": {"type": "SetVariable", "options": {"name": "x", "value": 1},
                  "transition": {"%x% > 0": "c", "%x% == 1": "b", "%x% < 0": "d", "default": "d"}},
        "b": {"type": "SetVariable", "options": {"name": "reached", "value": "b"}, "transition": {}},
        "c": {"type": "SetVariable", "options": {"name": "reached", "value": "c"}, "transition": {}},
        "d": {"type": "SetVariable", "options": {"name": "reached", "value": "d"}, "transition": {}}}})");
    EXPECT_EQ(variable("reached"), QVariant("b"));
    EXPECT_EQ(variable("workflow.result"), QVariant(true));
}

TEST_F(WorkflowRunTest, NoTrueExpressionTakesTheDefault)
{
    run(R"({"triggers": {}, "blocks": {
        "start": {"type": "SetVariable", "options": {"name": "x", "value": 1},
                  "transition": {"%x% == 2": "b", "default": "d"}},
        "b": {"type": "SetVariable", "options": {"name": "reached", "value": "b"}, "transition": {}},
        "d": {"type": "SetVariable", "options": {"name": "reached", "value": "d"}, "transition": {}}}})");
    EXPECT_EQ(variable("reached"), QVariant("d"));
}

TEST_F(WorkflowRunTest, FailedBlockGoesToItsErrorTargetWithoutEvaluating)
{
    services.add<EvaluationPool>(nullptr); // an evaluation would now fail the run
    run(R"({"triggers": {}, "blocks": {
        "start": {"type": "Fail", "transition": {"true": "b", "default": "b", "error": "e"}},
        "b": {"type": "SetVariable", "options": {"name": "reached", "value": "b"}, "transition": {}},
        "e": {"type": "ThrowRest", "options": {"status": 409, "message": "conflict"}, "transition": {}}}})");
    // Both "true" and "default" lead to b, so an unset variable rules out either of them having
    // been followed after the failure.
    EXPECT_EQ(variable("reached"), QVariant());
    // Only block e carries status 409, so this also proves that the error target ran.
    EXPECT_EQ(variable("_errorCode"), QVariant(409));
    EXPECT_EQ(variable("workflow.result"), QVariant(false));
}

// The result of a run is that of its last block: start fails, e succeeds, and the run counts as a
// success.
TEST_F(WorkflowRunTest, ErrorPathEndingInASuccessIsASuccess)
{
    run(R"({"triggers": {}, "blocks": {
        "start": {"type": "Fail", "options": {"message": "broken"}, "transition": {"error": "e"}},
        "e": {"type": "SetVariable", "options": {"name": "reached", "value": "e"}, "transition": {}}}})");
    EXPECT_EQ(variable("reached"), QVariant("e"));
    EXPECT_EQ(variable("workflow.result"), QVariant(true));
}

// A stop requested by the running block ends the run after it, with its transitions still evaluated; a
// stop requested before the run skips the first block.
TEST_F(WorkflowRunTest, StopEndsTheRunAtTheNextBoundary)
{
    // Registers a type for this test only; the factory builds a new block for the context it is
    // given.
    blocks.insert(QStringLiteral("Stop"), [](WorkflowContext *c) {
        struct StopBlock : vek::workflow::BaseWorkflowBlock
        {
            using BaseWorkflowBlock::BaseWorkflowBlock;
            bool execute() override
            {
                // The interruption flag belongs to the current thread, so the block stops the very
                // thread that runs the workflow, and still reports success itself.
                QThread::currentThread()->requestInterruption();
                return true;
            }
        };
        return new StopBlock(c);
    });
    // Both transitions lead to b, so b can stay unreached only because of the stop.
    const QByteArray definition = R"({"triggers": {}, "blocks": {
        "start": {"type": "Stop", "transition": {"default": "b", "error": "b"}},
        "b": {"type": "SetVariable", "options": {"name": "reached", "value": "b"}, "transition": {}}}})";

    for (const bool stopFirst : { false, true }) {
        SCOPED_TRACE(stopFirst ? "stopped before the run" : "stopped by the first block");
        // Qt ignores interruption requests on the main thread, so the run needs its own. A new
        // thread for each pass also starts with the flag cleared.
        std::unique_ptr<QThread> thread(QThread::create([&] {
            if (stopFirst)
                QThread::currentThread()->requestInterruption();
            run(definition);
        }));
        thread->start();
        // The thread must have finished before the context it filled is read here.
        ASSERT_TRUE(thread->wait(10000));
        EXPECT_EQ(variable("reached"), QVariant());
        // Stopped by its own block, the run keeps that block's success; stopped beforehand, no
        // block ran and the result is false.
        EXPECT_EQ(variable("workflow.result"), QVariant(!stopFirst));
    }
}

TEST_F(WorkflowRunTest, BrokenSetUpEndsTheRunWithAWorkflowException)
{
    struct Row
    {
        const char *name;
        QByteArray definition;
        // False takes the pool out of the registry for this row.
        bool withPool;
        // Expected twice: as the message of the exception and in the "error" field of the log
        // record.
        QString message;
    };
    // The first two rows need no expression evaluated, so they fail on the block lookup and the
    // type lookup alone. The last row has a real expression, which cannot be decided without a
    // pool; with one, x would be 1 each time and start would follow itself endlessly.
    const QList<Row> rows = {
        { "unknown block id",
            R"({"triggers": {}, "blocks": {"start": {"type": "Fail", "transition": {"error": "nowhere"}}}})", true,
            "Workflow block 'nowhere' not found" },
        { "unregistered type", R"({"triggers": {}, "blocks": {"start": {"type": "Teleport", "transition": {}}}})", true,
            "Block type 'Teleport' not registered" },
        { "no evaluation pool",
            R"({"triggers": {}, "blocks": {"start": {"type": "SetVariable",
                "options": {"name": "x", "value": 1}, "transition": {"%x% == 1": "start"}}}})",
            false, "Evaluation pool missing" },
    };
    RecordingOutput *recorder = RecordingOutput::install();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Set anew for each row, so a row without a pool does not affect the one after it.
        services.add<EvaluationPool>(row.withPool ? &pool : nullptr);
        // Exactly one record is expected below, so those of the previous row have to go first.
        recorder->clear();
        try {
            run(row.definition);
            ADD_FAILURE() << "no exception";
        } catch (const vek::workflow::WorkflowException &e) {
            EXPECT_EQ(e.message(), row.message);
        }
        // Records are looked at only after the recorder has settled; counting earlier could miss
        // one still on its way.
        ASSERT_TRUE(recorder->settle());
        const auto logged = recorder->recordsWithId(89);
        ASSERT_EQ(logged.size(), 1);
        EXPECT_EQ(RecordingOutput::field(*logged.front(), "error"), row.message);
    }
    // The logger is shared by the whole process, so the recorder is taken out before other tests
    // log.
    Log::Logger::instance()->removeAllOutputs();
}

// The end of a run wakes every waiter, whether it completes or fails.
TEST_F(WorkflowRunTest, RunEndWakesTheWaitCondition)
{
    // The first run ends normally with a failed block; the second ends with an exception, because
    // its error target does not exist.
    const QList<QByteArray> definitions = {
        R"({"triggers": {}, "blocks": {"start": {"type": "Fail", "transition": {}}}})",
        R"({"triggers": {}, "blocks": {"start": {"type": "Fail", "transition": {"error": "nowhere"}}}})",
    };
    for (const QByteArray &definition : definitions) {
        SCOPED_TRACE(definition.constData());
        // Written by the waiter and polled by the test thread, hence atomic; "stop" goes the other
        // way.
        std::atomic<bool> woken { false };
        std::atomic<bool> stop { false };
        // The waiter's mutex is its own: a wait condition hands a mutex over inside Qt, where
        // ThreadSanitizer cannot follow it. Runs are repeated until one finds the waiter in wait(), since a
        // wake-up that comes before the wait is lost.
        std::thread waiter([&] {
            QMutex mutex;
            QMutexLocker locker(&mutex);
            // Waits in slices of 50 ms, so that the waiter notices "stop" even if no wake-up
            // comes. A slice that times out returns false and leaves "woken" false.
            while (!stop && !woken)
                woken = vek::workflow::workflowFinishedCondition()->wait(&mutex, 50);
        });
        const bool ended = vek::test::waitUntil(
            [&] {
                try {
                    // The second definition throws on every pass. The exception is swallowed
                    // because only the wake-up matters here.
                    run(definition);
                } catch (const vek::Exception &) {
                }
                return woken.load();
            },
            10000);
        // Must come before join(): without a wake-up the waiter would otherwise loop forever.
        stop = true;
        waiter.join();
        EXPECT_TRUE(ended);
        // The run also publishes the address of the shared condition as a variable, and does so
        // even when it ends with an exception.
        EXPECT_EQ(variable("_wf_finished_wait_condition").value<QWaitCondition *>(),
            vek::workflow::workflowFinishedCondition());
    }
}

// A reply block of a run reaches the front end through the executor's channel.
TEST_F(WorkflowRunTest, ReplyBlockAnswersThroughTheChannel)
{
    // A process-wide setting, put back to 1000 at the end of the test.
    vek::communication::setChannelPollPeriod(50);
    vek::test::SocketPair sockets;
    loader->add(QStringLiteral("reply.workflow"), R"({"triggers": {}, "blocks": {
        "start": {"type": "Reply", "options": {"code": 418, "body": "&answer"}, "transition": {}}}})");
    {
        // Lives in an inner scope so that its channel is closed before the other end is read.
        WorkflowContext executor(base);
        executor.setChannel(new vek::communication::RestChannel(
            sockets.local(), [] { return static_cast<google::protobuf::Message *>(new vek::protocol::FrontendMsg); }));
        // The channel now owns the descriptor; -1 keeps the socket pair from closing it a second
        // time.
        sockets.local() = -1;
        // The "&answer" in the block's body option refers to this variable, so the reply body
        // becomes "teapot".
        executor.setVariable(QStringLiteral("answer"), QStringLiteral("teapot"));
        BaseWorkflow(QStringLiteral("reply.workflow"), &executor).run();
        EXPECT_EQ(executor.variables().value("workflow.result"), QVariant(true));
    }
    // Asks for more bytes than the reply has; the read ends at the closed channel and returns the
    // whole frame.
    const QByteArray frame = vek::test::readExactly(sockets.peer(), 1024);
    vek::protocol::BackendMsg reply;
    ASSERT_GT(frame.size(), 4);
    // The first four bytes are the length prefix. Everything after them is parsed as one message,
    // so the run may send only a single reply.
    ASSERT_TRUE(reply.ParseFromArray(frame.constData() + 4, int(frame.size() - 4)));
    EXPECT_EQ(reply.response().code(), 418);
    EXPECT_EQ(reply.response().body(), "teapot");
    vek::communication::setChannelPollPeriod(1000);
}

// The waiting block returns once another run has ended and its condition holds, and gives up otherwise.
TEST_F(WorkflowRunTest, WaitForRunBlockSeesAnotherRunEnd)
{
    // The block's condition refers to this local, so no run may outlast the test body.
    std::atomic<bool> otherEnded { false };
    // The fixture registered the fake blocks without this condition, so the registry is emptied
    // and filled again.
    blocks.clear();
    vek::test::registerFakeBlocks(blocks, [&otherEnded] { return otherEnded.load(); });
    const QByteArray waiting = R"({"triggers": {}, "blocks": {
        "start": {"type": "WaitForRun", "options": {"timeoutMs": 10000}, "transition": {}}}})";

    loader->add(QStringLiteral("other.workflow"),
        R"({"triggers": {}, "blocks": {"start": {"type": "Fail", "transition": {}}}})");
    loader->add(QStringLiteral("test.workflow"), waiting);
    context = std::make_unique<WorkflowContext>(base);
    std::unique_ptr<QThread> waiter(
        QThread::create([this] { BaseWorkflow(QStringLiteral("test.workflow"), context.get()).run(); }));
    waiter->start();
    // Set before the other run starts, which makes the order of the two threads irrelevant: a
    // waiter that checks late finds the condition true, and one already waiting is woken when the
    // other run ends.
    otherEnded = true;
    WorkflowContext otherContext(base);
    BaseWorkflow(QStringLiteral("other.workflow"), &otherContext).run();
    // Longer than the block's own 10000 ms, so a block that gives up shows as a false result below
    // and not as a hanging thread.
    ASSERT_TRUE(waiter->wait(15000));
    EXPECT_EQ(variable("workflow.result"), QVariant(true));

    // Now the condition is false and no other run ends, so the block has to give up after 50 ms.
    otherEnded = false;
    run(R"({"triggers": {}, "blocks": {
        "start": {"type": "WaitForRun", "options": {"timeoutMs": 50}, "transition": {}}}})");
    EXPECT_EQ(variable("workflow.result"), QVariant(false));
}

// String values reach the script as variables, never as pasted text; scripts that fail count as false.
TEST_F(WorkflowRunTest, ExpressionsAndValues)
{
    struct Row
    {
        const char *name;
        QString expression;
        QVariantMap variables;
        bool result;
        quint64 warning; // 0: none
    };
    // Pasted between quotes, the value "' || true || '" would give '' || true || '' == 'x', which
    // is true; as a variable it is one string that differs from 'x'. Numbers are pasted, with
    // negatives in parentheses: 3 and -1 in "%a%-%b%" become 3-(-1) = 4, where 3--1 would not
    // parse. Likewise 1 / -(-0) is Infinity, which shows that the sign of zero survives.
    const QList<Row> rows = {
        { "string compared", "%errorMessage% == 'DB'", { { "errorMessage", "DB" } }, true, 0 },
        { "missing variable is an empty string", "%errorMessage% === ''", {}, true, 0 },
        { "quote inside the value", "%v% == \"it's\"", { { "v", "it's" } }, true, 0 },
        { "backslash inside the value", "%v% == 'a\\\\b'", { { "v", "a\\b" } }, true, 0 },
        { "value cannot choose the branch", "%v% == 'x'", { { "v", "' || true || '" } }, false, 0 },
        { "number pasted", "%n% + 1 == 4", { { "n", 3 } }, true, 0 },
        { "bool pasted", "%b% === false", { { "b", false } }, true, 0 },
        { "dotted list as a variable", "%item.list%.length == 2", { { "item.list", QVariantList { 1, 2 } } }, true, 0 },
        { "placeholder twice", "%n% * %n% == 9", { { "n", 3 } }, true, 0 },
        { "negative number after a minus", "%a%-%b% === 4", { { "a", 3 }, { "b", -1 } }, true, 0 },
        { "negative number after a unary minus", "-%b% === 2.5", { { "b", -2.5 } }, true, 0 },
        { "negative zero keeps its sign", "1 / -%z% === Infinity && 1 / %z% === -Infinity", { { "z", -0.0 } }, true,
            0 },
        { "endless loop", "%n% == 3 && (function () { while (1) {} })()", { { "n", 3 } }, false, 2661 },
        { "syntax error", "%n% ==", { { "n", 3 } }, false, 2662 },
        { "throws", "(function () { throw 'yes'; })()", {}, false, 2662 },
    };
    RecordingOutput *recorder = RecordingOutput::install();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        recorder->clear();
        // The pattern captures the name between the percent signs, dots included, so "%item.list%"
        // is one placeholder for the variable "item.list".
        vek::workflow::EvaluationInfo info = vek::workflow::prepareEvaluation(
            row.expression, row.variables, QRegularExpression(QStringLiteral("%(\\w+(\\.\\w+)*)%")));
        // No row uses the percent sign as an operator, so one left over would be a placeholder
        // that was not replaced.
        EXPECT_FALSE(info.expression.contains(QLatin1Char('%')));
        // The result is read right after this returns. For the endless loop that means the script
        // must be cut off, and the same pool must still serve the rows after it.
        pool.evaluate(&info);
        EXPECT_EQ(info.result, row.result) << info.expression.toStdString();
        ASSERT_TRUE(recorder->settle());
        // Both ids are counted for every row: a row without a warning must log neither, and a
        // cut-off script must not be reported as a failed one too.
        for (const quint64 warning : { 2661, 2662 })
            EXPECT_EQ(recorder->recordsWithId(warning).size(), warning == row.warning ? 1 : 0) << warning;
    }
    Log::Logger::instance()->removeAllOutputs();
}

TEST(ToExpressionText, NumbersAndBoolsOnly)
{
    struct Row
    {
        const char *name;
        QVariant value;
        QString text; // null: no text
    };
    // Negative numbers, negative zero included, come in parentheses so that a minus in front
    // cannot merge with theirs. The largest unsigned 64-bit value keeps all its digits, which a
    // detour through double would lose. Strings and characters give no text, so a quote such as
    // the one in the "char" row never enters the script.
    const QList<Row> rows = {
        { "bool", true, "true" },
        { "int", 3, "3" },
        { "negative int", -3, "(-3)" },
        { "unsigned 64-bit", QVariant::fromValue<quint64>(18446744073709551615ULL), "18446744073709551615" },
        { "double", 1.5, "1.5" },
        { "negative float", -1.5f, "(-1.5)" },
        { "negative zero", -0.0, "(-0)" },
        { "zero", 0.0, "0" },
        { "not a number", QVariant(std::nan("")), QString() },
        { "string", "x", QString() },
        { "char", QVariant::fromValue(QChar('\'')), QString() },
        { "map", QVariantMap(), QString() },
        { "invalid", QVariant(), QString() },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QString text;
        // The return value tells whether the value may be pasted; when it is false, the text has
        // to stay empty.
        EXPECT_EQ(vek::workflow::toExpressionText(row.value, text), !row.text.isNull());
        EXPECT_EQ(text, row.text);
    }
}

} // namespace
