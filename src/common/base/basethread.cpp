#include "common/base/basethread.h"

#include "common/log/debugtext.h"
#include "common/log/log.h"

#include <openssl/crypto.h>

#include <limits>

namespace vek {

namespace {

// How often a thread that outlives the bounded stop wait is reported while it is waited for.
constexpr unsigned long LateThreadReportMs = 10000;

thread_local QThread *t_borrowingWork = nullptr;
thread_local const std::atomic<bool> *t_borrowingStop = nullptr;

} // namespace

BaseThread::BaseThread()
    : QThread(nullptr)
{
}

BaseThread::~BaseThread() = default;

void BaseThread::run()
{
    try {
        execute();
    } catch (const Exception &e) {
        m_exception.reset(e.clone());
    } catch (...) {
        m_exception.reset(
            new Exception(QStringLiteral("Unknown exception occurred on thread %1")
                              .arg(QStringLiteral(", %1='%2'").arg(QStringLiteral("id"), Log::debugText(this)))));
    }
    finalize();
    releaseThreadOpenSslState();
    // The owner learns of the end through QThread's own wait, which ThreadSanitizer cannot see into.
    sanitizerRelease(this);
}

void BaseThread::execute() { }

void BaseThread::finalize() { }

bool BaseThread::wait(QDeadlineTimer deadline)
{
    if (!QThread::wait(deadline))
        return false;
    sanitizerAcquire(this); // pairs with the end of run()
    return true;
}

bool BaseThread::wait(unsigned long time)
{
    return wait(time == std::numeric_limits<unsigned long>::max() ? QDeadlineTimer(QDeadlineTimer::Forever)
                                                                  : QDeadlineTimer(time));
}

void BaseThread::setExceptionAndThrow(Exception *exception)
{
    m_exception.reset(exception);
    throw Exception(*exception);
}

void BaseThread::stopAndWait()
{
    // What the owner did before the stop happens before the worker's wind-down; Qt's quit() orders the two
    // where ThreadSanitizer cannot see it (see EventLoopThread::execute).
    sanitizerRelease(this);
    requestInterruption();
    quit();
    if (QThread::currentThread() == this)
        return; // asked from its own work: it cannot wait for itself
    if (!wait(StopWaitMs)) {
        // The owner deletes the worker next, and destroying a running thread ends the process.
        const QString id = Log::debugText(this);
        do {
            VEK_LOG_WARNING(834, "common.base", "Thread is still running, waiting for it to finish", { "id", id });
        } while (!wait(LateThreadReportMs));
    }
    if (isFinished() && m_exception)
        VEK_LOG_ERROR(833, "common.base", "Exception has been caught", { "message", m_exception->message() });
}

BorrowedThreadScope::BorrowedThreadScope(QThread *work, const std::atomic<bool> *stopRequested)
    : m_previousWork(t_borrowingWork)
    , m_previousStop(t_borrowingStop)
{
    t_borrowingWork = work;
    t_borrowingStop = stopRequested;
}

BorrowedThreadScope::~BorrowedThreadScope()
{
    t_borrowingWork = m_previousWork;
    t_borrowingStop = m_previousStop;
}

QThread *currentWorkThread()
{
    return t_borrowingWork ? t_borrowingWork : QThread::currentThread();
}

bool isCurrentWorkInterrupted()
{
    if (t_borrowingStop && t_borrowingStop->load(std::memory_order_acquire))
        return true;
    return QThread::currentThread()->isInterruptionRequested();
}

void releaseThreadOpenSslState()
{
    OPENSSL_thread_stop();
}

} // namespace vek
