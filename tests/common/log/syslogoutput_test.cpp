#include "common/log/syslogformatter.h"
#include "common/log/syslogoutput.h"
#include "common/platform/eventlogsink.h"
#include "outputtestutil.h"
#include "tempdir.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace vek::test;

namespace {

// A local syslog daemon's socket, at a path of the test's choosing.
class DatagramReceiver
{
public:
    explicit DatagramReceiver(const QString &path)
        : m_fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const QByteArray native = QFile::encodeName(path);
        std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
        m_bound = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    }
    ~DatagramReceiver()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isBound() const { return m_bound; }

    // The next datagram, or a null array after the time-out.
    QByteArray receive(int timeoutMs = 10000)
    {
        pollfd entry { m_fd, POLLIN, 0 };
        if (::poll(&entry, 1, timeoutMs) != 1)
            return QByteArray();
        QByteArray buffer(65536, Qt::Uninitialized);
        const ssize_t length = ::recv(m_fd, buffer.data(), size_t(buffer.size()), 0);
        return length < 0 ? QByteArray() : buffer.left(length);
    }

private:
    int m_fd;
    bool m_bound = false;
};

TEST(SyslogOutputTest, SendsEachLineAsOneDatagramWithPriorityAndIdentity)
{
    TempDir dir;
    const QString socketPath = dir.filePath(QStringLiteral("log.sock"));
    DatagramReceiver daemon(socketPath);
    ASSERT_TRUE(daemon.isBound());

    Log::SyslogOutput output(std::make_unique<Log::SyslogFormatter>(), socketPath);
    output.start();
    output.write(makeRecord(QStringLiteral("two\nlines"), Log::Warning, 77));
    output.write(makeRecord(QStringLiteral("debug"), Log::Debug, 78));

    const QString prefix = QStringLiteral("^<%1>[A-Z][a-z]{2} [ 1-3]\\d \\d\\d:\\d\\d:\\d\\d %2\\[%3\\]: ");
    const QString ident = QRegularExpression::escape(vek::platform::EventLogSink::serviceName());
    const QString pid = QString::number(QCoreApplication::applicationPid());
    const QString first = QString::fromUtf8(daemon.receive());
    EXPECT_TRUE(QRegularExpression(prefix.arg(28).arg(ident, pid)
        + QStringLiteral("\\[WARNING\\] [0-9. :]{23}: \\(common\\.test\\) two lines \\[msgid: 77\\]$"))
                    .match(first)
                    .hasMatch())
        << first.toStdString();
    const QString second = QString::fromUtf8(daemon.receive());
    EXPECT_TRUE(QRegularExpression(
        prefix.arg(31).arg(ident, pid) + QStringLiteral(".*\\(common\\.test\\) debug \\[msgid: 78\\]$"))
                    .match(second)
                    .hasMatch())
        << second.toStdString();
}

// No daemon listening: every line is dropped, none waits, and the output goes on.
TEST(SyslogOutputTest, WithoutADaemonLinesAreDroppedWithoutWaiting)
{
    TempDir dir;
    const QString socketPath = dir.filePath(QStringLiteral("log.sock"));
    auto output = std::make_unique<Log::SyslogOutput>(std::make_unique<Log::SyslogFormatter>(), socketPath);
    output->start();
    for (int i = 0; i < 100; ++i)
        output->write(makeRecord(QStringLiteral("nobody listens")));
    output->stop();
    ASSERT_TRUE(output->wait(QDeadlineTimer(10000)));
    EXPECT_EQ(output->pendingCount(), 0);

    // A daemon that starts later gets what is written from then on.
    DatagramReceiver daemon(socketPath);
    ASSERT_TRUE(daemon.isBound());
    output = std::make_unique<Log::SyslogOutput>(std::make_unique<Log::SyslogFormatter>(), socketPath);
    output->start();
    output->write(makeRecord(QStringLiteral("now")));
    EXPECT_TRUE(daemon.receive().endsWith("now [msgid: 1]"));
}

} // namespace
