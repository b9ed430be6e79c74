#include "common/rest/timewindow.h"

namespace vek::rest {

namespace {

bool dayInRange(const TimeWindow &window, qint32 day)
{
    if (window.fromDay <= window.toDay)
        return window.fromDay <= day && day <= window.toDay;
    return day >= window.fromDay || day <= window.toDay;
}

bool contains(const TimeWindow &window, qint32 day, qint32 minute)
{
    if (window.fromMinute <= window.toMinute)
        return dayInRange(window, day) && window.fromMinute <= minute && minute <= window.toMinute;
    // Over midnight: the evening part on the window's own days, the morning part on the day after each.
    const qint32 previousDay = day == 1 ? 7 : day - 1;
    return (dayInRange(window, day) && minute >= window.fromMinute)
        || (dayInRange(window, previousDay) && minute <= window.toMinute);
}

} // namespace

bool isWithinTimeWindows(const QList<TimeWindow> &windows, const Clock *clock)
{
    // One reading, so that day and minute cannot come from the two sides of midnight.
    const QDateTime now = clock->now().toLocalTime();
    const qint32 minute = now.time().hour() * 60 + now.time().minute();
    const qint32 day = now.date().dayOfWeek();
    for (const TimeWindow &window : windows) {
        if (contains(window, day, minute))
            return true;
    }
    return false;
}

} // namespace vek::rest
