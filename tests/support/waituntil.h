#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace vek::test {

// Spins the calling thread's event loop until the condition holds; false on time-out.
inline bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 20000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::yieldCurrentThread();
    }
    return true;
}

// Work on a thread of its own that the test waits for with a deadline. A wait that would hang ends the
// test program with a message naming `what` instead: the work still uses the test's objects, so it
// cannot be left behind.
class DeadlineThread
{
public:
    DeadlineThread(const char *what, std::function<void()> work)
        : m_what(what)
        , m_finished(m_done->get_future())
    {
        std::thread([work = std::move(work), done = m_done] {
            work();
            done->set_value();
        }).detach();
    }

    void finish(int timeoutMs = 5000)
    {
        if (m_finished.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready)
            return;
        std::fprintf(stderr, "FAILED: %s did not return within %d ms\n", m_what, timeoutMs);
        std::fflush(stderr);
        std::_Exit(1);
    }

private:
    const char *m_what;
    std::shared_ptr<std::promise<void>> m_done = std::make_shared<std::promise<void>>();
    std::future<void> m_finished;
};

inline void runWithDeadline(const char *what, std::function<void()> work, int timeoutMs = 5000)
{
    DeadlineThread(what, std::move(work)).finish(timeoutMs);
}

} // namespace vek::test
