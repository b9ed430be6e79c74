/*
 * Tests the message-queue client and its consumer thread against a fake module. The fixture wires
 * up a workflow with one meeting block; the tests let the client book its events, then read back
 * the recorded calls or push messages in as the module would. Most outcomes are read from log
 * records, so the log is settled before it is searched. The thread test stands apart: it holds and
 * releases a consumer by hand to look at start and stop.
 */
#include "core/agent/messagequeueconsumer.h"
#include "core/agent/messagequeuemanager.h"

#include "common/base/extensionmanager.h"
#include "common/log/logger.h"
#include "common/workflow/workflowfactory.h"
#include "common/workflow/workflowmanager.h"

#include "fakes/fakeblocks.h"
#include "fakes/fakemodule.h"
#include "fakes/memoryworkflowloader.h"
#include "fakes/recordingoutput.h"
#include "support/waituntil.h"

#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace {

using vek::core::MessageQueueManager;
using vek::test::FakeModule;
using vek::test::RecordingOutput;
using Kind = FakeModule::Kind;

// The message-queue workflow: two runs must be in its one block at the same time.
const QByteArray MeetingWorkflow = R"({"triggers": {}, "blocks": {
    "start": {"type": "Meet", "options": {"count": 2, "timeoutMs": 10000}, "transition": {}}}})";

// Members are destroyed in reverse order of declaration: the client goes first, then the workflow
// manager, the factory and the block registry, so none outlives what it was given a raw pointer
// to. Declare a new member after those it points to.
class MessageQueueManagerTest : public ::testing::Test
{
protected:
    MessageQueueManagerTest()
    {
        fake.reset();
        host.addModule("mqrb", FakeModule::libraryPath(), false);
        log = RecordingOutput::install(Log::Debug);
        vek::test::registerFakeBlocks(blocks);
        auto loader = QSharedPointer<vek::test::MemoryWorkflowLoader>::create();
        loader->add(":/workflows/filescan_message.workflow", MeetingWorkflow);
        factory = std::make_unique<vek::workflow::WorkflowFactory>(nullptr, &blocks, loader,
            QStringList { ":/workflows/filescan_message.workflow" }, QMap<QString, QString>(),
            QMap<int, QStringList>());
        workflows = std::make_unique<vek::workflow::WorkflowManager>(factory.get(), QVariantMap());
    }
    ~MessageQueueManagerTest() override { fake.reset(); }

    FakeModule &fake = FakeModule::instance();
    vek::Extension::ExtensionManager host;
    RecordingOutput *log = nullptr;
    vek::workflow::BlockRegistry blocks;
    std::unique_ptr<vek::workflow::WorkflowFactory> factory;
    std::unique_ptr<vek::workflow::WorkflowManager> workflows;
    MessageQueueManager client { QVariantMap { { "broker", "amqp://localhost" } } };
};

TEST_F(MessageQueueManagerTest, InitBooksBothEventsThenStartsDelivery)
{
    EXPECT_EQ(client.configuration(), (QVariantMap { { "broker", "amqp://localhost" } }));
    EXPECT_FALSE(client.isInitialised());
    EXPECT_TRUE(client.init(&host, workflows.get()));
    EXPECT_TRUE(client.isInitialised());

    const QList<FakeModule::Call> calls = fake.calls("mqrb");
    ASSERT_EQ(calls.size(), 3);
    EXPECT_EQ(calls[0].request, (QVariantMap { { "module", "mqrb" }, { "event", 3101 }, { "input", QVariantMap() } }));
    EXPECT_EQ(calls[1].request, (QVariantMap { { "module", "mqrb" }, { "event", 3102 }, { "input", QVariantMap() } }));
    EXPECT_EQ(calls[2].kind, Kind::Invoke);
    // Method 11 has to come last: the index checks the order, so both events already have handlers
    // when delivery starts.
    EXPECT_EQ(calls[2].request, (QVariantMap { { "module", "mqrb" }, { "mid", 11 }, { "input", QVariantMap() } }));
    ASSERT_TRUE(log->settle());
    EXPECT_FALSE(log->contains(4728));
}

// Each row makes one call of the sequence 3101, 3102, 11 fail and checks that nothing after it is
// sent: with 3102 refused, the module sees 3101 and 3102 but not 11. A reply without an rc is a
// failure too, logged with an empty error.
TEST_F(MessageQueueManagerTest, RegistrationStopsAtTheFirstFailureAndLogsIt)
{
    struct Row
    {
        const char *name;
        Kind kind;
        int id;
        FakeModule::Reply reply;
        QList<int> reached; // ids of the calls that reached the module, in order
        QString step;
        QString error;
    };
    const Row rows[] = {
        { "3101 rejected", Kind::Book, 3101, FakeModule::Reply::refuse(-1, QStringLiteral("no queue")), { 3101 },
            "book event 3101", "no queue" },
        { "3101 without rc", Kind::Book, 3101, FakeModule::Reply::withoutRc(), { 3101 }, "book event 3101", "" },
        { "3102 rejected", Kind::Book, 3102, FakeModule::Reply::refuse(-2, QStringLiteral("no exchange")),
            { 3101, 3102 }, "book event 3102", "no exchange" },
        { "start rejected", Kind::Invoke, 11, FakeModule::Reply::refuse(-4, QStringLiteral("broker down")),
            { 3101, 3102, 11 }, "invoke method 11", "broker down" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one fake and one log: without both resets, the previous row's calls and
        // its 4728 record would be counted again.
        fake.reset();
        log->clear();
        fake.setReply("mqrb", row.kind, row.id, row.reply);
        MessageQueueManager manager { QVariantMap() };

        EXPECT_FALSE(manager.init(&host, workflows.get()));
        // A failed registration still leaves the manager initialised, so only the return value of
        // init() tells whether it succeeded.
        EXPECT_TRUE(manager.isInitialised());
        QList<int> reached;
        for (const FakeModule::Call &call : fake.calls("mqrb"))
            reached.append(call.id);
        EXPECT_EQ(reached, row.reached);

        ASSERT_TRUE(log->settle());
        const QList<Log::log_info_ptr> errors = log->recordsWithId(4728);
        ASSERT_EQ(errors.size(), 1);
        EXPECT_EQ(errors[0]->level, Log::Error);
        EXPECT_EQ(errors[0]->category, "core.config");
        EXPECT_EQ(errors[0]->message, "Failed to register with message queue module");
        EXPECT_EQ(errors[0]->params, (Log::LogParams { { "step", row.step }, { "error", row.error } }));
    }
}

TEST_F(MessageQueueManagerTest, MessagesDeliveredAtOnceRunSideBySide)
{
    ASSERT_TRUE(client.init(&host, workflows.get()));
    const QList<QVariantMap> messages {
        { { "mid", 3101 }, { "channel_id", 4 }, { "message_id", qulonglong(1) },
            { "data", QVariantMap { { "data_id", "d-1" } } } },
        { { "mid", 3101 }, { "channel_id", 4 }, { "message_id", qulonglong(2) },
            { "data", QVariantMap { { "data_id", "d-2" } } } },
    };
    ASSERT_TRUE(fake.deliver("mqrb", 3101, messages));
    // The 30 s limit is longer than the block's own 10 s timeout, so runs that fail to meet can
    // end by themselves and be reported by the checks below.
    ASSERT_TRUE(vek::test::waitUntil([this] { return workflows->runningCount() == 0; }, 30000));
    ASSERT_TRUE(log->settle());

    // Each message ran its own executor, and both were in the meeting block at once.
    const QRegularExpression threadName(QStringLiteral(R"re(name = "([^"]+)")re"));
    QSet<QString> executors;
    for (const Log::log_info_ptr &record : log->recordsWithId(4960))
        executors.insert(threadName.match(RecordingOutput::field(*record, "workflow_id")).captured(1));
    EXPECT_EQ(executors, (QSet<QString> { "WF-M-4-1", "WF-M-4-2" }));
    QStringList meetings;
    // The block needs two runs inside it at once, so runs made one after the other could not both
    // succeed; two successes prove the overlap.
    for (const Log::log_info_ptr &record : log->recordsWithId(95))
        meetings.append(RecordingOutput::field(*record, "success"));
    EXPECT_EQ(meetings, (QStringList { "true", "true" }));
    EXPECT_EQ(log->recordsWithId(480).size(), 2); // both cleaned up by the manager
}

// The module keeps its bookings for the life of the process: a message for a client that is gone is dropped.
TEST_F(MessageQueueManagerTest, MessageAfterTheClientIsGoneIsDropped)
{
    auto manager = std::make_unique<MessageQueueManager>(QVariantMap());
    ASSERT_TRUE(manager->init(&host, workflows.get()));
    manager.reset();
    // The booking outlives the client, so the module still accepts the delivery below; dropping
    // the message is left to the handler's side.
    ASSERT_EQ(fake.bookingCount("mqrb", 3101), 1);

    ASSERT_TRUE(fake.deliver("mqrb", 3101,
        { { { "mid", 3101 }, { "channel_id", 4 }, { "message_id", qulonglong(1) },
            { "data", QVariantMap { { "data_id", "d-1" } } } } }));
    ASSERT_TRUE(log->settle());
    EXPECT_FALSE(log->contains(478)); // no executor started
    EXPECT_EQ(workflows->runningCount(), 0);
}

// A consumer whose work waits for the test, and that notes each start with its stop flag as it begins.
class HeldConsumer : public vek::core::MessageQueueConsumer
{
public:
    // Ends a held run before the members go: run() uses the mutex, the condition variable and the
    // flags, so the thread must be finished before they are destroyed.
    ~HeldConsumer() override
    {
        release();
        wait();
    }

    // Lets one run finish. run() takes the flag back, so a second run needs its own release; a
    // release made before a run starts is kept and lets that run through at once.
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }

    // Counts all starts since construction, so the second start is awaited with 2, not 1. Answers
    // false if they have not come within 10 s.
    bool waitForStarts(int count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return int(flagsAtStart.size()) >= count; });
    }

    std::mutex mutex;
    // Signals both a new start and a release; notify_all is used because the test and the thread
    // wait on it for different conditions.
    std::condition_variable changed;
    bool released = false;
    std::vector<bool> flagsAtStart;

protected:
    void run() override
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The test waits for this entry before it requests another stop, so the value noted is the
        // one start() left.
        flagsAtStart.push_back(isStopRequested());
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
        released = false;
    }
};

TEST(MessageQueueConsumerTest, StartLeavesARunningThreadAloneAndRestartsAStoppedOne)
{
    HeldConsumer consumer;
    consumer.requestStop();
    consumer.start();
    ASSERT_TRUE(consumer.waitForStarts(1));
    EXPECT_FALSE(consumer.flagsAtStart[0]); // cleared before the start

    // Running: neither the thread nor its flag is touched.
    consumer.requestStop();
    // The first run is still held in run(), so the thread is certain to be running when this
    // second start() comes.
    consumer.start();
    EXPECT_TRUE(consumer.isStopRequested());
    EXPECT_TRUE(consumer.isRunning());
    consumer.release();
    ASSERT_TRUE(consumer.wait(QDeadlineTimer(10000)));
    {
        std::lock_guard<std::mutex> lock(consumer.mutex);
        EXPECT_EQ(consumer.flagsAtStart.size(), 1u);
    }

    // Stopped: the flag is cleared and the thread runs again.
    EXPECT_TRUE(consumer.isStopRequested());
    consumer.start();
    ASSERT_TRUE(consumer.waitForStarts(2));
    // The second run is still held here; the consumer's destructor releases it and waits for its
    // end.
    EXPECT_FALSE(consumer.flagsAtStart[1]);
}

} // namespace
