/*
 * Serves a settable time behind a mutex, so that a test can move the clock on one thread while
 * other code reads it on another.
 */
#pragma once

#include "common/base/clock.h"

#include <QMutex>

namespace vek::test {

// A clock that moves only when the test says so.
class ManualClock : public Clock
{
public:
    explicit ManualClock(const QDateTime &start = QDateTime(QDate(2024, 1, 15), QTime(12, 0)))
        : m_now(start)
    {
    }

    QDateTime now() const override
    {
        QMutexLocker lock(&m_mutex);
        return m_now;
    }
    void set(const QDateTime &time)
    {
        QMutexLocker lock(&m_mutex);
        m_now = time;
    }
    void advanceMs(qint64 ms)
    {
        QMutexLocker lock(&m_mutex);
        // A negative ms moves the clock back.
        m_now = m_now.addMSecs(ms);
    }

private:
    mutable QMutex m_mutex;
    QDateTime m_now;
};

} // namespace vek::test
