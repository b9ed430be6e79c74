#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <chrono>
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

// Runs work on a thread of its own and waits at most timeoutMs for it to return. False when it has not: the
// thread is left behind, blocked, so that a call that would hang fails the test in seconds instead.
inline bool finishesWithin(std::function<void()> work, int timeoutMs = 5000)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([work = std::move(work), done] {
        work();
        done->set_value();
    }).detach();
    return finished.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
}

} // namespace vek::test
