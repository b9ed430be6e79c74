/*
 * Feeds JSON lists of periods through disabledUpdateWindows and checks the resulting windows at
 * chosen minutes of the week. A table row pairs one JSON text with probes, minutes at which the
 * right answer is known. The test converts the text once, then sets a ManualClock to the local
 * time of each probe and asks isWithinTimeWindows. Conversion and lookup are therefore tested as a
 * pair, while the shape of the windows gets a check of its own.
 */
#include "common/base/commonfunctions.h"
#include "common/update/disabledupdatewindows.h"
#include "manualclock.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using vek::rest::TimeWindow;

// Minutes of the week from Monday 00:00.
constexpr int Day = 24 * 60;
constexpr int Mon = 0, Tue = Day, Wed = 2 * Day, Thu = 3 * Day, Fri = 4 * Day, Sat = 5 * Day, Sun = 6 * Day;
// For example, at(Tue, 17, 1) is 1440 + 1020 + 1 = 2461. Nothing is range-checked, so callers keep
// to hours 0 to 23 and minutes 0 to 59.
constexpr int at(int day, int hour, int minute = 0)
{
    return day + hour * 60 + minute;
}

struct Probe
{
    int weekMinute;
    bool disabled;
};

struct WindowRow
{
    const char *name;
    const char *periods; // the setting's JSON list
    std::vector<Probe> probes;
};

// Local time, as the windows are: a week in January, far from any clock change.
QDateTime localTimeOf(int weekMinute)
{
    // 1 January 2024 is a Monday, so the day number can be added to it directly. 2461 gives day 1,
    // hour 1021 / 60 = 17 and minute 1; taking % 60 of the whole value works because a day is a
    // whole number of hours.
    return QDateTime(QDate(2024, 1, 1).addDays(weekMinute / Day), QTime(weekMinute % Day / 60, weekMinute % 60));
}

TEST(DisabledUpdateWindowsTest, PeriodsHoldTheirMinutesOfTheWeek)
{
    // Bounds are inclusive minutes from 0 to 10079: 1920 to 2460 is Tuesday 08:00 to 17:00, with
    // 17:00 itself still disabled. A missing bound counts as 0, so a lone "from" of 30 runs from
    // 30 to 0 and gives no window, while a lone "to" of 30 covers 31 minutes.
    const WindowRow rows[] = {
        { "no period", "[]", { { Mon, false }, { at(Wed, 12), false } } },
        { "empty period is Monday 00:00", "[{}]", { { Mon, true }, { Mon + 1, false }, { at(Sun, 23, 59), false } } },
        { "from equal to to is one minute", R"([{"from": 600, "to": 600}])",
            { { at(Mon, 9, 59), false }, { at(Mon, 10), true }, { at(Mon, 10, 1), false }, { at(Tue, 10), false } } },
        { "within one day, to included", R"([{"from": 1920, "to": 2460}])",
            { { at(Tue, 7, 59), false }, { at(Tue, 8), true }, { at(Tue, 17), true }, { at(Tue, 17, 1), false },
                { at(Wed, 9), false }, { at(Mon, 9), false } } },
        { "over one midnight", R"([{"from": 1320, "to": 1560}])",
            { { at(Mon, 21, 59), false }, { at(Mon, 22), true }, { at(Mon, 23, 59), true }, { Tue, true },
                { at(Tue, 2), true }, { at(Tue, 2, 1), false }, { at(Mon, 1), false }, { at(Tue, 23), false },
                { at(Wed, 1), false } } },
        { "over several days", R"([{"from": 2640, "to": 6120}])",
            { { at(Tue, 19, 59), false }, { at(Tue, 20), true }, { at(Wed, 3), true }, { at(Thu, 12), true },
                { Fri, true }, { at(Fri, 6), true }, { at(Fri, 6, 1), false }, { at(Tue, 10), false },
                { at(Fri, 23), false }, { at(Sat, 3), false } } },
        { "whole week", R"([{"from": 0, "to": 10079}])",
            { { Mon, true }, { at(Thu, 12), true }, { at(Sun, 23, 59), true } } },
        { "values clamped into the week", R"([{"from": -30, "to": 20000}])",
            { { Mon, true }, { at(Sun, 23, 59), true } } },
        { "both below the week: Monday 00:00", R"([{"from": -10, "to": -5}])", { { Mon, true }, { Mon + 1, false } } },
        { "both after the week: Sunday 23:59", R"([{"from": 12000, "to": 15000}])",
            { { at(Sun, 23, 59), true }, { at(Sun, 23, 58), false }, { Mon, false } } },
        { "ending with the week does not run into Monday", R"([{"from": 7920, "to": 10079}])",
            { { at(Sat, 11, 59), false }, { at(Sat, 12), true }, { at(Sun, 23, 59), true }, { Mon, false } } },
        { "from after to gives no window", R"([{"from": 10020, "to": 60}])",
            { { at(Sun, 23, 30), false }, { at(Mon, 0, 30), false }, { at(Thu, 12), false } } },
        { "several periods", R"([{"from": 0, "to": 59}, {"from": 7200, "to": 7259}])",
            { { at(Mon, 0, 30), true }, { at(Sat, 0, 30), true }, { at(Mon, 1, 30), false },
                { at(Fri, 0, 30), false } } },
        { "only from given", R"([{"from": 30}])", { { Mon, false }, { at(Mon, 0, 30), false } } },
        { "only to given", R"([{"to": 30}])", { { Mon, true }, { at(Mon, 0, 30), true }, { at(Mon, 0, 31), false } } },
    };
    for (const WindowRow &row : rows) {
        SCOPED_TRACE(row.name);
        const QList<TimeWindow> windows
            = vek::update::disabledUpdateWindows(vek::jsonToVariantList(QString::fromLatin1(row.periods)));
        for (const TimeWindow &window : windows) {
            // A window that ends before it starts would be read as running over midnight.
            EXPECT_LE(window.fromDay, window.toDay);
            // Monday 22:00 to Tuesday 02:00 thus cannot come back as one window, since 1320 is
            // greater than 120.
            EXPECT_LE(window.fromMinute, window.toMinute);
        }
        for (const Probe &probe : row.probes) {
            SCOPED_TRACE(probe.weekMinute);
            const vek::test::ManualClock clock(localTimeOf(probe.weekMinute));
            EXPECT_EQ(vek::rest::isWithinTimeWindows(windows, &clock), probe.disabled);
        }
    }
}

} // namespace
