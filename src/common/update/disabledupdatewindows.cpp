#include "common/update/disabledupdatewindows.h"

#include <QVariantMap>

#include <algorithm>

namespace vek::update {

namespace {

constexpr qint32 MinutesPerDay = 24 * 60;
constexpr qint32 LastMinuteOfWeek = 7 * MinutesPerDay - 1;
constexpr qint32 LastMinuteOfDay = MinutesPerDay - 1;

qint32 weekMinute(const QVariantMap &period, const QString &key)
{
    const qlonglong minute = period.value(key, 0).toLongLong();
    return qint32(std::clamp<qlonglong>(minute, 0, LastMinuteOfWeek));
}

} // namespace

QList<rest::TimeWindow> disabledUpdateWindows(const QVariantList &periods)
{
    QList<rest::TimeWindow> windows;
    for (const QVariant &element : periods) {
        const QVariantMap period = element.toMap();
        const qint32 from = weekMinute(period, QStringLiteral("from"));
        const qint32 to = weekMinute(period, QStringLiteral("to"));
        if (from > to)
            continue;
        const qint32 fromDay = from / MinutesPerDay + 1;
        const qint32 toDay = to / MinutesPerDay + 1;
        const qint32 fromMinute = from % MinutesPerDay;
        const qint32 toMinute = to % MinutesPerDay;
        // A window is one range of minutes on each of its days, never one that runs over midnight, so a
        // span over days is cut at its midnights.
        if (fromDay == toDay) {
            windows.append({ fromDay, toDay, fromMinute, toMinute });
            continue;
        }
        windows.append({ fromDay, fromDay, fromMinute, LastMinuteOfDay });
        if (toDay - fromDay > 1)
            windows.append({ fromDay + 1, toDay - 1, 0, LastMinuteOfDay });
        windows.append({ toDay, toDay, 0, toMinute });
    }
    return windows;
}

} // namespace vek::update
