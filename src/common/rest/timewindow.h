#pragma once

#include "common/base/clock.h"

#include <QList>

namespace vek::rest {

// A weekly period: on every day from fromDay to toDay (1 Monday .. 7 Sunday, wrapping over the week's end
// when fromDay > toDay) the minutes of the day from fromMinute to toMinute, both included. When toMinute
// is below fromMinute the period runs over midnight into the following day.
struct TimeWindow
{
    qint32 fromDay = 0;
    qint32 toDay = 0;
    qint32 fromMinute = 0;
    qint32 toMinute = 0;
};

// True when the clock's local day and minute lie in at least one window.
bool isWithinTimeWindows(const QList<TimeWindow> &windows, const Clock *clock = Clock::system());

} // namespace vek::rest
