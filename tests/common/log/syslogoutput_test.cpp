/*
 * Runs a syslog output against a datagram socket in a temporary directory. Each record passes
 * through the formatter, is sent from the output's queue and is read back from the receiver, which
 * must be bound before anything is written. The other test has no receiver at first and shows that
 * the queue still empties.
 */
#include "common/log/syslogformatter.h"
#include "common/log/syslogoutput.h"
#include "common/platform/eventlogsink.h"
#include "datagramreceiver.h"
#include "outputtestutil.h"
#include "tempdir.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>


using namespace vek::test;

namespace {

TEST(SyslogOutputTest, SendsEachLineAsOneDatagramWithPriorityAndIdentity)
{
    TempDir dir;
    const QString socketPath = dir.filePath(QStringLiteral("log.sock"));
    vek::test::DatagramReceiver daemon(socketPath);
    ASSERT_TRUE(daemon.isBound());

    Log::SyslogOutput output(std::make_unique<Log::SyslogFormatter>(), socketPath);
    output.start();
    output.write(makeRecord(QStringLiteral("two\nlines"), Log::Warning, 77));
    output.write(makeRecord(QStringLiteral("debug"), Log::Debug, 78));

    // The day is padded with a blank, hence [ 1-3] before its last digit. The first arg() fills %1
    // with the priority; the two-argument call then fills %2 and %3 in one pass, so the identity
    // is not searched for place markers.
    const QString prefix = QStringLiteral("^<%1>[A-Z][a-z]{2} [ 1-3]\\d \\d\\d:\\d\\d:\\d\\d %2\\[%3\\]: ");
    const QString ident = QRegularExpression::escape(vek::platform::EventLogSink::serviceName());
    const QString pid = QString::number(QCoreApplication::applicationPid());
    const QString first = QString::fromUtf8(daemon.receive());
    // A syslog priority is facility * 8 + severity: 3 * 8 + 4 = 28 for a warning, 3 * 8 + 7 = 31
    // for debug. The line break in "two\nlines" must arrive as a blank, keeping the record on one
    // line.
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
    // The records written before stop() must still be worked off: the thread has to end within the
    // deadline and leave nothing pending.
    output->stop();
    ASSERT_TRUE(output->wait(QDeadlineTimer(10000)));
    EXPECT_EQ(output->pendingCount(), 0);

    // A daemon that starts later gets what is written from then on.
    vek::test::DatagramReceiver daemon(socketPath);
    ASSERT_TRUE(daemon.isBound());
    output = std::make_unique<Log::SyslogOutput>(std::make_unique<Log::SyslogFormatter>(), socketPath);
    output->start();
    output->write(makeRecord(QStringLiteral("now")));
    EXPECT_TRUE(daemon.receive().endsWith("now [msgid: 1]"));
}

} // namespace
