#include "common/base/exception.h"
#include "common/log/remotesyslogformatter.h"
#include "common/log/remotesyslogoutput.h"
#include "outputtestutil.h"
#include "waituntil.h"

#include <QDeadlineTimer>
#include <QNetworkDatagram>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace vek::test;

namespace Log {

class RemoteSyslogOutputTestAccess
{
public:
    // Output thread only, where the socket lives.
    static const QAbstractSocket *socket(const RemoteSyslogOutput &output) { return output.m_socket.get(); }
};

} // namespace Log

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

// Notes after each line, on the output thread, the most its connection held: bytes not yet sent, and bytes
// received and not yet read.
class ObservedSyslogOutput : public Log::RemoteSyslogOutput
{
public:
    using RemoteSyslogOutput::RemoteSyslogOutput;
    ~ObservedSyslogOutput() override
    {
        stop();
        wait();
    }

    std::atomic<qint64> mostUnsent { 0 };
    std::atomic<qint64> mostUnread { 0 };
    std::atomic<int> lines { 0 };

protected:
    void writeLine(qint32 level, const QString &line) override
    {
        RemoteSyslogOutput::writeLine(level, line);
        if (const QAbstractSocket *socket = Log::RemoteSyslogOutputTestAccess::socket(*this)) {
            mostUnsent = std::max(mostUnsent.load(), socket->bytesToWrite());
            mostUnread = std::max(mostUnread.load(), socket->bytesAvailable());
        }
        ++lines;
    }
};

TEST(RemoteSyslogOutputTest, TcpKeepsTheNewestLinesWhileDownAndSendsThemOnceInOrder)
{
    struct Row
    {
        const char *name;
        int logged; // while the server is down
        int fillerSize; // characters behind each line's number
        int meanwhile; // lines logged once connected, before the server reads
        bool stopOnceConnected;
        bool meanwhileDropped; // some of those find the queue full
    };
    const Row rows[] = {
        { "short_lines_newest_kept", 1500, 0, 1, false, false },
        // More than the connection may hold unsent at once: the kept lines wait for room rather than go.
        { "kept_lines_past_the_unsent_bound", Log::RemoteSyslogOutput::MaxQueuedLines, 5000, 1, false, false },
        // More than the kernel takes besides: many still wait when the connection is up, the lines logged
        // meanwhile wait behind them up to the queue's count, and all that waits gets the stop's time to leave.
        { "kept_lines_still_waiting_at_the_stop", Log::RemoteSyslogOutput::MaxQueuedLines, 10000, 1000, true, true },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ReservedTcpPort port;
        ASSERT_NE(port.port(), 0);
        QtMessageCollector messages;
        auto output = std::make_unique<ObservedSyslogOutput>(
            QStringLiteral("tcp://127.0.0.1:%1").arg(port.port()), std::make_unique<MessageOnlyFormatter>());
        output->setReconnectInterval(20);
        output->start();
        const QString filler(row.fillerSize, QLatin1Char('x'));
        for (int i = 1; i <= row.logged; ++i)
            output->write(makeRecord(QStringLiteral("line %1").arg(i) + filler));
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
        // Logged once connected, before the server has read anything: behind the kept lines, never ahead.
        const QString connectedOk = QStringLiteral("Connect remote syslog server OK");
        QDeadlineTimer connected(WaitMs);
        while (!messages.messages(QtInfoMsg).contains(connectedOk) && !connected.hasExpired())
            QThread::msleep(5);
        for (int i = 1; i <= row.meanwhile; ++i)
            output->write(makeRecord(QStringLiteral("meanwhile %1").arg(i)));
        QDeadlineTimer written(WaitMs);
        while (output->lines < row.logged + row.meanwhile && !written.hasExpired())
            QThread::msleep(5);
        // The output closes the connection once it has sent what it could.
        if (row.stopOnceConnected)
            output->stop();

        QStringList expected;
        for (int i = row.logged - Log::RemoteSyslogOutput::MaxQueuedLines + 1; i <= row.logged; ++i)
            expected.append(QStringLiteral("line %1").arg(i));
        QStringList lines = readLines(peer.get(), int(expected.size()) + row.meanwhile, WaitMs);
        const int dropped = int(expected.size()) + row.meanwhile - int(lines.size());
        // Without the filler, so that a failure prints short lines; a line cut short shows as it came.
        for (QString &line : lines)
            line = line.endsWith(filler) ? line.chopped(filler.size()) : line.left(40);
        // Of the lines logged meanwhile, those that found the queue full were dropped: the last ones, or, where the
        // queue drained while they were logged, some in between. The others follow the kept lines, the first one
        // first, in order and each once.
        const qsizetype kept = expected.size();
        int next = 1;
        for (qsizetype i = kept; i < lines.size() && next <= row.meanwhile; ++i) {
            while (i > kept && next < row.meanwhile && lines.at(i) != QStringLiteral("meanwhile %1").arg(next))
                ++next;
            expected.append(QStringLiteral("meanwhile %1").arg(next++));
        }
        EXPECT_EQ(lines.join(QLatin1Char('\n')).toStdString(), expected.join(QLatin1Char('\n')).toStdString());
        EXPECT_EQ(dropped > 0, row.meanwhileDropped) << dropped;
        // Not merely for the kept lines still waiting: the queue has room behind them.
        EXPECT_LT(dropped, row.meanwhile);
        EXPECT_LE(output->mostUnsent.load(), Log::RemoteSyslogOutput::MaxPendingBytes);

        // Once connected, lines go straight out; at the stop nothing is sent twice.
        if (!row.stopOnceConnected) {
            output->write(makeRecord(QStringLiteral("connected")));
            lines = readLines(peer.get(), 1, WaitMs);
            EXPECT_EQ(lines, QStringList { "connected" });
        }
        output.reset();
        EXPECT_EQ(readLines(peer.get(), 1, 500), QStringList());

        const QStringList warnings = messages.messages(QtWarningMsg);
        ASSERT_FALSE(warnings.isEmpty());
        EXPECT_TRUE(warnings.first().startsWith(
            QStringLiteral("Connection attempt to remote syslog server failed: tcp://127.0.0.1:%1 (error: ")
                .arg(port.port())))
            << warnings.first().toStdString();
        const QString dropReport = dropped > 0
            ? QStringLiteral("Remote syslog output dropped %1 lines that the server did not take in time").arg(dropped)
            : QString();
        EXPECT_EQ(warnings.filter(QStringLiteral("Remote syslog output dropped")).join(QLatin1Char('|')).toStdString(),
            dropReport.toStdString());
        EXPECT_TRUE(messages.messages(QtInfoMsg).contains(connectedOk));
    }
}

// A server on loopback with a small receive window, so that what it does not read soon waits at the output,
// and its one connection from an output that is connected.
struct ConnectedServer
{
    QtMessageCollector messages;
    QTcpServer server;
    std::unique_ptr<ObservedSyslogOutput> output;
    std::unique_ptr<QTcpSocket> peer;

    bool connect()
    {
        const int window = 64 * 1024;
        if (!server.listen(QHostAddress::LocalHost)
            || ::setsockopt(int(server.socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &window, sizeof(window)) != 0)
            return false;
        output = std::make_unique<ObservedSyslogOutput>(
            QStringLiteral("tcp://127.0.0.1:%1").arg(server.serverPort()), std::make_unique<MessageOnlyFormatter>());
        output->start();
        if (!server.waitForNewConnection(WaitMs))
            return false;
        peer.reset(server.nextPendingConnection());
        if (!peer)
            return false;
        // Events run while the test waits: what it has not read stays in the receive window.
        peer->setReadBufferSize(window);
        return waitUntil([this] { return !messages.messages(QtInfoMsg).isEmpty(); }, WaitMs);
    }

    // Reads what has come, or waits a little for more; complete lines only.
    QStringList read()
    {
        if (peer->bytesAvailable() == 0)
            peer->waitForReadyRead(100);
        m_partial += peer->readAll();
        QStringList lines;
        int end;
        while ((end = m_partial.indexOf('\n')) >= 0) {
            lines.append(QString::fromUtf8(m_partial.left(end)));
            m_partial.remove(0, end + 1);
        }
        return lines;
    }

private:
    QByteArray m_partial;
};

TEST(RemoteSyslogOutputTest, TcpServerThatStopsReadingLeavesAtMostTheBoundUnsent)
{
    ConnectedServer s;
    ASSERT_TRUE(s.connect());
    // Lines of 32 KiB while the server reads nothing: until the output holds what it may, after whatever the
    // kernel took, and then 2 MiB more.
    const QString filler(32 * 1024, QLatin1Char('x'));
    const qint64 lineBytes = filler.size() + 16;
    int count = 0;
    const auto writeLines = [&](int lines) {
        for (int i = 0; i < lines; ++i, ++count)
            s.output->write(makeRecord(QString::number(count) + QLatin1Char(' ') + filler));
        return waitUntil([&] { return s.output->lines == count; }, WaitMs);
    };
    while (s.output->mostUnsent < Log::RemoteSyslogOutput::MaxPendingBytes - 2 * lineBytes && count < 4096)
        ASSERT_TRUE(writeLines(32));
    ASSERT_TRUE(writeLines(64));
    EXPECT_LE(s.output->mostUnsent.load(), Log::RemoteSyslogOutput::MaxPendingBytes);

    // Once the server reads again, what was held goes out, then the drops are reported and lines flow again.
    const auto dropReports
        = [&] { return s.messages.messages(QtWarningMsg).filter(QStringLiteral("Remote syslog output dropped")); };
    QStringList received;
    QDeadlineTimer drained(WaitMs);
    while (dropReports().isEmpty() && !drained.hasExpired())
        received += s.read();
    s.output->write(makeRecord(QStringLiteral("after")));
    QDeadlineTimer after(WaitMs);
    while (!received.contains(QStringLiteral("after")) && !after.hasExpired())
        received += s.read();
    ASSERT_FALSE(received.isEmpty());
    EXPECT_EQ(received.takeLast(), QStringLiteral("after"));

    // Whole lines, in order; the dropped ones are counted.
    int previous = -1;
    for (const QString &line : std::as_const(received)) {
        const int number = line.section(QLatin1Char(' '), 0, 0).toInt();
        EXPECT_GT(number, previous);
        EXPECT_TRUE(line.section(QLatin1Char(' '), 1) == filler) << number;
        previous = number;
    }
    const int dropped = count - int(received.size());
    EXPECT_GT(dropped, 0);
    // Once, with the count.
    EXPECT_EQ(dropReports().join(QLatin1Char('|')).toStdString(),
        QStringLiteral("Remote syslog output dropped %1 lines that the server did not take in time")
            .arg(dropped)
            .toStdString());
}

TEST(RemoteSyslogOutputTest, TcpWhatTheServerSendsIsReadAndThrownAway)
{
    ConnectedServer s;
    ASSERT_TRUE(s.connect());
    const QByteArray chunk(1024 * 1024, 'y');
    const int chunks = 16;
    for (int i = 0; i < chunks; ++i)
        s.peer->write(chunk);
    QDeadlineTimer sent(WaitMs);
    while (s.peer->bytesToWrite() > 0 && !sent.hasExpired())
        s.peer->waitForBytesWritten(100);
    ASSERT_EQ(s.peer->bytesToWrite(), 0);
    // The output takes what came while it writes lines; none of it stays.
    QStringList received;
    for (int i = 0; i < 20; ++i) {
        s.output->write(makeRecord(QStringLiteral("line %1").arg(i)));
        QThread::msleep(10);
    }
    QDeadlineTimer deadline(WaitMs);
    while (received.size() < 20 && !deadline.hasExpired())
        received += s.read();
    EXPECT_EQ(received.size(), 20);
    EXPECT_EQ(received.value(19), QStringLiteral("line 19"));
    EXPECT_EQ(s.output->mostUnread.load(), 0);
}

} // namespace
