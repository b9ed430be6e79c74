/*
 * Runs the database server through pg_ctl and keeps each registration as a small text file,
 * without involving a system service manager. registerService() writes the record, start() and
 * stop() read the program, data directory and port back from it, and exists() and
 * unregisterService() deal only with the file. The commands share run(), which applies the server
 * account looked up once at construction. start(), stop() and registerService() return nothing, so
 * a caller learns the outcome through status() or exists().
 */
#include "common/platform/servicecontrol.h"
#include "common/platform/serveraccount.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>

#include <csignal>
#include <sys/types.h>

namespace vek::platform {

namespace {

// A registered service is a small record file in the runtime directory.
struct ServiceRecord
{
    QString pgCtlPath;
    QString dataDirectory;
    int port = 0;
};

class LinuxServiceControl final : public ServiceControl
{
public:
    explicit LinuxServiceControl(const QString &runtimeDirectory)
        : m_runtimeDirectory(runtimeDirectory)
        , m_account(ServerAccount::current())
    {
    }

    ServiceCommandResult status(const QString &pgCtlPath, const QString &dataDirectory, int waitMs) override
    {
        return run(pgCtlPath, {QStringLiteral("status"), QStringLiteral("-D"), dataDirectory}, waitMs);
    }

    bool exists(const QString &serviceName) override { return QFileInfo::exists(recordPath(serviceName)); }

    void registerService(const QString &serviceName, const QString &pgCtlPath, const QString &dataDirectory,
                         int port) override
    {
        QDir().mkpath(m_runtimeDirectory);
        // QSaveFile writes to a temporary file and puts it in place on commit(), so a reader finds
        // the old record or the new one, not half of one.
        QSaveFile file(recordPath(serviceName));
        if (!file.open(QIODevice::WriteOnly))
            return;
        const QByteArray text = "pg_ctl=" + pgCtlPath.toUtf8() + "\ndata=" + dataDirectory.toUtf8()
            + "\nport=" + QByteArray::number(port) + '\n';
        file.write(text);
        file.commit();
    }

    void start(const QString &serviceName) override
    {
        ServiceRecord record;
        if (!readRecord(serviceName, &record))
            return;
        // The server writes its start-up log below the data directory, into the folder that the caller made
        // there: the server account may put a link at the directory's path, which this would follow.
        const QString logDir = record.dataDirectory + QStringLiteral("/log");
        // The -w option makes pg_ctl wait for the server to come up, and -1 sets no time limit on
        // this side. The -k option puts the server's Unix socket into the data directory; the
        // quotes keep a path with blanks together.
        run(record.pgCtlPath,
            {QStringLiteral("start"), QStringLiteral("-w"), QStringLiteral("-D"), record.dataDirectory,
             QStringLiteral("-o"), QStringLiteral("-p %1 -k '%2'").arg(record.port).arg(record.dataDirectory),
             QStringLiteral("-l"), logDir + QStringLiteral("/startup.log")},
            -1);
    }

    void stop(const QString &serviceName) override
    {
        ServiceRecord record;
        if (!readRecord(serviceName, &record))
            return;
        // Fast mode disconnects clients instead of waiting for them to leave; -w returns after the
        // shutdown, again without a limit here.
        run(record.pgCtlPath,
            {QStringLiteral("stop"), QStringLiteral("-w"), QStringLiteral("-m"), QStringLiteral("fast"),
             QStringLiteral("-D"), record.dataDirectory},
            -1);
    }

    // The wait time is not used: the method returns once the signal is sent and does not wait for
    // the process to disappear. Exit code 1 covers both a refused process and a failed signal; the
    // output tells them apart.
    ServiceCommandResult kill(qint64 pid, const QString &dataDirectory, int) override
    {
        ServiceCommandResult result;
        if (!isServerOf(pid, dataDirectory)) {
            result.exitCode = 1;
            result.output = QStringLiteral("process %1 is not a server of %2").arg(pid).arg(dataDirectory);
            return result;
        }
        const bool killed = ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
        result.exitCode = killed ? 0 : 1;
        result.output = killed ? QStringLiteral("process %1 killed").arg(pid)
                               : QStringLiteral("process %1 could not be killed").arg(pid);
        return result;
    }

    // Only the record is removed; a running server is not stopped. A name without a record gives
    // 1.
    int unregisterService(const QString &serviceName, const QString &) override
    {
        const QString path = recordPath(serviceName);
        if (!QFileInfo::exists(path))
            return 1;
        return QFile::remove(path) ? 0 : 1;
    }

private:
    QString recordPath(const QString &serviceName) const
    {
        return m_runtimeDirectory + QLatin1Char('/') + serviceName + QStringLiteral(".service");
    }

    // Fills the record from "key=value" lines, ignoring unknown keys. The program and data
    // directory are required; a missing port stays 0.
    bool readRecord(const QString &serviceName, ServiceRecord *record) const
    {
        QFile file(recordPath(serviceName));
        if (!file.open(QIODevice::ReadOnly))
            return false;
        while (!file.atEnd()) {
            const QString line = QString::fromUtf8(file.readLine()).trimmed();
            // Splitting at the first equals sign keeps later ones in the value: "data=/srv/a=b"
            // gives "/srv/a=b".
            const int eq = line.indexOf(QLatin1Char('='));
            if (eq < 0)
                continue;
            const QString key = line.left(eq);
            const QString value = line.mid(eq + 1);
            if (key == QLatin1String("pg_ctl"))
                record->pgCtlPath = value;
            else if (key == QLatin1String("data"))
                record->dataDirectory = value;
            else if (key == QLatin1String("port"))
                record->port = value.toInt();
        }
        return !record->pgCtlPath.isEmpty() && !record->dataDirectory.isEmpty();
    }

    // A process is ours to kill only when it is a postgres process running in this data directory.
    static bool isServerOf(qint64 pid, const QString &dataDirectory)
    {
        if (pid <= 0)
            return false;
        const QString proc = QStringLiteral("/proc/%1").arg(pid);
        QFile cmdline(proc + QStringLiteral("/cmdline"));
        if (!cmdline.open(QIODevice::ReadOnly))
            return false;
        // The arguments in cmdline are separated by NUL bytes. A first argument of
        // "/usr/bin/postgres" is reduced to "postgres", and a bare name stays whole because
        // lastIndexOf() gives -1.
        const QByteArray program = cmdline.readAll().split('\0').value(0);
        const QByteArray name = program.mid(program.lastIndexOf('/') + 1);
        if (name != "postgres" && name != "postmaster")
            return false;
        const QString cwd = QFileInfo(proc + QStringLiteral("/cwd")).canonicalFilePath();
        // Both sides are canonical, so a data directory named through a link still matches. An
        // unreadable cwd gives an empty string, which must not equal the empty result for a
        // missing data directory.
        return !cwd.isEmpty() && cwd == QFileInfo(dataDirectory).canonicalFilePath();
    }

    // Runs one command to its end and merges its error output into the result. The exit code stays
    // -2 when the account is invalid or the program does not start, and becomes -1 after a timeout
    // or a crash.
    ServiceCommandResult run(const QString &program, const QStringList &arguments, int waitMs) const
    {
        ServiceCommandResult result;
        if (!m_account.isValid()) {
            result.output = m_account.errorString();
            return result;
        }
        QProcess process;
        m_account.prepare(process);
        process.setWorkingDirectory(QStringLiteral("/"));
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, arguments);
        if (!process.waitForStarted()) {
            result.output = process.errorString();
            return result;
        }
        // Closing the input lets a program that reads it see the end instead of waiting for data.
        process.closeWriteChannel();
        if (!process.waitForFinished(waitMs)) {
            // Whatever was printed before the timeout is kept; the second wait collects the killed
            // child.
            result.output = QString::fromUtf8(process.readAll());
            process.kill();
            process.waitForFinished();
            result.exitCode = -1;
            return result;
        }
        result.output = QString::fromUtf8(process.readAll());
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        return result;
    }

    QString m_runtimeDirectory;
    ServerAccount m_account;
};

} // namespace

std::unique_ptr<ServiceControl> ServiceControl::createDefault(const QString &runtimeDirectory)
{
    return std::make_unique<LinuxServiceControl>(runtimeDirectory);
}

} // namespace vek::platform
