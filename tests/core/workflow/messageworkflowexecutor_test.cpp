/*
 * Runs MessageWorkflowExecutor, a thread that picks a workflow by the mid of a queue message, and
 * checks what the workflow saw or why none ran. The test's workflow has a single Record block,
 * which adds the thread name and the variables to the list runs from the executor's thread; a
 * mutex guards that list. A test calls start first, which builds the factory and the manager, and
 * then runMessage, which returns once the manager counts no running executor. Only then are the
 * list and the log examined.
 */
#include "core/workflow/messageworkflowexecutor.h"

#include "common/log/logger.h"
#include "common/workflow/baseworkflowblock.h"
#include "common/workflow/workflowconfigurationloader.h"
#include "common/workflow/workflowcontext.h"
#include "common/workflow/workflowfactory.h"
#include "common/workflow/workflowmanager.h"

#include "fakes/recordingoutput.h"
#include "support/waituntil.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>

namespace {

using vek::core::MessageWorkflowExecutor;
using vek::test::RecordingOutput;
using vek::workflow::WorkflowContext;

// A Qt resource path, so the definition is the one built into the test program.
const QString FilescanPath = QStringLiteral(":/workflows/filescan_message.workflow");

// What one run of the stand-in definition saw.
struct RecordedRun
{
    QString threadName;
    QVariantMap variables;
};

std::mutex runsMutex;
QList<RecordedRun> runs; // guarded by runsMutex

// The stand-in's only block: keeps the run's thread name and variables for the test.
class RecordBlock : public vek::workflow::BaseWorkflowBlock
{
public:
    using BaseWorkflowBlock::BaseWorkflowBlock;

protected:
    bool execute() override
    {
        std::lock_guard locker(runsMutex);
        // This runs on the executor's thread, so the object name is the one the executor gave
        // itself. The variables are kept as a copy, because the context need not outlive the run.
        runs << RecordedRun { QThread::currentThread()->objectName(), context()->variables() };
        return true;
    }
};

// Asks the loading thread to stop while the workflow is being chosen, as a stop arriving then would.
class StoppingLoader : public vek::workflow::WorkflowConfigurationLoader
{
public:
    vek::workflow::WorkflowConfiguration *load(const QString &path) override
    {
        // The loader is called on the executor's thread, so the current thread is the executor.
        // The definition is still loaded and returned, which means that the stop is noticed only
        // after a workflow was chosen.
        QThread::currentThread()->requestInterruption();
        return WorkflowConfigurationLoader::load(path);
    }
};

class MessageWorkflowExecutorTest : public ::testing::Test
{
protected:
    MessageWorkflowExecutorTest()
    {
        log = RecordingOutput::install(Log::Debug);
        blocks.insert(QStringLiteral("Record"), [](WorkflowContext *c) { return new RecordBlock(c); });
        // The list is global and outlives the fixture, so runs of an earlier test have to be
        // removed.
        std::lock_guard locker(runsMutex);
        runs.clear();
    }

    // Can be called again to replace the factory and the manager, as the second test does for each
    // row; runMessage has by then waited for the executors of the old ones. With listsFilescan
    // false the factory knows no definition at all.
    void start(bool listsFilescan = true,
        const QSharedPointer<vek::workflow::WorkflowConfigurationLoader> &loader
        = QSharedPointer<vek::workflow::WorkflowConfigurationLoader>::create())
    {
        factory = std::make_unique<vek::workflow::WorkflowFactory>(nullptr, &blocks, loader,
            listsFilescan ? QStringList { FilescanPath } : QStringList {}, QMap<QString, QString>(),
            QMap<int, QStringList>());
        // An extra variable under a name the executor sets itself, which must give way.
        manager = std::make_unique<vek::workflow::WorkflowManager>(factory.get(),
            QVariantMap { { QStringLiteral("extra"), QStringLiteral("x") },
                { QStringLiteral("activated_by"), QStringLiteral("rest") } });
    }

    // Starts the message's executor as the message-queue client does and waits for the clean-up; returns
    // the message of the exception that ended the executor, empty when it ended normally.
    QString runMessage(
        const QVariantMap &message, const std::function<void(MessageWorkflowExecutor *)> &beforeStart = {})
    {
        auto *executor = new MessageWorkflowExecutor(message, manager->workflowFactory(), manager->extraVariables());
        if (beforeStart)
            beforeStart(executor);
        QString failure;
        // The signal is emitted on the executor's own thread, but the executor object belongs to
        // the test's thread. The handler is therefore queued and runs here while waitUntil handles
        // events, so failure needs no lock. Connecting before the start makes sure that a short
        // run cannot finish unnoticed.
        QObject::connect(executor, &QThread::finished, executor, [&failure, executor] {
            if (executor->exception())
                failure = executor->exception()->message();
        });
        manager->startExecutor(executor);
        EXPECT_TRUE(vek::test::waitUntil([this] { return manager->runningCount() == 0; }, 10000));
        // Carries out deletions still pending from deleteLater now, instead of in some later event
        // loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(log->settle());
        return failure;
    }

    // Returns a copy made under the lock, so the caller can read it freely.
    static QList<RecordedRun> recordedRuns()
    {
        std::lock_guard locker(runsMutex);
        return runs;
    }

    RecordingOutput *log = nullptr;
    // Declared before the factory, which keeps to its address, as the manager is declared after
    // the factory it points to. Members are destroyed in reverse order, so neither loses what it
    // refers to.
    vek::workflow::BlockRegistry blocks;
    std::unique_ptr<vek::workflow::WorkflowFactory> factory;
    std::unique_ptr<vek::workflow::WorkflowManager> manager;
};

struct MessageRow
{
    const char *name;
    QVariantMap message;
    QString threadName;
    QVariantMap variables; // compared by type and value
};

TEST_F(MessageWorkflowExecutorTest, MessageRunsItsWorkflowWithItsVariables)
{
    const QVariantMap data { { QStringLiteral("data_id"), QStringLiteral("d-1") },
        { QStringLiteral("other"), QStringLiteral("ignored") } };
    // In the second row 3101 + 65536 is 68637, whose low 16 bits are 3101 again, so the same
    // workflow is found; the channel 65543 becomes 7 in the same way. The message id is the
    // largest 64-bit value and must stay whole. The last row shows the defaults: channel 0, not
    // redelivered and an empty data_id.
    const MessageRow rows[] = {
        { "Filescan",
            { { "mid", 3101 }, { "channel_id", 2 }, { "message_id", qulonglong(17) }, { "redelivered", true },
                { "data", data } },
            "WF-M-2-17",
            { { "channel_id", 2 }, { "message_id", qulonglong(17) }, { "redelivered", true },
                { "data_id", QStringLiteral("d-1") } } },
        { "KindAndChannelCutTo16Bits",
            { { "mid", 3101 + 65536 }, { "channel_id", 65536 + 7 },
                { "message_id", qulonglong(18446744073709551615ULL) }, { "data", data } },
            "WF-M-7-18446744073709551615",
            { { "channel_id", 7 }, { "message_id", qulonglong(18446744073709551615ULL) }, { "redelivered", false },
                { "data_id", QStringLiteral("d-1") } } },
        { "WithoutDataOrChannel", { { "mid", 3101 }, { "message_id", qulonglong(5) } }, "WF-M-0-5",
            { { "channel_id", 0 }, { "message_id", qulonglong(5) }, { "redelivered", false },
                { "data_id", QString() } } },
    };
    start();
    for (const MessageRow &row : rows) {
        SCOPED_TRACE(row.name);
        {
            std::lock_guard locker(runsMutex);
            runs.clear();
        }
        EXPECT_EQ(runMessage(row.message), QString());
        const QList<RecordedRun> seen = recordedRuns();
        ASSERT_EQ(seen.size(), 1);
        EXPECT_EQ(seen[0].threadName, row.threadName);
        QVariantMap expected = row.variables;
        // The manager's extra variables hold "rest" under this name; the executor's own value has
        // to win, while extra passes through unchanged.
        expected.insert(QStringLiteral("activated_by"), QStringLiteral("message_queue"));
        expected.insert(QStringLiteral("extra"), QStringLiteral("x"));
        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            SCOPED_TRACE(it.key().toStdString());
            const QVariant actual = seen[0].variables.value(it.key());
            // Variants of different number types can compare equal, an int 7 and a qulonglong 7
            // for instance, so the type needs a check of its own.
            EXPECT_EQ(actual.metaType(), it.value().metaType());
            EXPECT_EQ(actual, it.value());
        }
        // The loop looks only at expected names and would not notice an additional variable, so
        // the absence of mid is checked separately.
        EXPECT_FALSE(seen[0].variables.contains(QStringLiteral("mid")));
    }
}

// The moment at which the stop request arrives: before a workflow is chosen, or while
// StoppingLoader is loading one.
enum class Stop { None, AsThreadIsNamed, WhileLoading };

struct NothingRunsRow
{
    const char *name;
    uint mid;
    bool listsFilescan;
    Stop stop;
    quint64 logId;
    qint32 level;
    const char *message;
    const char *field;
    const char *fieldPattern;
};

TEST_F(MessageWorkflowExecutorTest, MessageThatRunsNothingLogsWhy)
{
    // A pattern, not plain text, because the object's address differs from run to run. The name is
    // made of channel 2 and message 17.
    const char *const executorText = R"(vek::core::MessageWorkflowExecutor\(0x[0-9a-f]+, name = "WF-M-2-17"\))";
    // All rows end with the same exception, so the log has to tell the causes apart: 4958 when no
    // workflow fits, 4957 for a stop seen before the choice and 4959 for one seen after it.
    const NothingRunsRow rows[] = {
        { "KindWithoutEntry", 3102, true, Stop::None, 4958, Log::Error,
            "No workflow available for message queue request.", "mid", "3102" },
        { "FactoryWithoutDefinition", 3101, false, Stop::None, 4958, Log::Error,
            "No workflow available for message queue request.", "mid", "3101" },
        { "StopBeforeChoosing", 3101, true, Stop::AsThreadIsNamed, 4957, Log::Debug,
            "Workflow executor requested to stop", "workflow_id", executorText },
        { "StopAfterChoosing", 3101, true, Stop::WhileLoading, 4959, Log::Debug, "Workflow executor requested to stop",
            "workflow_id", executorText },
    };
    for (const NothingRunsRow &row : rows) {
        SCOPED_TRACE(row.name);
        log->clear();
        start(row.listsFilescan,
            row.stop == Stop::WhileLoading ? QSharedPointer<StoppingLoader>::create()
                                           : QSharedPointer<vek::workflow::WorkflowConfigurationLoader>::create());
        const QString failure
            = runMessage({ { "mid", row.mid }, { "channel_id", 2 }, { "message_id", qulonglong(17) } },
                [&row](MessageWorkflowExecutor *executor) {
                    // A stop request has no effect on a thread that is not running yet, so it is
                    // tied to the name change instead of being made here. The direct connection
                    // makes the request on the emitting thread at once; a queued one could arrive
                    // after the workflow was chosen.
                    if (row.stop == Stop::AsThreadIsNamed)
                        QObject::connect(
                            executor, &QObject::objectNameChanged, executor,
                            [executor] { executor->requestInterruption(); }, Qt::DirectConnection);
                });
        EXPECT_EQ(failure, QStringLiteral("Workflow not ready to run."));
        // The list needs no clearing between these rows, as no row may add to it.
        EXPECT_TRUE(recordedRuns().isEmpty());
        const Log::log_info_ptr record = log->find(row.logId);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->level, row.level);
        EXPECT_EQ(record->category, QStringLiteral("core.workflow"));
        EXPECT_EQ(record->message, QString::fromUtf8(row.message));
        const QString value = RecordingOutput::field(*record, QString::fromUtf8(row.field));
        // Anchoring makes the pattern cover the whole value, so "3102" does not match inside a
        // longer number.
        EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern(QString::fromUtf8(row.fieldPattern)))
                        .match(value)
                        .hasMatch())
            << value.toStdString();
        // Exactly one reason may be logged, so the ids of the other outcomes must be absent; 4960
        // is not expected in any row.
        for (const quint64 other : { 4957, 4958, 4959, 4960 }) {
            if (other != row.logId) {
                EXPECT_FALSE(log->contains(other)) << other;
            }
        }
    }
}

} // namespace
