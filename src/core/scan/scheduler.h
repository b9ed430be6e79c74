#pragma once

#include <QObject>
#include <QTimer>

namespace vek::core {

// Fires again and again on a single-shot timer whose pause its users lengthen or shorten within bounds;
// each firing shortens the next pause by one step. Lives in the thread that made it, without a thread of
// its own.
class Scheduler : public QObject
{
    Q_OBJECT

public:
    // Milliseconds; the interval is a float, started truncated to whole milliseconds.
    struct IntervalSettings
    {
        int minimum = 100;
        int maximum = 4000;
        int step = 500;
        float interval = 100.0f;
    };

    Scheduler();
    explicit Scheduler(const IntervalSettings &settings);
    ~Scheduler() override;

    float interval() const { return m_settings.interval; }
    // The whole milliseconds the timer was last started with.
    int timerInterval() const { return m_timer.interval(); }

Q_SIGNALS:
    // Not emitted here: a user may connect it to start(), to start the scheduler from another thread.
    void start_signal();
    void timeout();

public Q_SLOTS:
    void start();
    void stop();
    // Back to the minimum interval, not to the settings' starting one.
    void resetAndStart();
    virtual void increaseInterval();
    virtual void decreaseInterval();
    // Applies the upper bound; a negative factor is floored at the minimum.
    virtual void increaseIntervalWithFactor(float factor);
    void increaseIntervalWithFactor();
    void internal_timeout_slot();

protected:
    QTimer &timer() { return m_timer; }

    // Value plus step, capped at the upper bound, and value minus step, floored at the lower one.
    static float boundedIncrease(float value, float step, int upper);
    static float boundedDecrease(float value, float step, int lower);

private:
    QTimer m_timer;
    IntervalSettings m_settings;
};

} // namespace vek::core
