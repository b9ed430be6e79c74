#pragma once

#include "common/base/basethread.h"
#include "common/base/sanitizerannotations.h"

#include <QDeadlineTimer>
#include <QThread>

namespace vek::update {

// A thread that does one piece of work, whose results its owner reads once wait() has returned. Qt ends
// the thread out of ThreadSanitizer's sight, so the end of the work is marked for the wait: owners wait
// through this class, not through QThread.
class OneShotThread : public QThread
{
public:
    bool wait(QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever))
    {
        const bool finished = QThread::wait(deadline);
        if (finished)
            sanitizerAcquire(this); // pairs with the end of run()
        return finished;
    }

protected:
    void run() final
    {
        work();
        releaseThreadOpenSslState();
        sanitizerRelease(this);
    }
    // The work; it must not throw.
    virtual void work() = 0;
};

} // namespace vek::update
