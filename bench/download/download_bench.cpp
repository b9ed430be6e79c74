// MB/s of one large download to a file over loopback HTTPS, the downloader against curl, both from the
// same nginx in the same run; and how far the downloader's resident memory rises above where it stood
// before the download (flat memory: the body is never held whole).
//   download_bench   size in MiB from VEK_BENCH_DOWNLOAD_MB (default 200), rounds from
//                    VEK_BENCH_DOWNLOAD_ROUNDS (default 5)
#include "common/base/httpdownloader.h"
#include "testcertificates.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

const QString Nginx = QStringLiteral("/usr/sbin/nginx");
const QString Curl = QStringLiteral("/usr/bin/curl");

struct Setup
{
    QTemporaryDir dir;
    vek::test::TestCertificates certificates;
    QProcess nginx;
    QUrl url;
    qint64 size = 0;
    std::vector<double> curlMBs;
    std::vector<double> downloaderMBs;
    qint64 maxGrowthKb = 0;
};

Setup *g_setup = nullptr;

qint64 statusKb(const char *key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(qstrlen(key)).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Lets VmHWM show the peak of what follows rather than of the whole run.
void resetPeakRss()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    if (clearRefs.open(QIODevice::WriteOnly))
        clearRefs.write("5");
}

quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("no free port");
    return probe.serverPort();
}

void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

void makeResource(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write " + path.toStdString());
    std::mt19937_64 random(42);
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    for (qint64 written = 0; written < size; written += chunk.size()) {
        auto *words = reinterpret_cast<quint64 *>(chunk.data());
        for (qsizetype i = 0; i < chunk.size() / qsizetype(sizeof(quint64)); ++i)
            words[i] = random();
        file.write(chunk.constData(), std::min<qint64>(chunk.size(), size - written));
    }
}

void startNginx(Setup &setup)
{
    const QDir dir(setup.dir.path());
    // nginx's workers read the resource as an unprivileged user when the master runs as root.
    QFile::setPermissions(dir.path(), QFile::permissions(dir.path()) | QFile::ExeOther | QFile::ReadOther);
    dir.mkpath("www");
    dir.mkpath("temp");
    makeResource(dir.filePath("www/resource.bin"), setup.size);
    const quint16 port = freePort();
    const QString conf = QStringLiteral(R"(daemon off;
worker_processes 1;
pid %1/nginx.pid;
error_log %1/error.log warn;
events { worker_connections 64; }
http {
    access_log off;
    default_type application/octet-stream;
    client_body_temp_path %1/temp/body;
    proxy_temp_path %1/temp/proxy;
    fastcgi_temp_path %1/temp/fastcgi;
    uwsgi_temp_path %1/temp/uwsgi;
    scgi_temp_path %1/temp/scgi;
    server {
        listen 127.0.0.1:%2 ssl;
        ssl_certificate %3;
        ssl_certificate_key %4;
        ssl_protocols TLSv1.2 TLSv1.3;
        root %1/www;
    }
}
)")
                             .arg(dir.path())
                             .arg(port)
                             .arg(setup.certificates.certPath, setup.certificates.keyPath);
    writeFile(dir.filePath("nginx.conf"), conf.toUtf8());
    setup.nginx.setProcessChannelMode(QProcess::ForwardedChannels);
    setup.nginx.start(Nginx, { "-p", dir.path(), "-c", dir.filePath("nginx.conf"), "-e", dir.filePath("error.log") });
    if (!setup.nginx.waitForStarted())
        throw std::runtime_error("nginx does not start");
    for (int i = 0; i < 500; ++i) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        if (probe.waitForConnected(100)) {
            setup.url = QUrl(QStringLiteral("https://127.0.0.1:%1/resource.bin").arg(port));
            return;
        }
        if (setup.nginx.state() == QProcess::NotRunning)
            break;
        QThread::msleep(20);
    }
    throw std::runtime_error("nginx does not listen");
}

double mbPerSecond(qint64 bytes, qint64 nanoseconds)
{
    return double(bytes) / double(1 << 20) / (double(nanoseconds) / 1e9);
}

void BM_Curl(benchmark::State &state)
{
    const QString out = QDir(g_setup->dir.path()).filePath("curl.out");
    for (auto _ : state) {
        QProcess curl;
        QElapsedTimer timer;
        timer.start();
        curl.start(
            Curl, { "-sS", "--fail", "--cacert", g_setup->certificates.caPath, "-o", out, g_setup->url.toString() });
        if (!curl.waitForFinished(-1) || curl.exitCode() != 0 || QFileInfo(out).size() != g_setup->size) {
            state.SkipWithError("curl failed");
            return;
        }
        const qint64 elapsed = timer.nsecsElapsed();
        state.SetIterationTime(double(elapsed) / 1e9);
        g_setup->curlMBs.push_back(mbPerSecond(g_setup->size, elapsed));
        QFile::remove(out);
    }
    state.SetBytesProcessed(state.iterations() * g_setup->size);
}

void BM_HttpDownloader(benchmark::State &state)
{
    const QString out = QDir(g_setup->dir.path()).filePath("downloader.out");
    vek::HttpDownloader downloader(QStringLiteral("https://127.0.0.1"));
    downloader.start();
    for (auto _ : state) {
        QFile file(out);
        if (!file.open(QIODevice::WriteOnly)) {
            state.SkipWithError("cannot open the target");
            return;
        }
        resetPeakRss();
        const qint64 before = statusKb("VmRSS:");
        QElapsedTimer timer;
        timer.start();
        const bool ok = downloader.download(g_setup->url, &file);
        const qint64 elapsed = timer.nsecsElapsed();
        const qint64 peak = statusKb("VmHWM:");
        file.close();
        if (!ok || QFileInfo(out).size() != g_setup->size) {
            state.SkipWithError("download failed");
            return;
        }
        state.SetIterationTime(double(elapsed) / 1e9);
        g_setup->downloaderMBs.push_back(mbPerSecond(g_setup->size, elapsed));
        g_setup->maxGrowthKb = std::max(g_setup->maxGrowthKb, peak - before);
        state.counters["rss_growth_MiB"] = double(peak - before) / 1024.0;
        QFile::remove(out);
    }
    state.SetBytesProcessed(state.iterations() * g_setup->size);
    downloader.stopAndWait();
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    Setup setup;
    setup.size = qEnvironmentVariableIntValue("VEK_BENCH_DOWNLOAD_MB") > 0
        ? qint64(qEnvironmentVariableIntValue("VEK_BENCH_DOWNLOAD_MB")) << 20
        : qint64(200) << 20;
    try {
        setup.certificates = vek::test::TestCertificates::make(setup.dir.path());
        startNginx(setup);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "set-up failed: %s\n", e.what());
        return 1;
    }
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.addCaCertificate(setup.certificates.ca);
    QSslConfiguration::setDefaultConfiguration(ssl);
    g_setup = &setup;
    // Alternating runs, so that a change of load on the machine falls on both sides alike.
    const int rounds = qEnvironmentVariableIntValue("VEK_BENCH_DOWNLOAD_ROUNDS") > 0
        ? qEnvironmentVariableIntValue("VEK_BENCH_DOWNLOAD_ROUNDS")
        : 5;
    for (int i = 0; i < rounds; ++i) {
        benchmark::RegisterBenchmark("curl", BM_Curl)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("HttpDownloader", BM_HttpDownloader)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    setup.nginx.terminate();
    setup.nginx.waitForFinished();

    const double curl = median(setup.curlMBs);
    const double ours = median(setup.downloaderMBs);
    std::printf("\n%lld MiB over loopback HTTPS, median of %zu runs each\n", setup.size >> 20, setup.curlMBs.size());
    std::printf("curl:           %8.1f MiB/s\n", curl);
    std::printf("HttpDownloader: %8.1f MiB/s\n", ours);
    std::printf("ratio:          %8.2f x curl (of the medians)\n", curl > 0 ? ours / curl : 0.0);
    std::vector<double> pairs;
    for (size_t i = 0; i < std::min(setup.curlMBs.size(), setup.downloaderMBs.size()); ++i)
        pairs.push_back(setup.downloaderMBs[i] / setup.curlMBs[i]);
    std::printf("ratio:          %8.2f x curl (median of the alternating pairs)\n", median(pairs));
    std::printf("peak resident growth during a download: %.1f MiB\n", double(setup.maxGrowthKb) / 1024.0);
    return 0;
}
