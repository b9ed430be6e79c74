#pragma once

#include "common/base/exception.h"
#include "common/base/sanitizerannotations.h"

#include <QThread>

#include <memory>

namespace vek {

// Base of the worker threads: runs one work function and keeps the exception that ended it, so that
// the owner can report it once the thread has stopped.
class BaseThread : public QThread
{
    Q_OBJECT

public:
    BaseThread();
    ~BaseThread() override;

    // Owner's thread: asks for interruption, quits the event loop and waits for the thread to finish, then
    // logs the kept exception. A thread that outlives the bounded wait is waited for further, with a log
    // line, so that the owner can always delete it afterwards.
    void stopAndWait();

    // Inside execute(): keeps the given heap-allocated exception (taking ownership) and throws a copy of it.
    [[noreturn]] void setExceptionAndThrow(Exception *exception);

    // The exception that ended the last run, or null. Read it only after the thread has finished.
    const Exception *exception() const
    {
        sanitizerAcquire(this); // pairs with the end of run()
        return m_exception.get();
    }

    static constexpr int StopWaitMs = 1000;

protected:
    void run() override;
    // The work; runs on the worker thread. Loops poll isInterruptionRequested().
    virtual void execute();
    // Runs on the worker thread after execute(), also when it threw. Must not throw.
    virtual void finalize();

private:
    std::unique_ptr<Exception> m_exception; // written by the worker, read by the owner after isFinished()
};

} // namespace vek
