/*
 * Runs a real nginx as a child process for benchmarks, with two helpers for TLS trust and for
 * summing up timings. Starting it picks a port for each server, writes that port back into the
 * caller's list, builds one configuration file from all the servers, launches nginx and polls
 * until the ports accept connections. URLs are therefore only usable after a successful start.
 * Failures on the way throw std::runtime_error.
 */
#include "benchnginx.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <stdexcept>

namespace vek::bench {

namespace {

const QString Nginx = QStringLiteral("/usr/sbin/nginx");

quint16 freePort()
{
    QTcpServer probe;
    // Port 0 lets the system choose; the probe closes on return, which leaves the number for nginx
    // to bind.
    if (!probe.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("no free port");
    return probe.serverPort();
}

bool answers(quint16 port)
{
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    return probe.waitForConnected(100);
}

} // namespace

QUrl NginxServer::url(const QString &path) const
{
    // The path goes in last, since a later arg() would take an escape such as %20 for a place
    // marker.
    return QUrl(QStringLiteral("%1://127.0.0.1:%2%3").arg(tls ? "https" : "http").arg(port).arg(path));
}

BenchNginx::~BenchNginx()
{
    stop();
}

void BenchNginx::start(
    const QString &directory, QList<NginxServer> &servers, const vek::test::TestCertificates &certificates)
{
    const QDir dir(directory);
    // nginx's workers read the caller's files as an unprivileged user when the master runs as root.
    QFile::setPermissions(dir.path(), QFile::permissions(dir.path()) | QFile::ExeOther | QFile::ReadOther);
    dir.mkpath("temp");
    QString blocks;
    for (NginxServer &server : servers) {
        server.port = freePort();
        blocks += QStringLiteral("    server {\n        listen 127.0.0.1:%1%2;\n")
                      .arg(server.port)
                      .arg(server.tls ? " ssl" : "");
        if (server.tls) {
            blocks += QStringLiteral("        ssl_certificate %1;\n        ssl_certificate_key %2;\n"
                                     "        ssl_protocols TLSv1.2 TLSv1.3;\n")
                          .arg(certificates.certPath, certificates.keyPath);
        }
        blocks += "        " + server.body + "\n    }\n";
    }
    // With daemon off, nginx stays the process that m_process started, so stop() can end it. Both
    // values go in through one arg() call, so a %1 inside a server body stays as written.
    const QString conf = QStringLiteral(R"(daemon off;
worker_processes 1;
pid %1/nginx.pid;
error_log %1/error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    default_type application/octet-stream;
    client_body_temp_path %1/temp/body;
    proxy_temp_path %1/temp/proxy;
    fastcgi_temp_path %1/temp/fastcgi;
    uwsgi_temp_path %1/temp/uwsgi;
    scgi_temp_path %1/temp/scgi;
%2}
)")
                             .arg(dir.path(), blocks);
    QFile file(dir.filePath("nginx.conf"));
    if (!file.open(QIODevice::WriteOnly) || file.write(conf.toUtf8()) != conf.toUtf8().size())
        throw std::runtime_error("cannot write nginx.conf");
    // Closing flushes the buffered text before nginx reads the file.
    file.close();

    m_process.setProcessChannelMode(QProcess::ForwardedChannels);
    m_process.start(Nginx, { "-p", dir.path(), "-c", dir.filePath("nginx.conf"), "-e", dir.filePath("error.log") });
    if (!m_process.waitForStarted())
        throw std::runtime_error("nginx does not start");
    for (const NginxServer &server : std::as_const(servers)) {
        // Each server gets its own 500 tries; with 20 ms pauses that is about 10 s if connections
        // are refused at once.
        int attempts = 0;
        while (!answers(server.port)) {
            if (m_process.state() == QProcess::NotRunning || ++attempts == 500)
                throw std::runtime_error("nginx does not listen");
            QThread::msleep(20);
        }
    }
}

void BenchNginx::stop()
{
    // Makes a repeated stop, or one without a start, do nothing.
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    m_process.waitForFinished();
}

void trustCa(const vek::test::TestCertificates &certificates)
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificate(certificates.ca);
    QSslConfiguration::setDefaultConfiguration(configuration);
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    // Sorts the by-value copy, so the caller's order stays; 4, 1, 3, 2 gives index 2, which is 3.
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace vek::bench
