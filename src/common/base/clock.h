#pragma once

#include <QDateTime>

namespace vek {

// Source of the current time; timers and rotations take one so tests can move time.
class Clock
{
public:
    virtual ~Clock() = default;
    virtual QDateTime now() const = 0;

    // The process-wide system clock.
    static const Clock *system();
};

} // namespace vek
