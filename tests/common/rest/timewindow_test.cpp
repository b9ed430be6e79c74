#include "common/rest/timewindow.h"

#include "manualclock.h"

#include <gtest/gtest.h>

using vek::rest::TimeWindow;

namespace {

// 2024-01-15 is a Monday: day 1 .. 7 of that week.
QDateTime at(int day, int hour, int minute, int second = 0)
{
    return QDateTime(QDate(2024, 1, 14 + day), QTime(hour, minute, second));
}

struct Row
{
    const char *name;
    QList<TimeWindow> windows;
    QDateTime now;
    bool expected;
};

const Row rows[] = {
    { "empty list", {}, at(1, 12, 0), false },
    { "one day, one minute: inside", { { 3, 3, 600, 600 } }, at(3, 10, 0, 59), true },
    { "one day, one minute: minute after", { { 3, 3, 600, 600 } }, at(3, 10, 1), false },
    { "one day, one minute: other day", { { 3, 3, 600, 600 } }, at(4, 10, 0), false },
    { "whole week, Sunday night", { { 1, 7, 0, 1439 } }, at(7, 23, 59, 59), true },
    { "whole week, Monday midnight", { { 1, 7, 0, 1439 } }, at(1, 0, 0), true },
    { "days are separate periods", { { 1, 3, 600, 720 } }, at(2, 13, 0), false },
    { "week wrap Saturday to Monday: Sunday", { { 6, 1, 0, 1439 } }, at(7, 8, 0), true },
    { "week wrap Saturday to Monday: Tuesday", { { 6, 1, 0, 1439 } }, at(2, 8, 0), false },
    { "week wrap Sunday to Monday: Monday", { { 7, 1, 0, 1439 } }, at(1, 8, 0), true },
    { "week wrap Sunday to Monday: Saturday", { { 7, 1, 0, 1439 } }, at(6, 8, 0), false },
    { "upper bound included", { { 1, 7, 600, 720 } }, at(1, 12, 0), true },
    { "lower bound included", { { 1, 7, 720, 800 } }, at(1, 12, 0), true },
    { "starts a minute later", { { 1, 7, 721, 800 } }, at(1, 12, 0), false },
    { "toMinute beyond the day", { { 1, 7, 1400, 2000 } }, at(5, 23, 59), true },
    { "day beyond the week", { { 0, 9, 0, 1439 } }, at(7, 1, 0), true },
    { "negative day range", { { -3, -1, 0, 1439 } }, at(1, 1, 0), false },
    { "second window matches", { { 2, 2, 0, 1439 }, { 1, 1, 700, 730 } }, at(1, 12, 0), true },
    // Spans over midnight.
    { "daily 22-02 at 23:00", { { 1, 7, 1320, 120 } }, at(3, 23, 0), true },
    { "daily 22-02 at 01:30", { { 1, 7, 1320, 120 } }, at(3, 1, 30), true },
    { "daily 22-02 at 02:00", { { 1, 7, 1320, 120 } }, at(3, 2, 0), true },
    { "daily 22-02 at 02:01", { { 1, 7, 1320, 120 } }, at(3, 2, 1), false },
    { "daily 22-02 at 12:00", { { 1, 7, 1320, 120 } }, at(3, 12, 0), false },
    { "Friday 22-02 on Saturday 01:00", { { 5, 5, 1320, 120 } }, at(6, 1, 0), true },
    { "Friday 22-02 on Friday 01:00", { { 5, 5, 1320, 120 } }, at(5, 1, 0), false },
    { "Friday 22-02 on Friday 22:00", { { 5, 5, 1320, 120 } }, at(5, 22, 0), true },
    { "Sunday 22-02 on Monday 01:00", { { 7, 7, 1320, 120 } }, at(1, 1, 0), true },
    { "Sunday 22-02 on Sunday 01:00", { { 7, 7, 1320, 120 } }, at(7, 1, 0), false },
};

TEST(TimeWindowTest, Table)
{
    vek::test::ManualClock clock;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        clock.set(row.now);
        EXPECT_EQ(vek::rest::isWithinTimeWindows(row.windows, &clock), row.expected);
    }
}

TEST(TimeWindowTest, SystemClockByDefault)
{
    EXPECT_TRUE(vek::rest::isWithinTimeWindows({ { 1, 7, 0, 1439 } }));
    EXPECT_FALSE(vek::rest::isWithinTimeWindows({}));
}

} // namespace
