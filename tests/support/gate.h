#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vek::test {

// Holds work on another thread at a known point until the test lets it go. Standard primitives, which
// ThreadSanitizer sees through.
class Gate
{
public:
    // On the held thread: reports the arrival and waits until the gate is opened.
    void pass()
    {
        std::unique_lock locker(m_mutex);
        m_arrived = true;
        m_changed.notify_all();
        m_changed.wait(locker, [this] { return m_open; });
    }

    // False when nothing arrived within the time.
    bool waitForArrival(int timeoutMs = 10000)
    {
        std::unique_lock locker(m_mutex);
        return m_changed.wait_for(locker, std::chrono::milliseconds(timeoutMs), [this] { return m_arrived; });
    }

    void open()
    {
        std::lock_guard locker(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_arrived = false;
    bool m_open = false;
};

} // namespace vek::test
