#include "core/services/svpublicservice.h"

#include "common/base/httpdownloader.h"
#include "common/log/debugtext.h"
#include "common/log/log.h"
#include "fakes/recordingoutput.h"
#include "support/manualclock.h"
#include "support/waituntil.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using vek::core::SVPublicService;
using vek::test::ManualClock;
using vek::test::RecordingOutput;
using vek::test::waitUntil;

// Long enough that the timer never fires in a test that runs the checks itself.
constexpr int NeverMs = 3600000;
constexpr qint64 MinuteMs = 60000;

class SVPublicServiceTest : public ::testing::Test
{
protected:
    void SetUp() override { log = RecordingOutput::install(); }
    void TearDown() override { Log::Logger::instance()->removeAllOutputs(); }

    static void addTimeOuts(SVPublicService &guard, int count)
    {
        for (int i = 0; i < count; ++i)
            guard.addTimedOutRequest();
    }
    qint64 startMs() const { return ManualClock().now().toMSecsSinceEpoch(); }
    // The "count" fields of the checks logged so far.
    QList<qint64> checkedCounts()
    {
        EXPECT_TRUE(log->settle());
        QList<qint64> counts;
        for (const auto &record : log->recordsWithId(1018))
            counts.append(RecordingOutput::field(*record, "count").toLongLong());
        return counts;
    }

    RecordingOutput *log = nullptr;
    ManualClock clock;
};

TEST_F(SVPublicServiceTest, MoreThanTwentyTimeOutsInOnePeriodDisableRequestsForThirtyMinutes)
{
    struct Row
    {
        const char *name;
        QList<int> timeOutsPerPeriod;
        bool disabled;
    };
    const Row rows[] {
        { "TwentyDoNotDisable", { 20 }, false },
        { "TwentyOneDisable", { 21 }, true },
        { "NoneDoNotDisable", { 0 }, false },
        { "TimeOutsAreNotCarriedOver", { 15, 15 }, false },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        log->clear();
        SVPublicService guard(&clock, NeverMs);
        for (int timeOuts : row.timeOutsPerPeriod) {
            addTimeOuts(guard, timeOuts);
            guard.checkForTimeoutErrors_slot();
            EXPECT_EQ(guard.timedOutRequestCount(), 0);
        }
        const QList<qint64> expectedCounts(row.timeOutsPerPeriod.cbegin(), row.timeOutsPerPeriod.cend());
        EXPECT_EQ(checkedCounts(), expectedCounts);
        EXPECT_EQ(log->contains(1019), row.disabled);
        EXPECT_EQ(guard.disabledUntil(), row.disabled ? startMs() + 30 * MinuteMs : 0);
    }
}

TEST_F(SVPublicServiceTest, DisablingLogsTheEndAsALocalDateTime)
{
    SVPublicService guard(&clock, NeverMs);
    addTimeOuts(guard, 21);
    guard.checkForTimeoutErrors_slot();

    ASSERT_TRUE(log->settle());
    const auto reached = log->find(1019);
    ASSERT_NE(reached, nullptr);
    EXPECT_EQ(reached->category, "core.sentavia");
    EXPECT_EQ(RecordingOutput::field(*reached, "count"), "21");
    const auto disabling = log->find(1017);
    ASSERT_NE(disabling, nullptr);
    EXPECT_EQ(disabling->message, "Disabling all request to SVpub");
    EXPECT_EQ(
        RecordingOutput::field(*disabling, "until"), Log::debugText(QDateTime(QDate(2024, 1, 15), QTime(12, 30))));
}

TEST_F(SVPublicServiceTest, ABurstDuringThePauseRenewsItFromThatCheck)
{
    SVPublicService guard(&clock, NeverMs);
    addTimeOuts(guard, 21);
    guard.checkForTimeoutErrors_slot();
    EXPECT_EQ(guard.disabledUntil(), startMs() + 30 * MinuteMs);

    clock.advanceMs(10 * MinuteMs);
    addTimeOuts(guard, 25);
    guard.checkForTimeoutErrors_slot();
    EXPECT_EQ(guard.disabledUntil(), startMs() + 40 * MinuteMs);

    clock.advanceMs(10 * MinuteMs);
    addTimeOuts(guard, 5);
    guard.checkForTimeoutErrors_slot();
    EXPECT_EQ(guard.disabledUntil(), startMs() + 40 * MinuteMs);
}

TEST_F(SVPublicServiceTest, TheTimerRunsTheCheckAndTheDownloaderRuns)
{
    SVPublicService guard(&clock, 10);
    EXPECT_TRUE(guard.httpDownloader()->isRunning());
    addTimeOuts(guard, 21);
    ASSERT_TRUE(waitUntil([&] { return guard.disabledUntil() != 0; }, 10000));
    EXPECT_EQ(guard.disabledUntil(), startMs() + 30 * MinuteMs);
    EXPECT_EQ(guard.timedOutRequestCount(), 0);
}

// Senders on eight threads count while the owner's timer checks: every time-out is counted by exactly one
// check.
TEST_F(SVPublicServiceTest, EightCountingThreadsLoseNoTimeOut)
{
    constexpr int Threads = 8;
    constexpr int PerThread = 20000;
    SVPublicService guard(&clock, 1);
    std::atomic<int> finished { 0 };
    std::vector<std::thread> senders;
    for (int t = 0; t < Threads; ++t) {
        senders.emplace_back([&] {
            qint64 seen = 0;
            for (int i = 0; i < PerThread; ++i) {
                guard.addTimedOutRequest();
                seen = std::max(seen, guard.disabledUntil());
            }
            EXPECT_TRUE(seen == 0 || seen == startMs() + 30 * MinuteMs);
            finished.fetch_add(1);
        });
    }
    const bool done = waitUntil([&] { return finished.load() == Threads; }, 60000);
    for (std::thread &sender : senders)
        sender.join();
    ASSERT_TRUE(done);
    guard.checkForTimeoutErrors_slot();

    qint64 total = 0;
    for (qint64 count : checkedCounts())
        total += count;
    EXPECT_EQ(total, qint64(Threads) * PerThread);
    EXPECT_EQ(guard.timedOutRequestCount(), 0);
}

} // namespace
