// The process-wide logger's outputs as the configuration loaders build them on every sync.
#include "common/base/exception.h"
#include "common/config/commonconfigloader.h"
#include "common/log/cefformatter.h"
#include "common/log/log.h"
#include "common/log/loggercantopenfile.h"
#include "common/log/logoutput.h"
#include "common/log/remotesyslogcefformatter.h"
#include "common/log/remotesyslogformatter.h"
#include "common/log/remotesyslogoutput.h"
#include "common/log/siemcefformatter.h"
#include "common/log/streamformatter.h"
#include "common/log/streamoutput.h"
#include "common/log/syslogcefformatter.h"
#include "common/log/syslogformatter.h"
#include "common/log/syslogoutput.h"
#include "common/log/wineventformatter.h"
#include "common/log/wineventlogoutput.h"
#include "common/platform/localsyslogclient.h"
#include "fakes/recordingeventlogsink.h"
#include "inifile.h"
#include "loopbackport.h"
#include "tempdir.h"

#include <QFile>
#include <QNetworkDatagram>
#include <QPointer>
#include <QSettings>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <typeinfo>

using namespace vek::test;
using Entries = std::vector<std::pair<QString, QString>>;

namespace {

// Inherits the constructors and sync() and supplies only the product name, so the tests drive the
// loader's own set-up code.
class AcmeLoader : public vek::config::CommonConfigLoader
{
public:
    using CommonConfigLoader::CommonConfigLoader;
    QString productName() const override { return QStringLiteral("acme"); }
};

// What one registered output is, in words: "<output>:<formatter>:<level>[:<detail>]".
QString describe(qint32 level, const Log::LogOutput *output)
{
    // typeid compares the exact dynamic type, so a derived formatter never matches the branch of
    // its base. A formatter class that has no branch leaves "?" in the text, which makes the
    // comparison with the expected list fail visibly.
    const Log::LogFormatter *formatter = output->formatter();
    QString kind = QStringLiteral("?");
    // The most derived classes first.
    if (typeid(*formatter) == typeid(Log::StreamFormatter))
        kind = QStringLiteral("Stream");
    else if (typeid(*formatter) == typeid(Log::WinEventFormatter))
        kind = QStringLiteral("WinEvent");
    else if (typeid(*formatter) == typeid(Log::SyslogFormatter))
        kind = QStringLiteral("Syslog");
    else if (typeid(*formatter) == typeid(Log::RemoteSyslogFormatter))
        kind = QStringLiteral("RemoteSyslog");
    else if (typeid(*formatter) == typeid(Log::SiemCEFFormatter))
        kind = QStringLiteral("SiemCEF");
    else if (typeid(*formatter) == typeid(Log::SyslogCEFFormatter))
        kind = QStringLiteral("SyslogCEF");
    else if (typeid(*formatter) == typeid(Log::RemoteSyslogCEFFormatter))
        kind = QStringLiteral("RemoteSyslogCEF");
    kind += formatter->localTime() ? QStringLiteral("(local)") : QStringLiteral("(utc)");

    QString what = QStringLiteral("?");
    QString detail;
    // An empty path marks a stream output that writes to the console. Only files and remote
    // targets get a detail; a file is shown by its bare name because the temporary directory
    // differs from run to run.
    if (auto *stream = dynamic_cast<const Log::StreamOutput *>(output)) {
        what = stream->path().isEmpty() ? QStringLiteral("console") : QStringLiteral("file");
        if (!stream->path().isEmpty())
            detail
                = QFileInfo(stream->path()).fileName() + (stream->rotates() ? QStringLiteral("+rotation") : QString());
    } else if (dynamic_cast<const Log::WinEventLogOutput *>(output)) {
        what = QStringLiteral("eventlog");
    } else if (dynamic_cast<const Log::SyslogOutput *>(output)) {
        what = QStringLiteral("syslog");
    } else if (auto *remote = dynamic_cast<const Log::RemoteSyslogOutput *>(output)) {
        what = QStringLiteral("remote");
        detail = remote->url().toString();
    }
    // levelName() pads its labels to seven characters, hence the trimming: a rotating a.log at
    // Log::Info comes out as "file:Stream(local):INFO:a.log+rotation".
    QString text = QStringLiteral("%1:%2:%3").arg(what, kind, Log::levelName(level).trimmed());
    if (!detail.isEmpty())
        text += QLatin1Char(':') + detail;
    return text;
}

// Keeps the order in which the logger lists its outputs, so comparing the result with a
// QStringList checks the order as well as the contents.
QStringList registeredOutputs()
{
    QStringList result;
    for (const auto &[level, output] : Log::Logger::instance()->registeredOutputs())
        result.append(describe(level, output));
    return result;
}

// Replaces what the outputs would reach outside the process: the event log becomes a recording
// sink, the local syslog socket a path in the temporary directory, and the remote receiver a UDP
// socket on the loopback interface. The logger and both defaults are process-wide, so TearDown()
// has to undo everything that SetUp() and the tests put there.
class LoggerSetupTest : public TempDirTest
{
protected:
    void SetUp() override
    {
        journal = std::make_shared<RecordingEventLogSink::Journal>();
        // Each sink the factory makes shares the fixture's journal, because the lambda holds its
        // own shared_ptr to it. A test can therefore set journal->refuse after this point and
        // still affect sinks that are created later.
        vek::platform::EventLogSink::setDefaultFactory(
            [journal = journal] { return std::make_unique<RecordingEventLogSink>(journal); });
        vek::platform::LocalSyslogClient::setDefaultSocketPath(tmp.filePath(QStringLiteral("log.sock")));
        // Port 0 lets the system pick a free port, which is read back for the target URL. Tests
        // running side by side then don't collide.
        ASSERT_TRUE(udp.bind(QHostAddress::LocalHost, 0));
        udpTarget = QStringLiteral("udp://127.0.0.1:%1").arg(udp.localPort());
    }

    void TearDown() override
    {
        // The logger outlives the fixture, so outputs left registered would carry over into the
        // next test and keep using a file in this test's temporary directory.
        Log::Logger::instance()->removeAllOutputs();
        vek::platform::EventLogSink::setDefaultFactory(nullptr);
        vek::platform::LocalSyslogClient::setDefaultSocketPath(QString());
    }

    // Writes the configuration and syncs a loader on it, as a product does after loading.
    void sync(const Entries &entries)
    {
        const QString path = tmp.writeFile(QStringLiteral("config.ini"), iniText(entries));
        QSettings source(path, QSettings::IniFormat);
        // The source is declared first because the loader works on a pointer to it. Both end with
        // this function, while the outputs that the sync registered stay with the process-wide
        // logger.
        AcmeLoader loader(&source, vek::config::SourceKind::IniFile, path);
        loader.sync();
    }

    // The failure sync() leaves with, as "<exception>: <message>", or "ok".
    std::string syncOutcome(const Entries &entries)
    {
        // Turning the exception into text lets one table hold successes and failures alike. An
        // exception type without a handler here passes through and fails the test.
        try {
            sync(entries);
            return "ok";
        } catch (const vek::MissingKeyException &e) {
            return "MissingKeyException: " + e.message().toStdString();
        } catch (const vek::InvalidValueException &e) {
            return "InvalidValueException: " + e.message().toStdString();
        } catch (const Log::LoggerCantOpenFile &e) {
            // The part from ", error:" on is cut off because the system's own wording follows it.
            // If the marker is absent, indexOf() gives -1 and left(-1) keeps the whole message.
            return "LoggerCantOpenFile: " + e.message().left(e.message().indexOf(", error:")).toStdString();
        } catch (const Log::LoggerException &e) {
            return "LoggerException: " + e.message().toStdString();
        }
    }

    // Only builds a path in the temporary directory; nothing is created, so a test can check
    // afterwards whether the set-up made the file.
    QString file(const char *name) const { return tmp.filePath(QString::fromLatin1(name)); }

    std::shared_ptr<RecordingEventLogSink::Journal> journal;
    QUdpSocket udp;
    QString udpTarget;
};

TEST_F(LoggerSetupTest, OutputsFormattersAndOrderFromTheConfiguration)
{
    struct Row
    {
        const char *name;
        Entries entries;
        QStringList expected;
    };
    // The TCP output is expected in the list all the same: registering a remote target must not
    // depend on a connection being made.
    const vek::test::LoopbackPort tcpPort; // nothing listens
    const QString tcpTarget = QStringLiteral("tcp://127.0.0.1:%1").arg(tcpPort.number());
    // The kinds come out as event log, file, console, syslog, whatever the order of the entries.
    // Syslog targets keep the order they have within their value: "local," first gives syslog
    // before remote, and udpTarget first gives the reverse. Without CEF only the remote syslog
    // formatter uses UTC, though no time zone is configured; with CEF, logger/local_timezone
    // decides for all of them, and leaving it out means UTC, as in cef_utc.
    const Row rows[] = {
        { "nothing_configured", {}, {} },
        { "plain_everything",
            { { "logger/syslog", "local," + udpTarget + "," + tcpTarget }, { "logger/syslog_level", "error" },
                { "internal/console_level", "debug" }, { "logger/logfile", file("a.log") },
                { "logger/loglevel", "info" }, { "logger/log_rotation", "true" },
                { "logger/wineventlog_level", "warning" } },
            { "eventlog:WinEvent(local):WARNING", "file:Stream(local):INFO:a.log+rotation",
                "console:Stream(local):DEBUG", "syslog:Syslog(local):ERROR",
                "remote:RemoteSyslog(utc):ERROR:" + udpTarget, "remote:RemoteSyslog(utc):ERROR:" + tcpTarget } },
        { "cef_everything_local_time",
            { { "logger/cef", "true" }, { "logger/local_timezone", "true" }, { "logger/wineventlog_level", "info" },
                { "logger/logfile", file("b.log") }, { "logger/loglevel", "dump_internal" },
                { "internal/console_level", "error" }, { "logger/syslog", udpTarget + ",local" },
                { "logger/syslog_level", "debug" } },
            { "eventlog:SiemCEF(local):INFO", "file:SiemCEF(local):DUMP:b.log", "console:SiemCEF(local):ERROR",
                "remote:RemoteSyslogCEF(local):DEBUG:" + udpTarget, "syslog:SyslogCEF(local):DEBUG" } },
        { "cef_utc", { { "logger/cef", "1" }, { "logger/logfile", file("c.log") }, { "logger/loglevel", "warning" } },
            { "file:SiemCEF(utc):WARNING:c.log" } },
    };
    // Nothing is removed between the rows, so each one also has to replace the outputs of the row
    // before it.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(syncOutcome(row.entries), "ok");
        EXPECT_EQ(registeredOutputs(), row.expected);
    }
}

TEST_F(LoggerSetupTest, OverridesApplyToEveryOutputAndOutliveAnEmptySetup)
{
    // In the override value, 55 is given a level and 1234 is not. An id without a level counts as
    // an error, so 1234 becomes Log::Error and 55 becomes Log::Debug.
    const Entries withOverride { { "logger/logfile", file("a.log") }, { "logger/loglevel", "info" },
        { "logger/override", "1234,55:debug" } };
    ASSERT_EQ(syncOutcome(withOverride), "ok");
    Log::Logger *logger = Log::Logger::instance();
    EXPECT_EQ(logger->levelFor(1234, Log::Info), Log::Error);
    EXPECT_EQ(logger->levelFor(55, Log::Error), Log::Debug);
    // The override replaces the level passed in, even when that lowers it: 55 logged as an error
    // counts as debug, and the only output takes info and above, so the record is not admitted.
    EXPECT_FALSE(logger->admits(55, Log::Error));

    // Without any output the set-up hands no overrides over, so the earlier ones stay.
    ASSERT_EQ(syncOutcome({}), "ok");
    EXPECT_TRUE(registeredOutputs().isEmpty());
    EXPECT_EQ(logger->levelFor(1234, Log::Info), Log::Error);

    ASSERT_EQ(syncOutcome({ { "logger/logfile", file("a.log") }, { "logger/loglevel", "info" } }), "ok");
    // This set-up has an output but no override key. It hands over an empty set of overrides,
    // which clears the earlier ones, and 1234 is back at the level it is logged with.
    EXPECT_EQ(logger->levelFor(1234, Log::Info), Log::Info);
}

// A set-up that fails part-way leaves the outputs that were in place running, and says why.
TEST_F(LoggerSetupTest, ABrokenSetupKeepsThePreviousOutputs)
{
    const QString good = file("good.log");
    const Entries working { { "logger/logfile", good }, { "logger/loglevel", "info" } };
    struct Row
    {
        const char *name;
        Entries entries;
        std::string outcome;
        bool opensFile = false; // the failure comes after the new file output was made
    };
    // The outcome also pins down the order of the steps. A bad logger/cef, a missing level and a
    // bad override are all found before x.log is opened. The syslog targets are read after the
    // file output has been made, so local_in_capitals fails with x.log already on disk.
    const Row rows[] = {
        { "cef_not_a_boolean", { { "logger/cef", "yes" }, { "logger/logfile", file("x.log") } },
            "InvalidValueException: Invalid value for \"logger/cef\": \"yes\"" },
        { "file_without_level", { { "logger/logfile", file("x.log") } },
            "MissingKeyException: Trying to access the following key 'logger/loglevel', but it does not exist" },
        { "override_in_capitals",
            { { "logger/override", "12:INFO" }, { "logger/logfile", file("x.log") }, { "logger/loglevel", "info" } },
            "LoggerException: Trying to use invalid log level 'INFO'" },
        { "bad_level", { { "internal/console_level", "verbose" } },
            "LoggerException: Trying to use invalid log level 'verbose'" },
        { "local_in_capitals",
            { { "logger/logfile", file("x.log") }, { "logger/loglevel", "info" }, { "logger/syslog", "Local" },
                { "logger/syslog_level", "info" } },
            "InvalidValueException: Invalid scheme in URL: ", true },
        { "file_cannot_be_opened", { { "logger/logfile", file("missing/x.log") }, { "logger/loglevel", "info" } },
            "LoggerCantOpenFile: Can't open log file for writing: " + file("missing/x.log").toStdString() },
        { "event_log_refuses", { { "logger/wineventlog_level", "info" } },
            "LoggerException: Can't register to event log" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Every row starts again from the working set, so a row that did damage can't change the
        // result of the next.
        ASSERT_EQ(syncOutcome(working), "ok");
        const auto before = Log::Logger::instance()->registeredOutputs();
        ASSERT_EQ(before.size(), 1u);
        // Comparing the stored pointers later would not reveal that the object behind them had
        // been deleted. A QPointer turns null when that happens.
        const QPointer<const QObject> output(before.front().second);

        // An earlier row may have left x.log behind, and the existence check below must only see
        // what this row does.
        QFile::remove(file("x.log"));
        // Only the event log row makes the sink refuse. Converting the name to QByteArray compares
        // the characters instead of the pointers, and the flag is reset right after the sync so
        // that it can't reach later rows.
        journal->refuse = QByteArray(row.name) == "event_log_refuses";
        EXPECT_EQ(syncOutcome(row.entries), row.outcome);
        journal->refuse = false;

        EXPECT_EQ(Log::Logger::instance()->registeredOutputs(), before);
        EXPECT_FALSE(output.isNull());
        EXPECT_EQ(QFile::exists(file("x.log")), row.opensFile);
        // Shows that the kept output still works and isn't merely still registered. The row's name
        // in the message lets the check at the end tell which failure lost a line.
        VEK_LOG_INFO(4100, "common.test", QStringLiteral("after %1").arg(QLatin1String(row.name)));
    }
    // Records are written on the output's own thread, so the file is read only after the outputs
    // have been removed, which lets them write what is still queued.
    Log::Logger::instance()->removeAllOutputs();

    QFile written(good);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(written.readAll());
    // Each round opened good.log anew, so finding the lines of all the rows also shows that
    // opening the file keeps what is already in it.
    for (const Row &row : rows)
        EXPECT_TRUE(text.contains(QStringLiteral(") after %1 [msgid: 4100]").arg(QLatin1String(row.name)))) << row.name;
}

TEST_F(LoggerSetupTest, EverySyncBuildsAFreshSetAndRetiresTheOldOne)
{
    const Entries entries { { "logger/logfile", file("a.log") }, { "logger/loglevel", "info" },
        { "logger/syslog", udpTarget }, { "logger/syslog_level", "info" } };
    ASSERT_EQ(syncOutcome(entries), "ok");
    // QPointers are kept instead of the outputs themselves, since the next sync is expected to
    // delete them.
    QList<QPointer<const QObject>> first;
    for (const auto &entry : Log::Logger::instance()->registeredOutputs())
        first.append(entry.second);
    VEK_LOG_WARNING(4101, "common.test", "first");

    ASSERT_EQ(syncOutcome(entries), "ok");
    // The old outputs have to be gone by the time sync() returns, not at some later moment.
    for (const QPointer<const QObject> &old : first)
        EXPECT_TRUE(old.isNull());
    // One file and one remote output: a set added to the old one instead of replacing it would
    // give four.
    EXPECT_EQ(Log::Logger::instance()->registeredOutputs().size(), 2u);
    VEK_LOG_WARNING(4101, "common.test", "second");
    Log::Logger::instance()->removeAllOutputs();

    QFile written(file("a.log"));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(written.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // One line for each record. Had the first set stayed registered beside the second, "second"
    // would have been written twice.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(") first [msgid: 4101]")));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(") second [msgid: 4101]")));

    // The same records went to the remote receiver, once each.
    QList<QByteArray> datagrams;
    // Pending datagrams are looked for before waiting, so one that has already arrived costs no
    // time. Each wait is limited to ten seconds, after which the loop ends and the size check
    // fails. The inner loop takes everything that is there, so a repeated record that has already
    // arrived raises the count above two.
    while (datagrams.size() < 2 && (udp.hasPendingDatagrams() || udp.waitForReadyRead(10000))) {
        while (udp.hasPendingDatagrams())
            datagrams.append(udp.receiveDatagram().data());
    }
    ASSERT_EQ(datagrams.size(), 2);
    // A datagram carries its closing newline, whereas the lines of the file lost theirs in the
    // split.
    EXPECT_TRUE(datagrams[0].endsWith(" first [msgid: 4101]\n"));
    EXPECT_TRUE(datagrams[1].endsWith(" second [msgid: 4101]\n"));
}

} // namespace
