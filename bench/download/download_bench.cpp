// MB/s of one large download to a file over loopback HTTPS, each downloader against curl, all from the
// same nginx in the same run; and how far the downloader's resident memory rises above where it stood
// before the download (flat memory: the body is never held whole). A bare QNetworkAccessManager that writes
// each readyRead to the file on the calling thread is the floor of anything built on Qt's HTTP stack; the
// same with a 1 MiB read buffer is the floor of a reader that bounds what the reply holds. On a
// busy machine the CPU time per MiB (user and system: curl's process; this whole process during the
// download) is the steadier figure.
//   download_bench   size in MiB from VEK_BENCH_DOWNLOAD_MB (default 200), rounds from
//                    VEK_BENCH_DOWNLOAD_ROUNDS (default 5)
#include "benchnginx.h"
#include "benchtools.h"
#include "common/base/httpdownloader.h"
#include "core/services/basedownloader.h"
#include "testcertificates.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSemaphore>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

const QString Curl = QStringLiteral("/usr/bin/curl");

// What one way of downloading achieved, per round.
struct Figures
{
    std::vector<double> mbs;
    std::vector<double> cpuMs;
    qint64 maxGrowthKb = 0;
};

struct Setup
{
    QTemporaryDir dir;
    vek::test::TestCertificates certificates;
    vek::bench::BenchNginx nginx;
    QUrl url;
    qint64 size = 0;
    std::map<std::string, Figures> figures;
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

// User and system time in ms of this process or of its waited-for children.
double cpuMs(int who)
{
    rusage usage {};
    getrusage(who, &usage);
    return (double(usage.ru_utime.tv_sec) + double(usage.ru_stime.tv_sec)) * 1e3
        + (double(usage.ru_utime.tv_usec) + double(usage.ru_stime.tv_usec)) / 1e3;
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
    dir.mkpath("www");
    makeResource(dir.filePath("www/resource.bin"), setup.size);
    QList<vek::bench::NginxServer> servers = { { QStringLiteral("root %1/www;").arg(dir.path()), true } };
    setup.nginx.start(dir.path(), servers, setup.certificates);
    setup.url = servers.at(0).url(QStringLiteral("/resource.bin"));
}

double mbPerSecond(qint64 bytes, qint64 nanoseconds)
{
    return double(bytes) / double(1 << 20) / (double(nanoseconds) / 1e9);
}

// Runs `download` into the file `name`.out once per iteration and records its figures under `name`; the CPU
// time is the children's (a process that was waited for) or this process's own.
void measure(benchmark::State &state, const std::string &name, int cpuOf,
    const std::function<bool(const QString &target)> &download)
{
    const QString out = QDir(g_setup->dir.path()).filePath(QString::fromStdString(name) + ".out");
    Figures &figures = g_setup->figures[name];
    for (auto _ : state) {
        resetPeakRss();
        const qint64 before = statusKb("VmRSS:");
        const double cpuBefore = cpuMs(cpuOf);
        QElapsedTimer timer;
        timer.start();
        const bool ok = download(out);
        const qint64 elapsed = timer.nsecsElapsed();
        const double cpu = cpuMs(cpuOf) - cpuBefore;
        const qint64 peak = statusKb("VmHWM:");
        if (!ok || QFileInfo(out).size() != g_setup->size) {
            state.SkipWithError("download failed");
            return;
        }
        state.SetIterationTime(double(elapsed) / 1e9);
        figures.mbs.push_back(mbPerSecond(g_setup->size, elapsed));
        figures.cpuMs.push_back(cpu);
        state.counters["cpu_ms"] = cpu;
        if (cpuOf == RUSAGE_SELF) {
            figures.maxGrowthKb = std::max(figures.maxGrowthKb, peak - before);
            state.counters["rss_growth_MiB"] = double(peak - before) / 1024.0;
        }
        QFile::remove(out);
    }
    state.SetBytesProcessed(state.iterations() * g_setup->size);
}

void BM_Curl(benchmark::State &state)
{
    measure(state, "curl", RUSAGE_CHILDREN, [](const QString &target) {
        QProcess curl;
        curl.start(
            Curl, { "-sS", "--fail", "--cacert", g_setup->certificates.caPath, "-o", target, g_setup->url.toString() });
        return curl.waitForFinished(-1) && curl.exitCode() == 0;
    });
}

void BM_HttpDownloader(benchmark::State &state)
{
    vek::HttpDownloader downloader(QStringLiteral("https://127.0.0.1"));
    downloader.start();
    measure(state, "HttpDownloader", RUSAGE_SELF, [&](const QString &target) {
        QFile file(target);
        return file.open(QIODevice::WriteOnly) && downloader.download(g_setup->url, &file);
    });
    downloader.stopAndWait();
}

// The downloader of files to scan: the outcome arrives in the resource, so the end is waited for here.
class FileResource : public vek::core::BaseDownloadResource
{
public:
    explicit FileResource(QFile *file) { device = file; }
    void reset() override
    {
        QWriteLocker lock(&this->lock);
        static_cast<QFile *>(device)->resize(0);
        device->seek(0);
        status = 0;
        error.clear();
        bytesWritten = 0;
        expectedSize = -1;
    }
};

// The end is waited for on a semaphore: a polling wait would add its own wake-ups to this process's CPU time.
class WaitedDownloader : public vek::core::BaseDownloader
{
public:
    QSemaphore finished;

protected:
    void finishDownload(vek::core::BaseDownloadContext *context) override
    {
        BaseDownloader::finishDownload(context);
        finished.release();
    }
};

void BM_BaseDownloader(benchmark::State &state)
{
    WaitedDownloader downloader;
    downloader.start();
    measure(state, "BaseDownloader", RUSAGE_SELF, [&](const QString &target) {
        QFile file(target);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        FileResource resource(&file);
        resource.url = g_setup->url;
        auto *context = new vek::core::BaseDownloadContext;
        context->resource = &resource;
        context->startTime = QDateTime::currentMSecsSinceEpoch();
        emit downloader.startDownload_signal(context);
        downloader.finished.acquire();
        QReadLocker lock(&resource.lock);
        return resource.status == 1;
    });
    downloader.stopAndWait();
}

// readBufferBytes 0 leaves the reply unbounded; a bound (as both downloaders keep one) makes Qt's HTTP thread
// wait for every read before it fetches more, which costs that thread several wake-ups per block.
void measureManager(benchmark::State &state, const std::string &name, qint64 readBufferBytes)
{
    QNetworkAccessManager manager;
    QByteArray chunk(256 * 1024, Qt::Uninitialized);
    measure(state, name, RUSAGE_SELF, [&](const QString &target) {
        QFile file(target);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        QNetworkRequest request(g_setup->url);
        request.setSslConfiguration(QSslConfiguration::defaultConfiguration());
        QNetworkReply *reply = manager.get(request);
        reply->setReadBufferSize(readBufferBytes);
        QObject::connect(reply, &QIODevice::readyRead, [&] {
            while (reply->bytesAvailable() > 0)
                file.write(chunk.constData(), reply->read(chunk.data(), chunk.size()));
        });
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const bool ok = reply->error() == QNetworkReply::NoError;
        delete reply;
        return ok;
    });
}

void BM_QNetworkAccessManager(benchmark::State &state)
{
    measureManager(state, "QNetworkAccessManager", 0);
}

void BM_QNetworkAccessManagerBounded(benchmark::State &state)
{
    measureManager(state, "QNAM 1 MiB read buffer", 1024 * 1024);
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
    vek::bench::trustCa(setup.certificates);
    g_setup = &setup;
    vek::bench::registerAlternatingRounds("VEK_BENCH_DOWNLOAD_ROUNDS", 5,
        { { "curl", BM_Curl }, { "HttpDownloader", BM_HttpDownloader }, { "BaseDownloader", BM_BaseDownloader },
            { "QNetworkAccessManager", BM_QNetworkAccessManager },
            { "QNetworkAccessManagerBounded", BM_QNetworkAccessManagerBounded } });

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    setup.nginx.stop();

    const Figures &curl = setup.figures["curl"];
    const double mib = double(setup.size >> 20);
    std::printf("\n%lld MiB over loopback HTTPS, %zu alternating rounds\n", setup.size >> 20, curl.mbs.size());
    std::printf("%-22s %8s %10s %18s %10s %17s\n", "", "MiB/s", "CPU ms/MiB", "x curl (range)", "CPU x curl",
        "peak growth MiB");
    for (const auto &[name, figures] : setup.figures) {
        // Per round against curl's run of the same round: throughput ours / curl's, CPU time curl's / ours.
        std::vector<double> pairs;
        std::vector<double> cpuPairs;
        for (size_t i = 0; i < std::min(curl.mbs.size(), figures.mbs.size()); ++i) {
            pairs.push_back(figures.mbs[i] / curl.mbs[i]);
            cpuPairs.push_back(curl.cpuMs[i] / figures.cpuMs[i]);
        }
        if (pairs.empty())
            pairs.push_back(0);
        std::printf("%-22s %8.1f %10.2f %6.2f (%.2f-%.2f) %10.2f %17.1f\n", name.c_str(),
            vek::bench::median(figures.mbs), vek::bench::median(figures.cpuMs) / mib, vek::bench::median(pairs),
            *std::min_element(pairs.begin(), pairs.end()), *std::max_element(pairs.begin(), pairs.end()),
            vek::bench::median(cpuPairs), double(figures.maxGrowthKb) / 1024.0);
    }
    return 0;
}
