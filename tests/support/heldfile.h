#pragma once

#include <QString>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace vek::test {

// Holds every open, or every read, of one file until the test lets it go, as a slow file system would: a
// permission event of fanotify(7), answered by a thread of its own. Needs CAP_SYS_ADMIN, which root lacks
// in a default container: there it holds nothing, and the test skips what needs it (see holds()).
class HeldFile
{
public:
    enum Held { Opens, Reads };

    HeldFile(const QString &path, Held held);
    // Lets go whatever it still holds.
    ~HeldFile();
    HeldFile(const HeldFile &) = delete;
    HeldFile &operator=(const HeldFile &) = delete;

    // False where this kernel does not let the tests hold a file; skipReason() says why.
    bool holds() const { return m_fanotify >= 0; }
    const std::string &skipReason() const { return m_skipReason; }

    // False when nothing was held within the time.
    bool waitForArrival(int timeoutMs = 10000);
    // Lets the held access and every later one go on.
    void release();

private:
    void serve();

    int m_fanotify = -1;
    std::string m_skipReason;
    int m_stop[2] = { -1, -1 };
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_arrived = false;
    bool m_released = false;
};

} // namespace vek::test
