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
    m_fanotify = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    EXPECT_GE(m_fanotify, 0) << "fanotify_init: " << std::strerror(errno);
    EXPECT_EQ(::pipe2(m_stop, O_CLOEXEC), 0);
    const uint64_t mask = held == Opens ? FAN_OPEN_PERM : FAN_ACCESS_PERM;
    EXPECT_EQ(::fanotify_mark(m_fanotify, FAN_MARK_ADD, mask, AT_FDCWD, QFile::encodeName(path).constData()), 0)
        << "fanotify_mark: " << std::strerror(errno);
    m_thread = std::thread([this] { serve(); });
}

HeldFile::~HeldFile()
{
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
                std::unique_lock locker(m_mutex);
                m_arrived = true;
                m_changed.notify_all();
                m_changed.wait(locker, [this] { return m_released; });
            }
            const fanotify_response response { event->fd, FAN_ALLOW };
            (void)!::write(m_fanotify, &response, sizeof response);
            if (event->fd >= 0)
                ::close(event->fd);
        }
    }
}

} // namespace vek::test
