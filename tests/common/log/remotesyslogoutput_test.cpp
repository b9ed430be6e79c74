#include "common/base/exception.h"
#include "common/log/remotesyslogformatter.h"
#include "common/log/remotesyslogoutput.h"
#include "outputtestutil.h"

#include <QDeadlineTimer>
#include <QNetworkDatagram>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace vek::test;

namespace {

constexpr int WaitMs = 10000;

TEST(RemoteSyslogOutputTest, UrlTable)
{
    struct Row
    {
        const char *name;
        const char *url;
        const char *error; // empty when the URL is accepted
        bool tcp;
        quint16 port;
    };
    const Row rows[] = {
        { "udp_with_port", "udp://127.0.0.1:5514", "", false, 5514 },
        { "tcp_with_host_name", "tcp://logs.example.org:601", "", true, 601 },
        { "no_port_means_514", "udp://logs.example.org", "", false, 514 },
        { "other_scheme", "http://127.0.0.1:514", "Invalid scheme in URL: http", false, 0 },
        { "no_scheme", "Local", "Invalid scheme in URL: ", false, 0 },
        { "port_out_of_range", "udp://127.0.0.1:99999", "The given URL is invalid: udp://127.0.0.1:99999", false, 0 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        try {
            Log::RemoteSyslogOutput output(QString::fromLatin1(row.url), std::make_unique<MessageOnlyFormatter>());
            EXPECT_STREQ(row.error, "");
            EXPECT_EQ(output.isTcp(), row.tcp);
            EXPECT_EQ(output.port(), row.port);
        } catch (const vek::InvalidValueException &e) {
            EXPECT_EQ(e.message(), QString::fromLatin1(row.error));
        }
    }
}

TEST(RemoteSyslogOutputTest, UdpSendsOneExactDatagramPerLine)
{
    QUdpSocket receiver;
    ASSERT_TRUE(receiver.bind(QHostAddress::LocalHost, 0));
    Log::LogIdentity identity;
    identity.hostName = QStringLiteral("loghost");
    identity.applicationName = QStringLiteral("tarvex");
    identity.processId = 4242;
    const qint64 time = QDateTime(QDate(2024, 5, 1), QTime(7, 3, 4, 5), Qt::UTC).toMSecsSinceEpoch();

    Log::RemoteSyslogOutput output(QStringLiteral("udp://127.0.0.1:%1").arg(receiver.localPort()),
        std::make_unique<Log::RemoteSyslogFormatter>(false, identity));
    output.start();
    output.write(makeRecord(QStringLiteral("Started"), Log::Info, 7, time));
    output.write(makeRecord(QStringLiteral("two\nlines"), Log::Error, 8, time, { { "k", "v\nw" } }));

    QList<QByteArray> datagrams;
    QDeadlineTimer deadline(WaitMs);
    while (datagrams.size() < 2 && !deadline.hasExpired()) {
        if (receiver.hasPendingDatagrams() || receiver.waitForReadyRead(100)) {
            while (receiver.hasPendingDatagrams())
                datagrams.append(receiver.receiveDatagram().data());
        }
    }
    EXPECT_EQ(datagrams,
        (QList<QByteArray> { "<30> 2024-05-01T07:03:04Z loghost tarvex[4242] Started [msgid: 7]\n",
            "<27> 2024-05-01T07:03:04Z loghost tarvex[4242] two lines, k='v w' [msgid: 8]\n" }));
}

// A TCP port that is reserved for the test but refuses connections until listen() is called, so no other
// program can take it while the receiver is down.
class ReservedTcpPort
{
public:
    ReservedTcpPort()
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), length) == 0
            && ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~ReservedTcpPort()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    quint16 port() const { return m_port; }

    // Starts listening; the server takes the socket over.
    bool listen(QTcpServer *server)
    {
        if (::listen(m_fd, 8) != 0 || !server->setSocketDescriptor(m_fd))
            return false;
        m_fd = -1;
        return true;
    }

private:
    int m_fd;
    quint16 m_port = 0;
};

QStringList readLines(QTcpSocket *socket, int count, int timeoutMs)
{
    QStringList lines;
    QByteArray buffer;
    QDeadlineTimer deadline(timeoutMs);
    while (lines.size() < count && !deadline.hasExpired()) {
        if (socket->bytesAvailable() == 0 && !socket->waitForReadyRead(100)) {
            if (socket->state() != QAbstractSocket::ConnectedState)
                break;
            continue;
        }
        buffer += socket->readAll();
        int end;
        while ((end = buffer.indexOf('\n')) >= 0) {
            lines.append(QString::fromUtf8(buffer.left(end)));
            buffer.remove(0, end + 1);
        }
    }
    return lines;
}

TEST(RemoteSyslogOutputTest, TcpKeepsTheNewestLinesWhileDownAndSendsThemOnceInOrder)
{
    ReservedTcpPort port;
    ASSERT_NE(port.port(), 0);
    QtMessageCollector messages;
    auto output = std::make_unique<Log::RemoteSyslogOutput>(
        QStringLiteral("tcp://127.0.0.1:%1").arg(port.port()), std::make_unique<MessageOnlyFormatter>());
    output->setReconnectInterval(20);
    output->start();
    for (int i = 1; i <= 1500; ++i)
        output->write(makeRecord(QStringLiteral("line %1").arg(i)));
    QDeadlineTimer queued(WaitMs);
    while (output->pendingCount() > 0 && !queued.hasExpired())
        QThread::msleep(5);
    ASSERT_EQ(output->pendingCount(), 0);
    // The server may listen only once the output has found it down: on a busy machine the first attempt
    // could otherwise still be under way and succeed.
    QDeadlineTimer refused(WaitMs);
    while (messages.messages(QtWarningMsg).isEmpty() && !refused.hasExpired())
        QThread::msleep(5);

    QTcpServer server;
    ASSERT_TRUE(port.listen(&server));
    ASSERT_TRUE(server.waitForNewConnection(WaitMs));
    std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());
    ASSERT_TRUE(peer);

    QStringList expected;
    for (int i = 501; i <= 1500; ++i)
        expected.append(QStringLiteral("line %1").arg(i));
    QStringList lines = readLines(peer.get(), 1000, WaitMs);
    EXPECT_EQ(lines, expected);

    // Once connected, lines go straight out; at the stop nothing is sent twice.
    output->write(makeRecord(QStringLiteral("connected")));
    lines = readLines(peer.get(), 1, WaitMs);
    EXPECT_EQ(lines, QStringList { "connected" });
    output.reset();
    EXPECT_EQ(readLines(peer.get(), 1, 500), QStringList());

    const QStringList warnings = messages.messages(QtWarningMsg);
    ASSERT_FALSE(warnings.isEmpty());
    EXPECT_TRUE(warnings.first().startsWith(
        QStringLiteral("Connection attempt to remote syslog server failed: tcp://127.0.0.1:%1 (error: ")
            .arg(port.port())))
        << warnings.first().toStdString();
    EXPECT_TRUE(messages.messages(QtInfoMsg).contains(QStringLiteral("Connect remote syslog server OK")));
}

} // namespace
