// A rule package generated from one HTTP source: a ZIP of 10,000 rule files of 20 KB each served by nginx
// on loopback, from the request to the end of the generation (download, extraction under the SHA-256 of
// each file, descriptor, read-back and hand-over to the pool), against the floor of the same work done by
// the tools: curl fetching the archive, unzip extracting it and sha256sum hashing every file, in the same
// run. The generation's figure includes the pool's copy of the folder, which the hand-over waits for.
//   yara_bench   rounds from VEK_BENCH_YARA_ROUNDS (default 3)
#include "benchnginx.h"
#include "benchpackagestore.h"
#include "benchtools.h"
#include "common/audit/auditlog.h"
#include "common/base/extensionmanager.h"
#include "common/base/serviceregistry.h"
#include "common/update/packagedb.h"
#include "core/engine/updatepool.h"
#include "core/services/yarapackagegenerator.h"
#include "core/services/yararulesfeature.h"
#include "fakes/fakeaudittable.h"
#include "fakes/fakedbpg.h"
#include "fakes/fakeenginetable.h"
#include "fakes/fakeyaratable.h"
#include "packagefixture.h"
#include "testcertificates.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

// Both benchmarks check their result against this count, so a round that lost files is reported as
// an error instead of as a fast time.
constexpr int FileCount = 10000;
// In bytes; all files together hold 10,000 x 20,000 = 200 MB before compression.
constexpr int FileSize = 20 * 1000;

// Rule-like text: words of lower-case letters, so that the archive compresses as rule files do.
QByteArray ruleText(quint64 seed)
{
    // The engine yields the same sequence for the same seed. With the file number as seed, files
    // differ from each other but are the same in every run.
    std::mt19937_64 random(seed);
    QByteArray bytes(FileSize, Qt::Uninitialized);
    for (int i = 0; i < FileSize; ++i) {
        const quint64 r = random() % 32;
        // Of the 32 values, 0 to 25 give a letter, 26 to 29 a space and 30 or 31 a line break: 2
        // becomes 'c', 27 a space. One character in 16 ends a line on average.
        bytes[i] = r < 26 ? char('a' + r) : (r < 30 ? ' ' : '\n');
    }
    return bytes;
}

// The base supplies the manager, the engine and database stores, the audit log and the table that
// prepare() uses. The generator is declared after the pool and the registry it works with, so it
// is destroyed before them.
struct Setup : vek::bench::PackageStore
{
    QTemporaryDir dir;
    vek::test::TestCertificates certificates;
    vek::bench::BenchNginx nginx;
    QList<vek::bench::NginxServer> servers;
    vek::test::FakeYaraTable yara;
    std::unique_ptr<vek::core::YaraRulesFeature> feature;
    std::unique_ptr<vek::core::UpdatePool> pool;
    vek::ServiceRegistry registry;
    std::unique_ptr<vek::core::YaraPackageGenerator> generator;
    // BM_Generator watches the subfolders of this folder to see when a generation begins and ends.
    QString workDir;
    QString archiveUrl;
    std::map<std::string, std::vector<double>> ms;
};

Setup *g_setup = nullptr;

// False after ten minutes. Polls every 10 ms: listing the work folder more often takes time from the
// generation it measures.
bool waitFor(const std::function<bool()> &done)
{
    return vek::bench::waitFor(done, 600000, 10);
}

// True only if the program started, ended normally and returned 0; a program that cannot be
// started makes waitForFinished return false. Output is discarded, so the 10,000 lines of
// sha256sum need not be read. There is no time limit.
bool run(const QString &program, const QStringList &arguments, const QString &directory = QString())
{
    QProcess process;
    process.setWorkingDirectory(directory);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, arguments);
    return process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Sets everything up in the order of dependence: archive, stores, feature and pool, web server,
// then the generator that uses them all. Each failure found here is thrown, and main turns it into
// exit code 1.
void prepare(Setup &setup)
{
    const QDir root(setup.dir.path());
    root.mkpath("served/rules");
    for (int i = 0; i < FileCount; ++i) {
        QFile file(root.filePath(QStringLiteral("served/rules/rule%1.yar").arg(i)));
        if (!file.open(QIODevice::WriteOnly) || file.write(ruleText(quint64(i))) != FileSize)
            throw std::runtime_error("cannot write rule files");
    }
    // Zipping the folder by name puts the entries under rules/, where the floor looks for them
    // after unzip. The loose files are then removed, leaving only the archive in the served
    // folder.
    vek::test::runZipTool(root.filePath("served"), { "-q", "-r", "rules.zip", "rules" });
    QDir(root.filePath("served/rules")).removeRecursively();

    using vek::test::FakeDbpg;
    setup.openPackageStore(root);
    FakeDbpg::instance().setRecordCalls(false);
    setup.yara.install(FakeDbpg::instance());
    setup.feature = std::make_unique<vek::core::YaraRulesFeature>();
    setup.feature->init(&setup.manager);
    root.mkpath("work");
    setup.workDir = root.filePath("work");
    setup.pool = std::make_unique<vek::core::UpdatePool>(QDir(setup.engines->packagesDir()),
        QDir(setup.databases->packagesDir()), vek::update::RemoteFile(), setup.engines.get(), setup.databases.get(),
        setup.auditLog.get());
    setup.pool->initDatabases(&setup.manager);
    setup.table.install(FakeDbpg::instance());
    // The generator is given the registry rather than the feature and the pool, so both are added
    // before it is built and started.
    setup.registry.add(setup.feature.get());
    setup.registry.add(setup.pool.get());

    setup.servers = { { QStringLiteral("root %1;").arg(root.filePath("served")), false } };
    setup.nginx.start(setup.dir.path(), setup.servers, setup.certificates);
    setup.archiveUrl = setup.servers.at(0).url(QStringLiteral("/rules.zip")).toString();
    const QVariantList source { setup.archiveUrl, "http", "enabled", 0 };
    // The explicit QVariant keeps the source as one nested row; braces around the bare list could
    // be taken as a copy of the list itself.
    setup.yara.setSources(QVariantList { QVariant(source) });

    using vek::core::YaraPackageGenerator;
    setup.generator = std::make_unique<YaraPackageGenerator>(
        setup.servers.at(0).url(QString()).toString(), QDir(setup.workDir), &setup.registry);
    YaraPackageGenerator *generator = setup.generator.get();
    // Queued, so the emit in the benchmark returns at once and the slot runs from the event loop
    // of the thread the generator object belongs to.
    QObject::connect(generator, &YaraPackageGenerator::generatePackage_signal, generator,
        &YaraPackageGenerator::generatePackage_slot, Qt::QueuedConnection);
    // Queued as well, so the next source starts from the event loop and not nested inside the slot
    // that emitted the signal.
    QObject::connect(generator, &YaraPackageGenerator::processNextSource_signal, generator,
        &YaraPackageGenerator::processNextSource_slot, Qt::QueuedConnection);
    QObject::connect(
        generator, &vek::HttpDownloader::downloadDone_signal, generator, &YaraPackageGenerator::httpSourceFetched_slot);
    // init() comes before the thread starts, and the pool starts before the generator that hands
    // packages to it.
    generator->init();
    setup.pool->start();
    generator->start();
    // The first measured generation should not include the start of the threads.
    if (!waitFor([&] { return setup.pool->isRunning() && generator->isRunning(); }))
        throw std::runtime_error("threads did not start");
}

// The files of the package folders the pool holds, removing the folders.
int takePackageFiles(const QDir &packages)
{
    int files = 0;
    // The names are listed before the loop, so removing folders inside it does not disturb the
    // walk.
    for (const QString &name : packages.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QDir folder(packages.filePath(name));
        // Counts only files directly in the package folder, not those in subfolders.
        files += int(folder.entryList(QDir::Files).size());
        folder.removeRecursively();
    }
    return files;
}

// Triggers one generation per iteration and follows it from outside through the file system. Both
// ends are seen by polling, so the time is exact only to about the polling step.
void BM_Generator(benchmark::State &state)
{
    Setup &setup = *g_setup;
    const QDir work(setup.workDir);
    const QDir packages(setup.databases->packagesDir());
    // A generation is under way while the work folder has a subfolder.
    const auto busy = [&] { return !work.entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty(); };
    for (auto _ : state) {
        // Removes packages of earlier iterations, so that the count below covers this one alone;
        // it is done before the timer starts.
        takePackageFiles(packages);
        QElapsedTimer timer;
        timer.start();
        emit setup.generator->generatePackage_signal();
        // Begun when its folder exists, ended when the folder is gone after the hand-over.
        const bool ended = waitFor(busy) && waitFor([&] { return !busy(); });
        // Read before the files are counted and deleted, which is not part of the generation.
        const qint64 elapsed = timer.nsecsElapsed();
        const int files = takePackageFiles(packages);
        // The package holds the descriptor beside the rule files, so 10,001 files are expected.
        if (!ended || files != FileCount + 1) {
            state.SkipWithError(qPrintable(QStringLiteral("%1 files handed over").arg(files)));
            break;
        }
        // The library takes seconds, the medians use milliseconds: 2,500,000,000 ns are 2.5 s here
        // and 2500 ms in the map.
        state.SetIterationTime(double(elapsed) / 1e9);
        setup.ms["generator"].push_back(double(elapsed) / 1e6);
    }
}

// Runs the three tools one after another on the same URL. Leftovers of the former iteration are
// removed before the timer starts, so each round downloads and extracts afresh.
void BM_CurlUnzipSha256sum(benchmark::State &state)
{
    Setup &setup = *g_setup;
    const QDir root(setup.dir.path());
    const QString target = root.filePath("floor");
    const QString archive = root.filePath("floor.zip");
    for (auto _ : state) {
        QDir(target).removeRecursively();
        QFile::remove(archive);
        QElapsedTimer timer;
        timer.start();
        // Chained, so unzip runs only after a successful download; --fail makes curl return an
        // error for an HTTP error status.
        bool ok = run(QStringLiteral("/usr/bin/curl"), { "-sS", "--fail", "-o", archive, setup.archiveUrl })
            && run(QStringLiteral("/usr/bin/unzip"), { "-q", "-o", archive, "-d", target });
        const QStringList files = QDir(target + "/rules").entryList(QDir::Files);
        // Bare names with the folder as working directory keep the argument list short: 10,000
        // names come to about 119 KB, and full paths would add the folder to each of them.
        ok = ok && run(QStringLiteral("/usr/bin/sha256sum"), files, target + "/rules");
        const qint64 elapsed = timer.nsecsElapsed();
        if (!ok || files.size() != FileCount) {
            state.SkipWithError("curl, unzip or sha256sum failed");
            break;
        }
        state.SetIterationTime(double(elapsed) / 1e9);
        setup.ms["curl+unzip+sha256sum"].push_back(double(elapsed) / 1e6);
    }
    // Also reached after the break above, so a failed round leaves no extracted files behind.
    QDir(target).removeRecursively();
    QFile::remove(archive);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    Setup setup;
    g_setup = &setup;
    try {
        setup.certificates = vek::test::TestCertificates::make(setup.dir.path());
        prepare(setup);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "set-up failed: %s\n", e.what());
        return 1;
    }
    // Returns the number of rounds in use, which the summary prints.
    const int rounds = vek::bench::registerAlternatingRounds("VEK_BENCH_YARA_ROUNDS", 3,
        { { "YaraPackageGenerator", BM_Generator }, { "curl+unzip+sha256sum", BM_CurlUnzipSha256sum } });
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The generator stops first because it hands its packages to the pool; the server it downloads
    // from goes last.
    setup.generator->stopAndWait();
    setup.pool->stopAndWait();
    setup.nginx.stop();

    // The keys must be spelled as in the two benchmarks, since operator[] would create an empty
    // list for an unknown one.
    const double ours = vek::bench::median(setup.ms["generator"]);
    const double floor = vek::bench::median(setup.ms["curl+unzip+sha256sum"]);
    std::printf(
        "\n%d rule files of %d bytes in one ZIP, %d alternating rounds, medians\n", FileCount, FileSize, rounds);
    // A ratio of 1.50 means the generation took half as long again as the tools; a floor of zero
    // prints 0.00 instead of dividing.
    std::printf("YaraPackageGenerator %.0f ms, curl+unzip+sha256sum %.0f ms, ratio %.2f\n", ours, floor,
        floor > 0 ? ours / floor : 0.0);
    return 0;
}
