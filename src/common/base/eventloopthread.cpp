#include "common/base/eventloopthread.h"

namespace vek {

EventLoopThread::EventLoopThread()
{
    // Queued signals, timers and sockets of this object belong to the worker thread from the start.
    moveToThread(this);
}

void EventLoopThread::execute()
{
    prepare();
    if (!exception()) {
        exec();
        sanitizerAcquire(this); // pairs with stopAndWait(), which ended the loop
    }
}

void EventLoopThread::prepare() { }

} // namespace vek
