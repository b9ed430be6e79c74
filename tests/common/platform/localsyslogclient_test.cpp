/*
 * Checks the client that sends single messages to the local syslog socket. send() builds the line
 * and returns whether the socket took it, without waiting when nobody listens or the receiver's
 * queue is full. The default socket path is shared by the whole process and can be replaced.
 */
#include "common/platform/localsyslogclient.h"
#include "datagramreceiver.h"
#include "tempdir.h"

#include <QElapsedTimer>
#include <QFile>

#include <gtest/gtest.h>


using vek::platform::LocalSyslogClient;

namespace {

TEST(LocalSyslogClientTest, SendsTheClassicSyslogForm)
{
    vek::test::TempDir dir;
    const QString path = dir.filePath(QStringLiteral("log.sock"));
    vek::test::DatagramReceiver daemon(path);
    ASSERT_TRUE(daemon.isBound());
    LocalSyslogClient client(path);

    const QDateTime early(QDate(2024, 5, 1), QTime(9, 3, 4), Qt::LocalTime);
    // The priority is facility * 8 + severity, here 3 * 8 + 3 = 27. A one-digit day is padded with
    // a blank ("May  1") but the hour with a zero, and "ä" goes out as the two UTF-8 bytes C3 A4.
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
    // The same client is used again below once a daemon is bound, so a failed send must not make
    // it unusable.
    EXPECT_FALSE(client.send(30, QStringLiteral("t"), 1, QStringLiteral("nobody")));

    // A daemon that reads nothing: its queue fills up, and from then on messages are refused at once.
    vek::test::DatagramReceiver daemon(path);
    ASSERT_TRUE(daemon.isBound());
    QElapsedTimer timer;
    timer.start();
    // The loop ends at the first refusal, so the count is 0 or 1; 0 would mean that all 100000
    // sends were accepted.
    int refused = 0;
    for (int i = 0; i < 100000 && refused == 0; ++i)
        refused += client.send(30, QStringLiteral("t"), 1, QString(512, QLatin1Char('x'))) ? 0 : 1;
    EXPECT_EQ(refused, 1);
    EXPECT_FALSE(daemon.receive().isEmpty());

    // A Unix socket address has room for only about a hundred bytes of path, so this name must
    // make send() fail and not be cut short.
    EXPECT_FALSE(LocalSyslogClient(dir.filePath(QString(200, QLatin1Char('p')))).send(30, "t", 1, "too long a path"));
}

TEST(LocalSyslogClientTest, DefaultPathCanBeRedirected)
{
    EXPECT_EQ(LocalSyslogClient::defaultSocketPath(), QStringLiteral("/dev/log"));
    LocalSyslogClient::setDefaultSocketPath(QStringLiteral("/tmp/elsewhere.sock"));
    EXPECT_EQ(LocalSyslogClient().socketPath(), QStringLiteral("/tmp/elsewhere.sock"));
    // A null path brings back the built-in default, which later tests in this process rely on.
    LocalSyslogClient::setDefaultSocketPath(QString());
    EXPECT_EQ(LocalSyslogClient().socketPath(), QStringLiteral("/dev/log"));
}

} // namespace
