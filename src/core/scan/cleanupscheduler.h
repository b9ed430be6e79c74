#pragma once

#include "common/base/clock.h"
#include "core/scan/scheduler.h"

namespace vek::core {

// A scheduler whose every firing calls its receivers again and again, until they report that nothing is
// left or its time budget, the burst, is used up; the burst shrinks after work that finished early and
// grows after work that used it up.
class CleanupScheduler : public Scheduler
{
    Q_OBJECT

public:
    // Bounds and steps of the burst, in milliseconds.
    static constexpr int MinimumBurst = 100;
    static constexpr int MaximumBurst = 1500;
    static constexpr int BurstStep = 50;

    // The clock measures the burst.
    explicit CleanupScheduler(const Clock *clock = Clock::system());
    ~CleanupScheduler() override;

    float burst() const { return m_burst; }

Q_SIGNALS:
    // Receivers run within the firing, so they must be connected directly; each sets `finished` when it has
    // nothing more to do. Never the plain timeout() of the base.
    void timeout(bool &finished);

public Q_SLOTS:
    virtual void increaseBurst();
    virtual void decreaseBurst();
    void cleanup_internal_timeout_slot();

private:
    const Clock *const m_clock;
    float m_burst = float(MinimumBurst);
};

} // namespace vek::core
