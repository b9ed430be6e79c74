/*
 * Holds accesses to one file through fanotify permission events: the kernel suspends the accessing
 * thread until the thread running serve() answers. The constructor marks the file and starts that
 * thread, which reports the first event to waitForArrival() and keeps its answer back until
 * release(). The flags shared between the threads are guarded by the mutex, and a pipe wakes the
 * thread's poll() for the destructor.
 */
#include "heldfile.h"

#include <QFile>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

namespace vek::test {

HeldFile::HeldFile(const QString &path, Held held)
{
    // Where fanotify's permission events are not permitted (no CAP_SYS_ADMIN) or not built in, the test
    // skips what needs them; any other refusal is a failure.
    const auto refused = [this](const char *call) {
        // Saved first, because building the string may change errno.
        const int error = errno;
        const std::string text = std::string(call) + ": " + std::strerror(error);
        if (error == EPERM || error == EINVAL || error == ENOSYS)
            m_skipReason = "holding a file needs fanotify's permission events (CAP_SYS_ADMIN); " + text;
        else
            ADD_FAILURE() << text;
    };
    const int fanotify = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (fanotify < 0) {
        refused("fanotify_init");
        return;
    }
    const uint64_t mask = held == Opens ? FAN_OPEN_PERM : FAN_ACCESS_PERM;
    if (::fanotify_mark(fanotify, FAN_MARK_ADD, mask, AT_FDCWD, QFile::encodeName(path).constData()) != 0) {
        refused("fanotify_mark");
        ::close(fanotify);
        return;
    }
    // Set only once the mark is in place, so holds() stays false after either refusal, and before
    // the thread that polls it starts.
    m_fanotify = fanotify;
    EXPECT_EQ(::pipe2(m_stop, O_CLOEXEC), 0);
    m_thread = std::thread([this] { serve(); });
}

HeldFile::~HeldFile()
{
    if (!holds())
        return;
    // Must come before the join: serve() may be asleep on the condition variable, where the byte
    // in the pipe cannot wake it.
    release();
    (void)!::write(m_stop[1], "x", 1);
    m_thread.join();
    // Closing the group allows what it has not answered.
    ::close(m_fanotify);
    ::close(m_stop[0]);
    ::close(m_stop[1]);
}

bool HeldFile::waitForArrival(int timeoutMs)
{
    std::unique_lock locker(m_mutex);
    return m_changed.wait_for(locker, std::chrono::milliseconds(timeoutMs), [this] { return m_arrived; });
}

void HeldFile::release()
{
    const std::lock_guard locker(m_mutex);
    m_released = true;
    m_changed.notify_all();
}

void HeldFile::serve()
{
    for (;;) {
        pollfd polled[2] = { { m_fanotify, POLLIN, 0 }, { m_stop[0], POLLIN, 0 } };
        if (::poll(polled, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (polled[1].revents != 0)
            return;
        if ((polled[0].revents & POLLIN) == 0)
            continue;
        alignas(fanotify_event_metadata) char buffer[4096];
        ssize_t length = ::read(m_fanotify, buffer, sizeof buffer);
        if (length < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (length <= 0)
            return;
        for (auto *event = reinterpret_cast<fanotify_event_metadata *>(buffer); FAN_EVENT_OK(event, length);
             event = FAN_EVENT_NEXT(event, length)) {
            {
                // Once released, the predicate is true at once, so later events pass straight
                // through.
                std::unique_lock locker(m_mutex);
                m_arrived = true;
                m_changed.notify_all();
                m_changed.wait(locker, [this] { return m_released; });
            }
            // The event's descriptor tells the kernel which access is answered; it belongs to this
            // process and is closed after the answer.
            const fanotify_response response { event->fd, FAN_ALLOW };
            (void)!::write(m_fanotify, &response, sizeof response);
            if (event->fd >= 0)
                ::close(event->fd);
        }
    }
}

} // namespace vek::test
