/*
 * Tests how the polling interval and the clean-up burst grow and shrink within their bounds, and
 * what a timer firing does to them. Most tests change a scheduler directly or call its timeout
 * slot by hand, so that a firing can be checked step by step; two run the real timer and wait for
 * it. The burst tests that depend on elapsed time use a manual clock which moves only when a
 * receiver advances it.
 */
#include "core/scan/cleanupscheduler.h"
#include "core/scan/scheduler.h"
#include "manualclock.h"
#include "waituntil.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace {

using vek::core::CleanupScheduler;
using vek::core::Scheduler;
using vek::test::ManualClock;
using vek::test::waitUntil;

Scheduler::IntervalSettings startingAt(float interval)
{
    // Only the interval is replaced. The other settings keep their defaults, which the tables
    // below rely on: a minimum of 100, a maximum of 4000 and a step of 500.
    Scheduler::IntervalSettings settings;
    settings.interval = interval;
    return settings;
}

TEST(Scheduler, BoundedInterval)
{
    struct Row
    {
        const char *name;
        float start;
        std::function<void(Scheduler &)> change;
        float interval;
    };
    // A factor scales the step of 500: 0.1 adds 50, 2.0 adds 1000, and -3 takes off 1500. So 1000
    // with -3 would become -500 and ends at the minimum of 100, while 2000 ends at 500.
    const Row table[] = {
        { "increase capped", 3800, [](Scheduler &s) { s.increaseInterval(); }, 4000 },
        { "increase at the maximum", 4000, [](Scheduler &s) { s.increaseInterval(); }, 4000 },
        { "increase", 1000, [](Scheduler &s) { s.increaseInterval(); }, 1500 },
        { "decrease floored", 300, [](Scheduler &s) { s.decreaseInterval(); }, 100 },
        { "decrease at the minimum", 100, [](Scheduler &s) { s.decreaseInterval(); }, 100 },
        { "decrease", 1000, [](Scheduler &s) { s.decreaseInterval(); }, 500 },
        { "default factor 0.1", 100, [](Scheduler &s) { s.increaseIntervalWithFactor(); }, 150 },
        { "factor 2.0", 100, [](Scheduler &s) { s.increaseIntervalWithFactor(2.0f); }, 1100 },
        { "factor 2.0 capped", 3500, [](Scheduler &s) { s.increaseIntervalWithFactor(2.0f); }, 4000 },
        { "factor -3 floored at the minimum", 1000, [](Scheduler &s) { s.increaseIntervalWithFactor(-3.0f); }, 100 },
        { "factor -3 above the minimum", 2000, [](Scheduler &s) { s.increaseIntervalWithFactor(-3.0f); }, 500 },
    };
    for (const Row &row : table) {
        SCOPED_TRACE(row.name);
        Scheduler scheduler(startingAt(row.start));
        row.change(scheduler);
        EXPECT_FLOAT_EQ(scheduler.interval(), row.interval);
    }
}

TEST(Scheduler, TimerStartsWithWholeMilliseconds)
{
    struct Row
    {
        const char *name;
        Scheduler::IntervalSettings settings;
        std::function<void(Scheduler &)> change; // before the start; null: none
        int timerInterval;
    };
    constexpr int IntMax = std::numeric_limits<int>::max();
    const Row table[] = {
        { "fraction dropped", startingAt(150.7f), nullptr, 150 },
        // float(INT_MAX) is 2^31, one beyond int.
        { "at a maximum of INT_MAX", { 100, IntMax, 500, float(IntMax) }, nullptr, IntMax },
        { "increased to a maximum of INT_MAX", { 100, IntMax, 500, float(IntMax) - 200.0f },
            [](Scheduler &s) { s.increaseInterval(); }, IntMax },
    };
    for (const Row &row : table) {
        SCOPED_TRACE(row.name);
        Scheduler scheduler(row.settings);
        if (row.change)
            row.change(scheduler);
        // Read before the start, to show that dropping the fraction or limiting to INT_MAX affects
        // the timer alone and leaves the scheduler's own interval as it was.
        const float interval = scheduler.interval();
        scheduler.start();
        EXPECT_EQ(scheduler.timerInterval(), row.timerInterval);
        EXPECT_FLOAT_EQ(scheduler.interval(), interval);
        scheduler.stop();
    }
}

TEST(Scheduler, ResetAndStartGoesBackToTheMinimum)
{
    Scheduler scheduler(startingAt(1000));
    // Six steps of 500 take 1000 to the maximum of 4000; the other four must change nothing.
    for (int i = 0; i < 10; ++i)
        scheduler.increaseInterval();
    ASSERT_FLOAT_EQ(scheduler.interval(), 4000);
    scheduler.resetAndStart();
    EXPECT_FLOAT_EQ(scheduler.interval(), 100);
    EXPECT_EQ(scheduler.timerInterval(), 100);

    // The timer fires, and each firing shortens the next pause.
    int fired = 0;
    // timeout is overloaded, so qOverload<>() picks the signal without arguments.
    QObject::connect(&scheduler, qOverload<>(&Scheduler::timeout), [&] { ++fired; });
    EXPECT_TRUE(waitUntil([&] { return fired >= 2; }));
    scheduler.stop();
    EXPECT_FLOAT_EQ(scheduler.interval(), 100);
}

// A receiver's change made during a firing, and the decrease that follows it.
TEST(Scheduler, FiringUndoesAnIncrease)
{
    struct Row
    {
        const char *name;
        float start;
        std::function<void(Scheduler &)> receiver; // null: none connected
        float interval;
    };
    // The receiver runs before the decrease of 500, which the third row proves: 3800 is capped at
    // 4000 and then falls to 3500, whereas decreasing first would end at 3800 again. With factor
    // 2.0 the interval goes 1000, 2000, 1500.
    const Row table[] = {
        { "no receiver", 1000, nullptr, 500 },
        { "increase undone", 1000, [](Scheduler &s) { s.increaseInterval(); }, 1000 },
        { "increase near the maximum", 3800, [](Scheduler &s) { s.increaseInterval(); }, 3500 },
        { "factor 2.0 lengthens", 1000, [](Scheduler &s) { s.increaseIntervalWithFactor(2.0f); }, 1500 },
    };
    for (const Row &row : table) {
        SCOPED_TRACE(row.name);
        Scheduler scheduler(startingAt(row.start));
        if (row.receiver) {
            QObject::connect(&scheduler, qOverload<>(&Scheduler::timeout), [&] { row.receiver(scheduler); });
        }
        // Called directly, so exactly one firing takes place and no event loop is needed.
        scheduler.internal_timeout_slot();
        EXPECT_FLOAT_EQ(scheduler.interval(), row.interval);
        EXPECT_EQ(scheduler.timerInterval(), int(row.interval));
        scheduler.stop();
    }
}

TEST(CleanupScheduler, BoundedBurst)
{
    // A new scheduler starts at the minimum burst of 100, so the first decrease has no effect.
    CleanupScheduler scheduler;
    scheduler.decreaseBurst();
    EXPECT_FLOAT_EQ(scheduler.burst(), 100);
    scheduler.increaseBurst();
    EXPECT_FLOAT_EQ(scheduler.burst(), 150);
    // From 150, 27 steps of 50 reach the maximum of 1500; the remaining 13 must not pass it.
    for (int i = 0; i < 40; ++i)
        scheduler.increaseBurst();
    EXPECT_FLOAT_EQ(scheduler.burst(), 1500);
}

// Receivers that finish at once: one emission per firing, the burst shrinks to its minimum.
TEST(CleanupScheduler, ReceiverFinishingAtOnce)
{
    ManualClock clock;
    CleanupScheduler scheduler(&clock);
    for (int i = 0; i < 4; ++i)
        scheduler.increaseBurst();
    ASSERT_FLOAT_EQ(scheduler.burst(), 300);

    int emissions = 0;
    QObject::connect(&scheduler, qOverload<bool &>(&CleanupScheduler::timeout), [&](bool &finished) {
        ++emissions;
        finished = true;
    });
    // Each firing takes off 50 from 300 until the minimum; the second 100 shows that it stays
    // there.
    const float bursts[] = { 250, 200, 150, 100, 100 };
    for (const float burst : bursts) {
        emissions = 0;
        scheduler.cleanup_internal_timeout_slot();
        EXPECT_EQ(emissions, 1);
        EXPECT_FLOAT_EQ(scheduler.burst(), burst);
    }
    scheduler.stop();
}

// Receivers that never finish, each emission taking 30 ms: emitted until the burst is passed, which grows
// to its maximum.
TEST(CleanupScheduler, ReceiverNeverFinishing)
{
    ManualClock clock;
    CleanupScheduler scheduler(&clock);
    int emissions = 0;
    QObject::connect(&scheduler, qOverload<bool &>(&CleanupScheduler::timeout), [&](bool &) {
        ++emissions;
        clock.advanceMs(30);
    });

    scheduler.cleanup_internal_timeout_slot();
    EXPECT_EQ(emissions, 4); // 120 ms > 100 ms
    EXPECT_FLOAT_EQ(scheduler.burst(), 150);
    // The burst grows by 50 per firing, so 27 of these 30 take it from 150 to 1500.
    for (int firing = 0; firing < 30; ++firing)
        scheduler.cleanup_internal_timeout_slot();
    EXPECT_FLOAT_EQ(scheduler.burst(), 1500);
    emissions = 0;
    // 50 emissions take exactly 1500 ms, which does not yet pass the burst, so one more follows.
    scheduler.cleanup_internal_timeout_slot();
    EXPECT_EQ(emissions, 51); // 1530 ms > 1500 ms
    EXPECT_FLOAT_EQ(scheduler.burst(), 1500);
    scheduler.stop();
}

// The timer reaches the clean-up firing only: the plain timeout() of the base is never emitted.
TEST(CleanupScheduler, NoPlainTimeout)
{
    CleanupScheduler scheduler;
    int plain = 0;
    int cleanups = 0;
    QObject::connect(&scheduler, qOverload<>(&Scheduler::timeout), [&] { ++plain; });
    QObject::connect(&scheduler, qOverload<bool &>(&CleanupScheduler::timeout), [&](bool &finished) {
        ++cleanups;
        finished = true;
    });
    scheduler.start();
    // Waiting for a second clean-up shows that the timer goes on after the first firing.
    EXPECT_TRUE(waitUntil([&] { return cleanups >= 2; }));
    scheduler.stop();
    EXPECT_EQ(plain, 0);
}

} // namespace
