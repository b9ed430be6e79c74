#pragma once

#include "common/base/exception.h"
#include "common/base/sanitizerannotations.h"

#include <QThread>

#include <atomic>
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

    // QThread's wait, which also orders the whole run before what the caller does next, the thread's deletion
    // included: a thread that has already finished is waited for under Qt's own lock, which ThreadSanitizer
    // cannot see. Hides QThread's, so that every wait on a BaseThread marks it.
    bool wait(QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));
    bool wait(unsigned long time);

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

// Work run on a thread it borrows (a pool's) stands in for a thread of its own while the scope lasts: code
// on that thread then reports the work's thread object and polls the work's stop request too.
class BorrowedThreadScope
{
public:
    BorrowedThreadScope(QThread *work, const std::atomic<bool> *stopRequested);
    ~BorrowedThreadScope();
    BorrowedThreadScope(const BorrowedThreadScope &) = delete;
    BorrowedThreadScope &operator=(const BorrowedThreadScope &) = delete;

private:
    QThread *m_previousWork;
    const std::atomic<bool> *m_previousStop;
};

// The thread object of the work on the calling thread: the borrowing work's, else the calling QThread.
QThread *currentWorkThread();
// Whether the work on the calling thread has been asked to stop: through the borrowing work's request or
// through an interruption request to the calling QThread.
bool isCurrentWorkInterrupted();

// Frees what OpenSSL keeps for the calling thread (its error queue, its random generators). Every thread
// of ours calls it as its work ends: OpenSSL would free it from a thread-exit destructor that runs only
// after the owner's wait has returned, and at the end of a process that can come after OpenSSL's own
// clean-up, which leaves it unfreed.
void releaseThreadOpenSslState();

} // namespace vek
