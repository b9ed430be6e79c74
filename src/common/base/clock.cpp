/*
 * Implements the system clock as one shared object, created on first use and never deleted by
 * callers.
 */
#include "common/base/clock.h"

namespace vek {

namespace {
class SystemClock final : public Clock
{
public:
    QDateTime now() const override { return QDateTime::currentDateTime(); }
};
} // namespace

const Clock *Clock::system()
{
    static const SystemClock clock;
    return &clock;
}

} // namespace vek
