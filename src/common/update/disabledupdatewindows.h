#pragma once

#include "common/rest/timewindow.h"

#include <QList>
#include <QVariantList>

namespace vek::update {

// The weekly windows of the "disabledupdate" setting, one set that holds back scheduled downloads, the
// pickup folder, test cycles and exports. Each period {"from", "to"} counts minutes of the week from
// Monday 00:00 local time, "to" included; a missing value is 0, and values outside the week are clamped
// into it. A period whose "from" lies after its "to" (which the setting's validator refuses) gives no
// window.
QList<rest::TimeWindow> disabledUpdateWindows(const QVariantList &periods);

} // namespace vek::update
