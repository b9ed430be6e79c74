#pragma once

#include "common/base/basethread.h"

namespace vek {

// A worker that lives in its own thread and runs an event loop there, so that signals queued to it and
// its slots execute on the worker thread.
class EventLoopThread : public BaseThread
{
    Q_OBJECT

public:
    EventLoopThread();

protected:
    // prepare(), then the event loop until quit(); a failing prepare() means no event loop.
    void execute() override;
    // Set-up on the worker thread before the event loop: timers, sockets and network managers made here
    // belong to the worker thread.
    virtual void prepare();
};

} // namespace vek
