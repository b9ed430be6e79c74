#pragma once

#include "qthandoffscope.h"

#include <QObject>
#include <QTcpServer>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>

namespace vek::test {

// Lowers the soft descriptor limit to the lowest free descriptor, plus `spare` for descriptors the test itself
// opens next, so that the next descriptor the process asks for beyond those is refused, until the server's
// next accept has failed. The sanitizers' own checks need descriptors too, so the limit is restored at once,
// inside the failing accept, on whichever thread the server runs.
class DescriptorShortage
{
public:
    explicit DescriptorShortage(QTcpServer *server, int spare = 0)
    {
        {
            // The server's thread reads the handler once the kernel, unseen by ThreadSanitizer, has failed it.
            [[maybe_unused]] const QtHandOffScope handOff;
            m_connection = QObject::connect(server, &QTcpServer::acceptError, [this] {
                sanitizerAcquire(this);
                end();
            });
        }
        lower(spare);
    }
    // For a server that says nothing of a failed accept: lasts until end().
    explicit DescriptorShortage(int spare) { lower(spare); }
    ~DescriptorShortage()
    {
        QObject::disconnect(m_connection);
        end();
    }
    DescriptorShortage(const DescriptorShortage &) = delete;
    DescriptorShortage &operator=(const DescriptorShortage &) = delete;

    bool active() const { return m_active; }
    // Once, from whichever thread comes first; the flag hands the saved limit over.
    void end()
    {
        if (m_active.exchange(false))
            ::setrlimit(RLIMIT_NOFILE, &m_saved);
    }

private:
    void lower(int spare)
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowestFree);
        rlimit lowered = m_saved;
        lowered.rlim_cur = rlim_t(lowestFree + spare);
        m_active = lowestFree >= 0 && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
        sanitizerRelease(this);
    }

    rlimit m_saved {};
    std::atomic<bool> m_active { false };
    QMetaObject::Connection m_connection;
};

} // namespace vek::test
