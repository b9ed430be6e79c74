#include "common/platform/localsyslogclient.h"
#include "tempdir.h"

#include <QElapsedTimer>
#include <QFile>

#include <gtest/gtest.h>

#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using vek::platform::LocalSyslogClient;

namespace {

// The daemon's end of the socket.
class Receiver
{
public:
    explicit Receiver(const QString &path)
        : m_fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const QByteArray native = QFile::encodeName(path);
        std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
        m_bound = ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    }
    ~Receiver() { ::close(m_fd); }
    bool isBound() const { return m_bound; }
    QByteArray receive()
    {
        pollfd entry { m_fd, POLLIN, 0 };
        if (::poll(&entry, 1, 10000) != 1)
            return QByteArray();
        char buffer[4096];
        const ssize_t length = ::recv(m_fd, buffer, sizeof(buffer), 0);
        return length < 0 ? QByteArray() : QByteArray(buffer, int(length));
    }

private:
    int m_fd;
    bool m_bound = false;
};

TEST(LocalSyslogClientTest, SendsTheClassicSyslogForm)
{
    vek::test::TempDir dir;
    const QString path = dir.filePath(QStringLiteral("log.sock"));
    Receiver daemon(path);
    ASSERT_TRUE(daemon.isBound());
    LocalSyslogClient client(path);

    const QDateTime early(QDate(2024, 5, 1), QTime(9, 3, 4), Qt::LocalTime);
    ASSERT_TRUE(client.send(27, QStringLiteral("tarvex"), 4242, QStringLiteral("disk full, path='/ä'"), early));
    EXPECT_EQ(daemon.receive(), QByteArray("<27>May  1 09:03:04 tarvex[4242]: disk full, path='/\xc3\xa4'"));
    const QDateTime late(QDate(2024, 12, 24), QTime(23, 0, 59), Qt::LocalTime);
    ASSERT_TRUE(client.send(30, QStringLiteral("tarvex"), 1, QStringLiteral("x"), late));
    EXPECT_EQ(daemon.receive(), QByteArray("<30>Dec 24 23:00:59 tarvex[1]: x"));
}

TEST(LocalSyslogClientTest, NeverWaitsForAMissingOrFullDaemon)
{
    vek::test::TempDir dir;
    const QString path = dir.filePath(QStringLiteral("log.sock"));
    LocalSyslogClient client(path);
    EXPECT_FALSE(client.send(30, QStringLiteral("t"), 1, QStringLiteral("nobody")));

    // A daemon that reads nothing: its queue fills up, and from then on messages are refused at once.
    Receiver daemon(path);
    ASSERT_TRUE(daemon.isBound());
    QElapsedTimer timer;
    timer.start();
    int refused = 0;
    for (int i = 0; i < 100000 && refused == 0; ++i)
        refused += client.send(30, QStringLiteral("t"), 1, QString(512, QLatin1Char('x'))) ? 0 : 1;
    EXPECT_EQ(refused, 1);
    EXPECT_FALSE(daemon.receive().isEmpty());

    EXPECT_FALSE(LocalSyslogClient(dir.filePath(QString(200, QLatin1Char('p')))).send(30, "t", 1, "too long a path"));
}

TEST(LocalSyslogClientTest, DefaultPathCanBeRedirected)
{
    EXPECT_EQ(LocalSyslogClient::defaultSocketPath(), QStringLiteral("/dev/log"));
    LocalSyslogClient::setDefaultSocketPath(QStringLiteral("/tmp/elsewhere.sock"));
    EXPECT_EQ(LocalSyslogClient().socketPath(), QStringLiteral("/tmp/elsewhere.sock"));
    LocalSyslogClient::setDefaultSocketPath(QString());
    EXPECT_EQ(LocalSyslogClient().socketPath(), QStringLiteral("/dev/log"));
}

} // namespace
