/*
 * Follows a record through the logger: the level gate with its per-id overrides, the hand-over to
 * outputs that write on their own threads, and the shutdown that empties their queues. Most tests
 * build a private Logger, add recording outputs, start them, log, and wait for a record count
 * before they read anything, because delivery is asynchronous. The macro tests use the
 * process-wide logger instead and have to remove their outputs afterwards. Behaviour at process
 * exit can only be observed from outside, so the last test runs a helper program and reads the
 * file it leaves.
 */
#include "common/log/log.h"
#include "common/log/logger.h"
#include "common/log/logoutput.h"
#include "fakes/recordingoutput.h"
#include "tempdir.h"

#include <QFile>
#include <QMetaType>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

using vek::test::RecordingOutput;

namespace {

// An upper limit for waits on other threads and programs, not a delay; reaching it fails the test.
constexpr int WaitMs = 10000;

// Adds a recording output to `logger` and returns it; the logger owns it.
RecordingOutput *addRecording(Log::Logger &logger, qint32 level, const Log::LogOverrides &overrides = {})
{
    auto output = std::make_unique<RecordingOutput>();
    // Taken before the move empties `output`. The pointer is valid only as long as the logger
    // keeps the output, so it must not be used after removeAllOutputs().
    RecordingOutput *raw = output.get();
    logger.addOutput(std::move(output), level, overrides);
    return raw;
}

struct GateRow
{
    const char *name;
    std::vector<qint32> outputLevels;
    // Handed over together with each output, so a row that lists overrides but no output levels
    // would test without any.
    QStringList overrides;
    bool removeOutputsAfterwards;
    qint32 callLevel;
    quint64 msgid;
    // The lowest level among the outputs, or Error when there are none.
    qint32 expectedMinimum;
    // The call's level after an override for its id has been applied.
    qint32 expectedLevel;
    // In each row this equals expectedLevel >= expectedMinimum.
    bool expectedAdmitted;
};

// An override replaces the call's level before the gate compares it, in either direction. With an
// Info output and "1234:debug", an Info call with id 1234 counts as Debug and is suppressed; with
// an Error output and a bare "1234", the same call counts as Error and passes. The last two rows
// show that removing the outputs resets the minimum to Error but keeps the overrides.
const GateRow gateRows[] = {
    { "no_outputs_info_builds_nothing", {}, {}, false, Log::Info, 1, Log::Error, Log::Info, false },
    { "no_outputs_error_is_built", {}, {}, false, Log::Error, 1, Log::Error, Log::Error, true },
    { "level_equal_to_output_admitted", { Log::Info }, {}, false, Log::Info, 1, Log::Info, Log::Info, true },
    { "level_below_output_suppressed", { Log::Info }, {}, false, Log::Debug, 1, Log::Info, Log::Debug, false },
    { "lowest_output_decides", { Log::Warning, Log::Debug }, {}, false, Log::Debug, 1, Log::Debug, Log::Debug, true },
    { "bare_override_raises_to_error", { Log::Error }, { "1234" }, false, Log::Info, 1234, Log::Error, Log::Error,
        true },
    { "override_leaves_other_ids", { Log::Error }, { "1234" }, false, Log::Info, 99, Log::Error, Log::Info, false },
    { "override_lowers_below_output", { Log::Info }, { "1234:debug" }, false, Log::Info, 1234, Log::Info, Log::Debug,
        false },
    { "override_raises_dump_call", { Log::Warning }, { "5:warning" }, false, Log::Dump, 5, Log::Warning, Log::Warning,
        true },
    { "overrides_outlive_removal", { Log::Debug }, { "1234" }, true, Log::Info, 1234, Log::Error, Log::Error, true },
    { "removal_resets_minimum", { Log::Debug }, { "1234" }, true, Log::Info, 99, Log::Error, Log::Info, false },
};

TEST(LoggerTest, GateAndEffectiveLevelTable)
{
    for (const GateRow &row : gateRows) {
        SCOPED_TRACE(row.name);
        // A new logger for each row, as overrides would otherwise carry over to the next. The
        // outputs are not started, because the gate needs no threads.
        Log::Logger logger;
        const Log::LogOverrides overrides = Log::parseOverrides(row.overrides);
        for (qint32 level : row.outputLevels)
            addRecording(logger, level, overrides);
        if (row.removeOutputsAfterwards)
            logger.removeAllOutputs();

        EXPECT_EQ(logger.minimumLevel(), row.expectedMinimum);
        EXPECT_EQ(logger.levelFor(row.msgid, row.callLevel), row.expectedLevel);
        EXPECT_EQ(logger.admits(row.msgid, row.callLevel), row.expectedAdmitted);
    }
}

TEST(LoggerTest, OverridesOfTheLastAddedOutputReplaceEarlierOnes)
{
    Log::Logger logger;
    addRecording(logger, Log::Info, Log::parseOverrides({ "1:error", "2:error" }));
    addRecording(logger, Log::Info, Log::parseOverrides({ "2:debug" }));
    // The second set replaces the first as a whole and is not merged with it: id 1 appears only in
    // the first set, so it falls back to the level of the call.
    EXPECT_EQ(logger.levelFor(1, Log::Info), Log::Info);
    EXPECT_EQ(logger.levelFor(2, Log::Info), Log::Debug);

    // An empty set replaces too, which clears the override for id 2.
    addRecording(logger, Log::Info, {});
    EXPECT_EQ(logger.levelFor(2, Log::Info), Log::Info);
}

// A record reaches every running output whose level it meets, and nothing is queued to others.
TEST(LoggerTest, RecordsReachOnlyAdmittingAndStartedOutputs)
{
    Log::Logger logger;
    RecordingOutput *debug = addRecording(logger, Log::Debug);
    RecordingOutput *warning = addRecording(logger, Log::Warning);
    logger.startOutputs();
    // Added after startOutputs(), so it is not running yet. Its Dump level would admit all of the
    // following calls, which makes any record queued to it too early visible.
    RecordingOutput *late = addRecording(logger, Log::Dump);

    logger.log(Log::Dump, 10, "common.logger", "dump");
    logger.log(Log::Debug, 11, "common.logger", "debug");
    logger.log(Log::Info, 12, "common.logger", "info");
    logger.log(Log::Warning, 13, "common.logger", "warning");
    // Checked in both places, since a record could be waiting in the queue or already written.
    EXPECT_EQ(late->pendingCount(), 0);
    EXPECT_EQ(late->count(), 0);

    // Starts the late output; the two already running must carry on without losing or repeating a
    // record.
    logger.startOutputs();
    logger.log(Log::Error, 14, "common.logger", "error");

    // Every output receives its records in order, so the last one shows that nothing else is coming.
    ASSERT_TRUE(debug->waitForCount(4, WaitMs));
    // Ids 13 and 14 meet Warning, whereas the Debug output gets 11 to 14 and the late one only 14.
    ASSERT_TRUE(warning->waitForCount(2, WaitMs));
    ASSERT_TRUE(late->waitForCount(1, WaitMs));
    auto ids = [](const RecordingOutput *output) {
        std::vector<quint64> result;
        for (const Log::log_info_ptr &info : output->records())
            result.push_back(info->msgid);
        return result;
    };
    EXPECT_EQ(ids(debug), (std::vector<quint64> { 11, 12, 13, 14 }));
    EXPECT_EQ(ids(warning), (std::vector<quint64> { 13, 14 }));
    EXPECT_EQ(ids(late), (std::vector<quint64> { 14 }));
}

TEST(LoggerTest, RecordCarriesTheCallAndTakesTheFieldsOver)
{
    Log::Logger logger;
    // The output takes only errors, so the Info call below gets through solely because the bare
    // override raises id 1234 to Error.
    RecordingOutput *output = addRecording(logger, Log::Error, Log::parseOverrides({ "1234" }));
    logger.startOutputs();

    // "reason" appears twice on purpose: fields are an ordered list, and a repeated key must be
    // neither merged nor moved.
    Log::LogParams fields { { "reason", "disk full" }, { "input", "a.csv" }, { "reason", "again" } };
    // The two clock readings enclose the call, so the record's timestamp can be checked without
    // knowing its exact value.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    logger.log(Log::Info, 1234, "common.base", "Write failed", std::move(fields));
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    // Looking at the moved-from list is intended: log() must have taken the fields over instead of
    // copying them.
    EXPECT_TRUE(fields.isEmpty());

    ASSERT_TRUE(output->waitForCount(1, WaitMs));
    const Log::log_info_ptr info = output->records().first();
    EXPECT_EQ(info->level, Log::Error);
    EXPECT_EQ(Log::levelName(info->level), QStringLiteral("ERROR  "));
    EXPECT_EQ(info->msgid, 1234u);
    EXPECT_EQ(info->category, QStringLiteral("common.base"));
    EXPECT_EQ(info->message, QStringLiteral("Write failed"));
    EXPECT_EQ(
        info->params, (Log::LogParams { { "reason", "disk full" }, { "input", "a.csv" }, { "reason", "again" } }));
    EXPECT_LE(before, info->msecsSinceEpoch);
    EXPECT_LE(info->msecsSinceEpoch, after);
    EXPECT_EQ(info->time().timeSpec(), Qt::LocalTime);
    EXPECT_EQ(info->time().toMSecsSinceEpoch(), info->msecsSinceEpoch);
}

// Keeps the order in which the logger stopped and deleted its outputs, and what each had written.
struct Trace
{
    QMutex mutex;
    QStringList events;
    void add(const QString &event)
    {
        QMutexLocker locker(&mutex);
        events.append(event);
    }
};

class TracingOutput : public RecordingOutput
{
public:
    TracingOutput(QString name, Trace *trace)
        : m_name(std::move(name))
        , m_trace(trace)
    {
    }
    // Ends the thread while this object is still complete, because the thread calls its virtual
    // methods. count() is read only after wait(), so the event holds the final number of records.
    ~TracingOutput() override
    {
        stop();
        wait();
        m_trace->add(QStringLiteral("delete %1 after %2").arg(m_name).arg(count()));
    }
    // The destructor calls this a second time. An event is added only while the thread runs, so
    // the expected trace, with one stop for each output, also requires that the logger has waited
    // for the thread before deleting the output.
    void stop() override
    {
        if (isRunning())
            m_trace->add(QStringLiteral("stop %1").arg(m_name));
        RecordingOutput::stop();
    }

private:
    QString m_name;
    // Not owned; the trace must outlive every output that points to it.
    Trace *m_trace;
};

TEST(LoggerTest, RemoveAllOutputsStopsAllThenDeletesEachAfterItsQueue)
{
    // Declared before the logger and therefore destroyed after it, since outputs write to the
    // trace from their destructors.
    Trace trace;
    Log::Logger logger;
    for (const char *name : { "a", "b", "c" })
        logger.addOutput(std::make_unique<TracingOutput>(name, &trace), Log::Debug, Log::parseOverrides({ "7" }));
    logger.startOutputs();
    for (int i = 0; i < 200; ++i)
        logger.log(Log::Info, 1, "common.logger", "queued", { { "i", QString::number(i) } });

    logger.removeAllOutputs();

    // All stops come before the first deletion, so the outputs can empty their queues side by side
    // instead of one after another. The 200 in each deletion shows that nothing queued was
    // dropped.
    EXPECT_EQ(trace.events,
        (QStringList {
            "stop a", "stop b", "stop c", "delete a after 200", "delete b after 200", "delete c after 200" }));
    EXPECT_EQ(logger.minimumLevel(), Log::Error);
    // The override for id 7 stays in force without outputs and still turns a Debug call into
    // Error.
    EXPECT_EQ(logger.levelFor(7, Log::Debug), Log::Error);
    // Error meets the reset minimum, so this call passes the gate although no output is left to
    // take it.
    logger.log(Log::Error, 2, "common.logger", "reaches nobody");
}

// A thread that ends gives its free slots back to the pool; a thread started after a program was run takes
// them up, and the output, started before both, gets them through the hand-off. Under ThreadSanitizer the
// started program must not leave the later thread unobserved, or the hand-off reads as a race.
TEST(LoggerTest, SlotsOfAnEndedThreadReachTheOutputFromAThreadStartedAfterAProgram)
{
    Log::Logger logger;
    RecordingOutput *output = addRecording(logger, Log::Info);
    logger.startOutputs();
    const auto logOnAThread = [&logger](const char *text) {
        std::thread thread([&logger, text] { logger.log(Log::Info, 1, "common.logger", text); });
        // Joining here makes sure the first thread has ended, and given its slots back, before the
        // program is started and the second thread begins.
        thread.join();
    };
    logOnAThread("before");

    QProcess program;
    program.start(QStringLiteral("/bin/true"), {});
    // Also false when the program could not be started, so the test does not go on without that
    // step.
    ASSERT_TRUE(program.waitForFinished(WaitMs));
    logOnAThread("after");

    ASSERT_TRUE(output->waitForCount(2, WaitMs));
    EXPECT_EQ(output->lines(), (QStringList { "before", "after" }));
}

TEST(LoggerTest, LogInfoPointerIsKnownToTheMetaTypeSystemByBothNames)
{
    // Built before the lookups because QMetaType::fromName() finds an alias only once it has been
    // registered; an unknown name gives an invalid type and fails the comparison.
    Log::Logger logger;
    const QMetaType expected = QMetaType::fromType<Log::log_info_ptr>();
    EXPECT_EQ(QMetaType::fromName("log_info_ptr"), expected);
    EXPECT_EQ(QMetaType::fromName("Log::log_info_ptr"), expected);
}

// The call-site macro on the process-wide logger.
class LogMacroTest : public ::testing::Test
{
protected:
    // Outputs on the process-wide logger would otherwise stay for the next test and receive its
    // records. Level overrides survive the removal until another output is added.
    void TearDown() override { Log::Logger::instance()->removeAllOutputs(); }

    // Counts how often the parts of a call were evaluated.
    QString counted(const char *text)
    {
        ++m_evaluations;
        return QString::fromLatin1(text);
    }

    // GoogleTest creates a new fixture object for each test, so the count starts at zero every
    // time.
    int m_evaluations = 0;
};

TEST_F(LogMacroTest, SuppressedCallEvaluatesNothing)
{
    RecordingOutput *output = RecordingOutput::install(Log::Info);

    VEK_LOG_DEBUG(1, counted("common.logger"), counted("hidden"), { "key", counted("value") });
    VEK_LOG(Log::Dump, 2, counted("common.logger"), counted("hidden"), { "key", counted("value") });
    EXPECT_EQ(m_evaluations, 0);

    VEK_LOG_INFO(3, counted("common.logger"), counted("shown"), { "key", counted("value") });
    // Category, message and field value, each evaluated exactly once; a macro that expanded an
    // argument twice would give more.
    EXPECT_EQ(m_evaluations, 3);
    VEK_LOG_ERROR(4, "common.logger", "no fields");

    ASSERT_TRUE(output->waitForCount(2, WaitMs));
    const Log::log_info_ptr shown = output->find(3);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->level, Log::Info);
    EXPECT_EQ(shown->params, (Log::LogParams { { "key", "value" } }));
    EXPECT_TRUE(output->find(4)->params.isEmpty());
    EXPECT_EQ(output->lines(), (QStringList { "shown", "no fields" }));
}

TEST_F(LogMacroTest, OverridesDecideAtTheCallSite)
{
    // Id 20 is lowered to Debug, below the output's Info, and the bare id 21 is raised to Error.
    RecordingOutput *output = RecordingOutput::install(Log::Info, Log::parseOverrides({ "20:debug", "21" }));

    // Suppressed although it is an error call, because the override decides before the macro
    // evaluates the message.
    VEK_LOG_ERROR(20, "common.logger", counted("lowered below the output"));
    VEK_LOG_DEBUG(22, "common.logger", counted("not overridden"));
    EXPECT_EQ(m_evaluations, 0);

    // Passes only as id 21, and must arrive with the raised level, not the Debug of the call.
    VEK_LOG_DEBUG(21, "common.logger", "raised", { "a", "1" }, { "b", "2" });
    VEK_LOG_WARNING(23, "common.logger", "plain");
    ASSERT_TRUE(output->waitForCount(2, WaitMs));
    EXPECT_EQ(output->records().at(0)->msgid, 21u);
    EXPECT_EQ(output->records().at(0)->level, Log::Error);
    EXPECT_EQ(RecordingOutput::field(*output->records().at(0), "b"), QStringLiteral("2"));
    EXPECT_EQ(output->records().at(1)->msgid, 23u);
}

// The process-wide logger outlives main(): a program that exits with outputs still installed gets
// everything it logged written and its output threads ended while Qt is still whole.
TEST(LoggerExitTest, OutputsAreDrainedAndJoinedWhenTheApplicationEnds)
{
    vek::test::TempDir dir;
    const QString path = dir.filePath("exit.log");
    QProcess helper;
    // The helper takes the log path as its only argument and returns 2 without it, which the exit
    // code check would show.
    helper.start(QStringLiteral(LOG_EXIT_HELPER), { path });
    ASSERT_TRUE(helper.waitForFinished(60000));
    // Checked apart from the exit code, because a crash while the static objects are torn down
    // happens after main() has already returned 0.
    EXPECT_EQ(helper.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(helper.exitCode(), 0) << helper.readAllStandardError().toStdString();

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    // The helper's output writes this line when it is closed, so any record after it would have
    // been written too late.
    EXPECT_EQ(lines.last(), QStringLiteral("closed"));
    // 1000 records from each of the two threads plus the closing line.
    EXPECT_EQ(lines.size(), 2001);
    EXPECT_EQ(lines.filter(QRegularExpression("^main \\d+$")).size(), 1000);
    EXPECT_EQ(lines.filter(QRegularExpression("^worker \\d+$")).size(), 1000);
}

} // namespace
