// An installed database package of 20,000 files of 4 KiB whose new version changes 2,000 of them: the time
// from a run's start (metadescriptor, descriptor, the changed files, the local copy of the others) to the
// hand-over of the complete folder to the pool, through the update downloader, against the floor of the
// same work done by the tools: curl fetching the 2,000 files in one parallel run plus cp of the 18,000
// others, from the same nginx over loopback HTTP in the same run. Also the longest stretch in which the
// pool thread answered nothing (it copies the unchanged files), and one read of a 20,000-file descriptor, what
// the installed one costs when the descriptor cache does not hold it yet.
//   updatedownload_bench   rounds from VEK_BENCH_UPDATEDOWNLOAD_ROUNDS (default 3)
#include "benchnginx.h"
#include "benchpackagestore.h"
#include "benchlog.h"
#include "benchtools.h"
#include "common/audit/auditlog.h"
#include "common/base/extensionmanager.h"
#include "common/base/httpdownloader.h"
#include "common/update/descriptorcache.h"
#include "common/update/packagedb.h"
#include "common/update/packagedescriptor.h"
#include "common/update/updatedownloader.h"
#include "common/update/updatepool.h"
#include "common/update/updatestatus.h"
#include "fakes/fakeaudittable.h"
#include "fakes/fakedbpg.h"
#include "fakes/fakeenginetable.h"
#include "fakes/recordingoutput.h"
#include "packagefixture.h"
#include "testcertificates.h"
#include "updatetree.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace vek::update;
using vek::test::FakeDbpg;
using vek::test::TestPackage;

constexpr int FileCount = 20000;
constexpr int ChangedCount = 2000;
constexpr int FileSize = 4096;
const QString EngineId = QStringLiteral("gamma_1_linux");

QByteArray content(quint64 seed)
{
    std::mt19937_64 random(seed);
    QByteArray bytes(FileSize, Qt::Uninitialized);
    auto *words = reinterpret_cast<quint64 *>(bytes.data());
    for (int i = 0; i < FileSize / int(sizeof(quint64)); ++i)
        words[i] = random();
    return bytes;
}

TestPackage databasePackage(const QString &version, int changed)
{
    TestPackage package;
    package.set("engine.id", EngineId)
        .set("package_version", version)
        .set("content_type", "database")
        .set("update_method", "file");
    for (int i = 0; i < FileCount; ++i)
        package.addFile(QStringLiteral("db/%1.dat").arg(i), content(i < changed ? 1000000 + i : i));
    return package;
}

// Takes the complete folder without validating it: the figure is the downloader's.
class Pool : public UpdatePool
{
public:
    using UpdatePool::UpdatePool;
    Packages listEnginePackages() override { return {}; }
    void archiveDownloaded(const QDir &packageDir) override
    {
        QMutexLocker lock(&mutex);
        handedOver = packageDir.absolutePath();
    }
    QString takeHandedOver()
    {
        QMutexLocker lock(&mutex);
        return std::exchange(handedOver, QString());
    }

private:
    QMutex mutex;
    QString handedOver;
};

struct Setup : vek::bench::PackageStore
{
    QTemporaryDir dir;
    vek::test::TestCertificates certificates;
    vek::bench::BenchNginx nginx;
    QList<vek::bench::NginxServer> servers;
    std::unique_ptr<Pool> pool;
    UpdateStatus status;
    std::unique_ptr<vek::HttpDownloader> http;
    std::unique_ptr<UpdateDownloader> downloader;
    QString installedFolder;
    QString serverRoot;
    int published = 0;
    QStringList changedHashes;
    QStringList unchangedHashes;
    std::map<std::string, std::vector<double>> ms;
    double longestPoolStallMs = 0;
};

Setup *g_setup = nullptr;

// False after eight minutes.
bool waitFor(const std::function<bool()> &done)
{
    return vek::bench::waitFor(done, 480000, 1);
}

void prepare(Setup &setup)
{
    const QDir root(setup.dir.path());
    const QString server = root.filePath("server");
    vek::test::UpdateTree tree(server);
    // An installed descriptor lists its files by their stored names, as one the pool extracted does.
    TestPackage installed = databasePackage("1.0", 0);
    for (TestPackage::File &file : installed.files)
        file.url = file.listedHash();
    const TestPackage next = databasePackage("2.0", ChangedCount);
    tree.publish("gamma", next);
    setup.serverRoot = server;
    for (int i = 0; i < FileCount; ++i)
        (i < ChangedCount ? setup.changedHashes : setup.unchangedHashes).append(next.files.at(i).listedHash());

    setup.openPackageStore(root);
    const QString folder = EngineId + QStringLiteral("_OLD000");
    setup.installedFolder = QDir(root.filePath("databases")).filePath(folder);
    installed.writeLooseFiles(setup.installedFolder);
    // In a running core the test cycle has read the installed descriptor through the cache before the next
    // update: the first round starts from there too. Its cost when not cached is the descriptor-read row.
    cachedDescriptor(QDir(setup.installedFolder).filePath(QStringLiteral("packagedescriptor.yml")), false);
    setup.table.addPackage({ 1, EngineId, "1.0", "Gamma", "av", folder, "package.zip", 3, 100, false, {} });

    RemoteFile metadescriptor;
    metadescriptor.url = QUrl("metadescriptor.yml");
    metadescriptor.path = root.filePath("metadescriptor.yml");
    setup.pool = std::make_unique<Pool>(QDir(setup.engines->packagesDir()), QDir(setup.databases->packagesDir()),
        metadescriptor, setup.engines.get(), setup.databases.get(), setup.auditLog.get());
    setup.pool->setDatabaseWithoutEngine(true);
    setup.pool->initDatabases(&setup.manager);
    setup.table.install(FakeDbpg::instance());

    setup.servers = { { QStringLiteral("root %1;").arg(server), false } };
    setup.nginx.start(setup.dir.path(), setup.servers, setup.certificates);

    setup.http = std::make_unique<vek::HttpDownloader>(setup.servers.at(0).url(QString()).toString());
    setup.downloader = std::make_unique<UpdateDownloader>(setup.http.get(), setup.pool.get(), &setup.status);
    setup.pool->start();
    setup.http->start();
    setup.downloader->start();
    if (!waitFor([&] { return setup.pool->isRunning() && setup.http->isRunning() && setup.downloader->isRunning(); }))
        throw std::runtime_error("threads did not start");
}

// The longest gap between the ticks of a 1 ms timer on the pool thread while it runs.
class PoolStallProbe
{
public:
    PoolStallProbe()
    {
        QMetaObject::invokeMethod(
            g_setup->pool.get(),
            [this] {
                m_timer = new QTimer;
                m_clock.start();
                QObject::connect(m_timer, &QTimer::timeout, [this] {
                    const qint64 now = m_clock.nsecsElapsed();
                    m_longest = std::max(m_longest.load(), now - m_last);
                    m_last = now;
                });
                m_timer->setTimerType(Qt::PreciseTimer);
                m_timer->start(1);
            },
            Qt::BlockingQueuedConnection);
    }
    ~PoolStallProbe()
    {
        QMetaObject::invokeMethod(
            g_setup->pool.get(), [this] { delete m_timer; }, Qt::BlockingQueuedConnection);
    }
    double longestMs() const { return double(m_longest.load()) / 1e6; }

private:
    QTimer *m_timer = nullptr; // pool thread
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    std::atomic<qint64> m_longest { 0 };
};

// Each round is a new version with the same files, so that the pool does not take it for one it has seen.
void publishNextVersion(Setup &setup)
{
    const QString version = QStringLiteral("2.%1").arg(++setup.published);
    const vek::test::UpdateTree tree(setup.serverRoot);
    const vek::test::UpdateTree::Descriptor descriptor
        = tree.publish(QStringLiteral("gamma") + version, databasePackage(version, ChangedCount));
    tree.writeMetadescriptor({ { EngineId, QString(), {}, version, descriptor } });
}

void BM_UpdateDownloader(benchmark::State &state)
{
    Setup &setup = *g_setup;
    for (auto _ : state) {
        state.PauseTiming();
        publishNextVersion(setup);
        state.ResumeTiming();
        PoolStallProbe probe;
        QElapsedTimer timer;
        timer.start();
        emit setup.downloader->update_signal(true);
        QString folder;
        const bool handedOver = waitFor([&] { return !(folder = setup.pool->takeHandedOver()).isEmpty(); });
        const qint64 elapsed = timer.nsecsElapsed();
        if (!handedOver || !waitFor([&] { return !setup.status.updateInProgress.load(); })) {
            state.SkipWithError("no hand-over");
            break;
        }
        const int files = int(QDir(folder).entryList(QDir::Files).size());
        if (files != FileCount + 1) {
            state.SkipWithError(qPrintable(QStringLiteral("%1 files handed over").arg(files)));
            break;
        }
        state.SetIterationTime(double(elapsed) / 1e9);
        setup.ms["UpdateDownloader"].push_back(double(elapsed) / 1e6);
        setup.longestPoolStallMs = std::max(setup.longestPoolStallMs, probe.longestMs());
        state.counters["pool_stall_ms"] = probe.longestMs();
        QDir(folder).removeRecursively();
    }
}

// One read of the installed descriptor with its signature checked, as the downloader reads the new
// descriptor of a run (and the installed one when the cache does not hold it), on a thread of its own.
void BM_DescriptorRead(benchmark::State &state)
{
    Setup &setup = *g_setup;
    const QString path = QDir(setup.installedFolder).filePath(QStringLiteral("packagedescriptor.yml"));
    for (auto _ : state) {
        qint64 elapsed = 0;
        bool read = false;
        std::thread reader([&] {
            QElapsedTimer timer;
            timer.start();
            try {
                PackageDescriptor descriptor(path, false);
                descriptor.parse();
                read = descriptor.files().size() == FileCount;
            } catch (const vek::Exception &) {
            }
            elapsed = timer.nsecsElapsed();
        });
        reader.join();
        if (!read) {
            state.SkipWithError("descriptor not read");
            break;
        }
        state.SetIterationTime(double(elapsed) / 1e9);
        setup.ms["descriptor read"].push_back(double(elapsed) / 1e6);
    }
}

bool run(const QString &program, const QStringList &arguments, const QString &directory = QString())
{
    QProcess process;
    process.setWorkingDirectory(directory);
    process.start(program, arguments);
    return process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

void BM_CurlAndCp(benchmark::State &state)
{
    Setup &setup = *g_setup;
    const QString target = QDir(setup.dir.path()).filePath("floor");
    const QString config = QDir(setup.dir.path()).filePath("curl.cfg");
    {
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            throw std::runtime_error("cannot write curl.cfg");
        for (const QString &hash : std::as_const(setup.changedHashes)) {
            file.write(QStringLiteral("url = \"%1\"\noutput = \"%2/%3\"\n")
                           .arg(setup.servers.at(0).url(QStringLiteral("/gamma/") + hash).toString(), target, hash)
                           .toUtf8());
        }
    }
    for (auto _ : state) {
        QDir(target).removeRecursively();
        QDir().mkpath(target);
        QElapsedTimer timer;
        timer.start();
        bool ok = run(QStringLiteral("/usr/bin/curl"), { "-sS", "--fail", "--parallel", "-K", config });
        // In parts, so that no command line comes near the system's limit.
        for (qsizetype i = 0; ok && i < setup.unchangedHashes.size(); i += 6000)
            ok = run(QStringLiteral("/bin/cp"), QStringList { "-t", target } + setup.unchangedHashes.mid(i, 6000),
                setup.installedFolder);
        const qint64 elapsed = timer.nsecsElapsed();
        if (!ok || QDir(target).entryList(QDir::Files).size() != FileCount) {
            state.SkipWithError("curl or cp failed");
            break;
        }
        state.SetIterationTime(double(elapsed) / 1e9);
        setup.ms["curl+cp"].push_back(double(elapsed) / 1e6);
    }
    QDir(target).removeRecursively();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Warnings and errors are printed at the end: a failed round says why.
    vek::test::RecordingOutput *log = vek::test::RecordingOutput::install(Log::Warning);
    Setup setup;
    g_setup = &setup;
    try {
        setup.certificates = vek::test::TestCertificates::make(setup.dir.path());
        prepare(setup);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "set-up failed: %s\n", e.what());
        return 1;
    }
    const int rounds = vek::bench::registerAlternatingRounds("VEK_BENCH_UPDATEDOWNLOAD_ROUNDS", 3,
        { { "UpdateDownloader", BM_UpdateDownloader }, { "curl+cp", BM_CurlAndCp },
            { "descriptor read", BM_DescriptorRead } });
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    setup.http->stopAndWait();
    setup.downloader->stopAndWait();
    setup.pool->stopAndWait();
    setup.nginx.stop();

    vek::bench::printRecordedLog(log);
    const double ours = vek::bench::median(setup.ms["UpdateDownloader"]);
    const double floor = vek::bench::median(setup.ms["curl+cp"]);
    std::printf("\n%d files of %d bytes, %d changed, %d alternating rounds, medians\n", FileCount, FileSize,
        ChangedCount, rounds);
    std::printf("UpdateDownloader %.0f ms, curl+cp %.0f ms, ratio %.2f; pool thread longest stall %.1f ms\n", ours,
        floor, floor > 0 ? ours / floor : 0.0, setup.longestPoolStallMs);
    std::printf("one read of the 20,000-file descriptor %.0f ms\n", vek::bench::median(setup.ms["descriptor read"]));
    return 0;
}
