#include "fifo.h"

#include "waituntil.h"

#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vek::test {

Fifo::Fifo(const QString &path, Writer writer)
    : m_path(path)
{
    const QByteArray native = QFile::encodeName(path);
    EXPECT_EQ(::mkfifo(native.constData(), 0600), 0) << "mkfifo: " << std::strerror(errno);
    // Open for reading and writing, so that opening it does not wait for a reader.
    if (writer == SilentWriter) {
        m_silentWriter = ::open(native.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(m_silentWriter, 0) << "open: " << std::strerror(errno);
    }
}

Fifo::~Fifo()
{
    letGo();
}

void Fifo::letGo()
{
    if (m_silentWriter >= 0)
        ::close(std::exchange(m_silentWriter, -1));
    // Succeeds only while a reader has it open or waits in its open.
    const int writer = ::open(QFile::encodeName(m_path).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0)
        ::close(writer);
}

bool returnsWithoutWaiting(const std::function<void()> &work, std::initializer_list<Fifo *> fifos, int timeoutMs)
{
    std::atomic<bool> returned { false };
    DeadlineThread thread("work on a FIFO", [&] {
        work();
        returned = true;
    });
    const bool inTime = waitUntil([&] { return returned.load(); }, timeoutMs);
    // Only work that waits is let go: a let-go ends a silent writer, which later calls may still need.
    // A reader may reach a FIFO only after an earlier let-go, so it is let go again until it returns.
    if (!inTime) {
        waitUntil(
            [&] {
                for (Fifo *fifo : fifos)
                    fifo->letGo();
                return returned.load();
            },
            30000);
    }
    thread.finish(1000);
    return inTime;
}

} // namespace vek::test
