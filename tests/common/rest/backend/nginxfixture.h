#pragma once

#include "common/rest/backend/restbackend.h"

#include "support/loopbackport.h"
#include "support/serverguard.h"
#include "support/tempdir.h"
#include "support/waituntil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>

#include <cerrno>
#include <csignal>

namespace vek::test {

// A front end's directories in a temporary directory: the prefix with the test's Lua handlers, the nginx
// directory with the program link, the runtime and PID directories and the log file. As an installation
// would, it lets nginx's unprivileged workers reach the prefix and the log directory, whose logs they reopen
// after a rotation; the runtime directory stays owner-only.
struct NginxLayout
{
    TempDir tmp;
    QString prefix = tmp.mkdir(QStringLiteral("prefix"));
    QString nginxDirectory = tmp.mkdir(QStringLiteral("nginx"));
    QString runtimeDirectory = tmp.mkdir(QStringLiteral("run"));
    QString pidDirectory = tmp.mkdir(QStringLiteral("pid"));
    QString logFile = tmp.mkdir(QStringLiteral("logs")) + QStringLiteral("/nginx.log");
    // nginx runs in a process group of its own, master and workers: the whole group ends with the test.
    ServerGuard nginxGuard { pidDirectory + QStringLiteral("/xvek-nginx.pid"), tmp.path(), SIGTERM, true };

    NginxLayout()
    {
        const auto searchable
            = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
        const auto readable = searchable | QFile::ReadGroup | QFile::ReadOther;
        QFile::link(QStringLiteral("/usr/sbin/nginx"), nginxDirectory + QStringLiteral("/nginx"));
        QDir().mkpath(prefix + QStringLiteral("/resource"));
        QFile::setPermissions(tmp.path(), searchable);
        QFile::setPermissions(runtimeDirectory, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        for (const QString &directory : { prefix, prefix + QStringLiteral("/resource"), QFileInfo(logFile).path() })
            QFile::setPermissions(directory, readable);
        for (const char *name : { "resourcehandler.raw", "restrict.raw" }) {
            QFile::copy(QStringLiteral(VEK_FAKE_NGINX_DIR "/") + QLatin1String(name),
                prefix + QStringLiteral("/resource/") + QLatin1String(name));
        }
    }

    rest::RestBackend::Settings settings(quint16 port) const
    {
        rest::RestBackend::Settings settings;
        settings.packageName = QStringLiteral("xvek");
        settings.restAddress = QHostAddress(QHostAddress::LocalHost);
        settings.restPort = port;
        settings.restSocketPath = QStringLiteral("rest.sock");
        settings.nginxPrefix = prefix; // without the trailing "/" on purpose
        settings.nginxDirectory = nginxDirectory;
        settings.pidDirectory = pidDirectory;
        settings.runtimeDirectory = runtimeDirectory;
        settings.includedRestConfig = QStringLiteral("%INCLUDED_CONFIG_LOCATION%");
        settings.nginxLogFile = logFile;
        return settings;
    }

    // The rendered configuration with the temporary directory replaced by "@TMP@".
    QString renderedConfig() const
    {
        QFile file(runtimeDirectory + QStringLiteral("/nginx.conf"));
        if (!file.open(QIODevice::ReadOnly))
            return QStringLiteral("<missing>");
        return QString::fromUtf8(file.readAll()).replace(tmp.path(), QStringLiteral("@TMP@"));
    }
};

struct HttpReply
{
    int code = -1; // 0 when curl got no answer
    QByteArray body;
    QString failure; // why curl got no answer
};

// One request by curl in a process of its own, while this thread's event loop runs (the back end's listener
// may live on this thread). Both curl and the wait have a deadline.
inline HttpReply curlRequest(const QStringList &arguments, const QByteArray &body = {}, int timeoutMs = 20000)
{
    QStringList all { QStringLiteral("-s"), QStringLiteral("--max-time"), QString::number(timeoutMs / 2000),
        QStringLiteral("-w"), QStringLiteral("\n%{http_code}") };
    all << arguments;
    if (!body.isEmpty())
        all << QStringLiteral("--data-binary") << QStringLiteral("@-");
    QProcess curl;
    curl.start(QStringLiteral("/usr/bin/curl"), all);
    curl.write(body);
    curl.closeWriteChannel();
    if (!waitUntil([&] { return curl.state() == QProcess::NotRunning; }, timeoutMs)) {
        curl.kill();
        curl.waitForFinished();
    }
    const QByteArray output = curl.readAllStandardOutput();
    HttpReply reply;
    const qsizetype split = output.lastIndexOf('\n');
    reply.body = output.left(split);
    reply.code = output.mid(split + 1).toInt();
    if (reply.code == 0) {
        reply.failure = QStringLiteral("curl: %1, exit code %2, %3")
                            .arg(curl.errorString())
                            .arg(curl.exitCode())
                            .arg(QString::fromLocal8Bit(curl.readAllStandardError()));
    }
    return reply;
}

// No process of the group is left (nginx runs its master and workers in a group of their own).
inline bool processGroupGone(qint64 group)
{
    return group > 0 && ::kill(pid_t(-group), 0) != 0 && errno == ESRCH;
}

// nginx's own check of a configuration; the exit code and its output.
inline int checkWithNginx(const NginxLayout &layout, QByteArray *output)
{
    QProcess nginx;
    nginx.setProcessChannelMode(QProcess::MergedChannels);
    nginx.start(QStringLiteral("/usr/sbin/nginx"),
        { QStringLiteral("-t"), QStringLiteral("-p"), layout.prefix + QLatin1Char('/'), QStringLiteral("-c"),
            layout.runtimeDirectory + QStringLiteral("/nginx.conf") });
    if (!nginx.waitForFinished(20000)) {
        nginx.kill();
        nginx.waitForFinished();
        return -1;
    }
    *output = nginx.readAll();
    return nginx.exitCode();
}

} // namespace vek::test
