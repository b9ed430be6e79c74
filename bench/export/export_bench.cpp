// One export run of engine packages totalling 1 GiB (8 archives of four 32 MiB entries that deflate to about
// half) and database packages of 500 MB of loose files (5 packages of 50 files of 2 MB), into an empty
// export folder, through the package pool over the fake "engine" table, against the unavoidable work done
// by the tools in the same run: per engine archive sha256sum, twice unzip -p | sha256sum and cp; per
// database package zip -6 of its files.
//   export_bench   rounds from VEK_BENCH_EXPORT_ROUNDS (default 3), scratch space below VEK_BENCH_EXPORT_DIR
//                  (default the temporary folder), file sizes scaled by VEK_BENCH_EXPORT_PERCENT (default 100)
#include "benchnginx.h"
#include "benchpackagestore.h"
#include "benchtools.h"
#include "common/audit/auditlog.h"
#include "common/base/commonfunctions.h"
#include "common/base/extensionmanager.h"
#include "common/update/packagedb.h"
#include "common/update/updateexporter.h"
#include "common/update/updatepool.h"
#include "fakes/fakeaudittable.h"
#include "fakes/fakedbpg.h"
#include "fakes/fakeenginetable.h"
#include "packagefixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace vek::update;
using vek::test::FakeDbpg;
using vek::test::TestPackage;

constexpr int EnginePackages = 8;
constexpr int EngineEntries = 4;
// Not constexpr, because main scales it by the percentage before any package is built. It is the
// size before compression: 32 << 20 is 33,554,432 bytes, and four such entries make 128 MiB per
// engine package.
qint64 EngineEntryBytes = 32 << 20;
constexpr int DatabasePackages = 5;
constexpr int DatabaseFiles = 50;
qint64 DatabaseFileBytes = 2000000;

// Everything the two benchmarks share: the package store it inherits, the paths the tools read
// directly and the samples that main turns into medians. main owns the single instance and fills
// it through prepare before any benchmark runs.
struct Setup : vek::bench::PackageStore
{
    std::unique_ptr<QTemporaryDir> dir;
    // Writing "class Pool" here also declares the type, which is defined only further down. The
    // pointer owns its object: main stops the pool and deletes it while the stores it was built
    // from still exist.
    class Pool *pool = nullptr;
    QStringList engineArchives;
    QStringList databaseFolders;
    // Milliseconds per label, one entry per completed iteration. The labels are plain strings
    // repeated in timed's callers, in BM_Tools and in main, and a label misspelt in main would
    // silently create an empty series.
    std::map<std::string, std::vector<double>> ms;
};

// Benchmark functions receive only their State, so they reach the set-up through this pointer,
// which main assigns before prepare.
Setup *g_setup = nullptr;

class Pool : public UpdatePool
{
public:
    using UpdatePool::UpdatePool;
    // Returns an empty list whatever the package table holds.
    Packages listEnginePackages() override { return {}; }
};

// The buffer starts uninitialized and relies on fillPackageContent to write all of it. Each call
// advances the shared generator, so files differ from each other within a run.
QByteArray content(std::mt19937_64 &random, qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    vek::bench::fillPackageContent(random, bytes.data(), size);
    return bytes;
}

// Throws on a failed open or short write, which during set-up reaches main's catch and ends the
// program with 1.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

// Writes the raw entries to a work folder, zips them into the package folder and only then fills
// in the archive's size and hash, which can't be known earlier. The descriptor lists the hash and
// size of each uncompressed entry, not of its compressed form.
void makeEnginePackage(Setup &setup, int index, std::mt19937_64 &random)
{
    const QString engineId = QStringLiteral("eng%1_1_linux").arg(index);
    const QString folder = engineId + QStringLiteral("_E");
    const QString path = QDir(setup.engines->packagesDir()).filePath(folder);
    const QString work = QDir(setup.dir->path()).filePath("work");
    QDir().mkpath(path);
    QDir().mkpath(work);
    TestPackage package;
    const QString archiveName = engineId + QStringLiteral("-1.0.zip");
    package.set("engine.id", engineId).set("archive.name", archiveName);
    for (int i = 0; i < EngineEntries; ++i) {
        const QString name = QStringLiteral("engine%1.bin").arg(i);
        const QByteArray bytes = content(random, EngineEntryBytes);
        writeFile(QDir(work).filePath(name), bytes);
        package.files.append({ name, QByteArray(), vek::test::sha256Hex(bytes), bytes.size(), QString(), QString() });
    }
    const QString archive = QDir(path).filePath(archiveName);
    // Runs inside the work folder with "." as its input, so the archive holds names like
    // engine0.bin without a leading path, matching the names listed in the descriptor.
    vek::bench::runTool("/usr/bin/zip", { "-q", "-r", archive, "." }, work);
    // The archive lies in the package folder and survives this. Removing the raw entries keeps 128
    // MiB per package, at full size, from staying on the scratch disk.
    QDir(work).removeRecursively();
    package.set("archive.size", QString::number(QFileInfo(archive).size()));
    package.set("archive.hash", vek::hashFile(archive, QCryptographicHash::Sha256));
    package.writeDescriptor(path, QByteArray(), TestPackage::Signing::Signed);
    // The row must name the same folder and archive as the files just written. Its first field is
    // 0 for engine packages and 1 for database packages.
    setup.table.addPackage({ 0, engineId, "1.0", "Eng", "av", folder, archiveName, 1, quint64(index), false, {} });
    setup.engineArchives.append(archive);
}

// Unlike an engine package, this one has no archive on disk, only loose files and a descriptor.
// The archive.size it declares is the sum of the raw files, 50 * 2,000,000 = 100,000,000 bytes at
// full size.
void makeDatabasePackage(Setup &setup, int index, std::mt19937_64 &random)
{
    const QString engineId = QStringLiteral("eng%1_1_linux").arg(index);
    const QString folder = engineId + QStringLiteral("_D");
    const QString path = QDir(setup.databases->packagesDir()).filePath(folder);
    QDir().mkpath(path);
    TestPackage package;
    const QString archiveName = engineId + QStringLiteral("-db.zip");
    package.set("engine.id", engineId)
        .set("content_type", "database")
        .set("update_method", "file")
        .set("archive.name", archiveName)
        .set("archive.size", QString::number(DatabaseFiles * DatabaseFileBytes));
    for (int i = 0; i < DatabaseFiles; ++i) {
        const QByteArray bytes = content(random, DatabaseFileBytes);
        const QString hash = vek::test::sha256Hex(bytes);
        // On disk the file is named after its SHA-256, while the descriptor maps that hash to a
        // name such as db/0.dat.
        writeFile(QDir(path).filePath(hash), bytes);
        const QString name = QStringLiteral("db/%1.dat").arg(i);
        package.files.append({ name, QByteArray(), hash, bytes.size(), name, QString() });
    }
    package.writeDescriptor(path, QByteArray(), TestPackage::Signing::Signed);
    setup.table.addPackage({ 1, engineId, "2.0", "Eng", "av", folder, archiveName, 1, quint64(index), false, {} });
    setup.databaseFolders.append(path);
}

// Order matters: the store is opened first because the package makers use its folders, and the
// table is filled and installed in the fake before the pool starts. Failures are thrown to main.
void prepare(Setup &setup)
{
    const QString base = qEnvironmentVariable("VEK_BENCH_EXPORT_DIR", QDir::tempPath());
    // QTemporaryDir replaces the XXXXXX with random characters and deletes the folder when
    // destroyed. It doesn't create missing parents, so the base folder must exist.
    setup.dir = std::make_unique<QTemporaryDir>(QDir(base).filePath("export_bench-XXXXXX"));
    if (!setup.dir->isValid())
        throw std::runtime_error("no scratch directory");
    const QDir root(setup.dir->path());
    setup.openPackageStore(root);
    // A fixed seed gives the same package contents in every run with the same sizes, so figures
    // from different runs stay comparable.
    std::mt19937_64 random(42);
    for (int i = 0; i < EnginePackages; ++i)
        makeEnginePackage(setup, i, random);
    for (int i = 0; i < DatabasePackages; ++i)
        makeDatabasePackage(setup, i, random);
    setup.pool = new Pool(QDir(setup.engines->packagesDir()), QDir(setup.databases->packagesDir()), RemoteFile(),
        setup.engines.get(), setup.databases.get(), setup.auditLog.get());
    setup.pool->initDatabases(&setup.manager);
    setup.table.install(FakeDbpg::instance());
    setup.pool->start();
}

// A timed run of work, kept under its name; the target folder is emptied before, untimed.
template <typename Work> void timed(benchmark::State &state, const char *name, const QString &target, Work work)
{
    for (auto _ : state) {
        QDir(target).removeRecursively();
        QDir().mkpath(target);
        QElapsedTimer timer;
        timer.start();
        try {
            work();
        } catch (const std::exception &e) {
            // The loop must be left after SkipWithError. No sample is stored for the failed
            // iteration, so it can't distort the median.
            state.SkipWithError(e.what());
            return;
        }
        // Nanoseconds become milliseconds for the report, while SetIterationTime expects seconds:
        // 2.5e9 ns is kept as 2500 and passed on as 2.5.
        const double elapsed = double(timer.nsecsElapsed()) / 1e6;
        state.SetIterationTime(elapsed / 1e3);
        g_setup->ms[name].push_back(elapsed);
    }
    QDir(target).removeRecursively();
}

void BM_Export(benchmark::State &state)
{
    const QString target = QDir(g_setup->dir->path()).filePath("export");
    timed(state, "UpdateExporter", target, [&] {
        // Built and destroyed inside the timed work, so its construction and clean-up count
        // towards the figure, as does the file count below.
        UpdateExporter exporter(target, g_setup->pool, true, false, std::numeric_limits<qint64>::max());
        exporter.start();
        exporter.wait();
        const int files = int(QDir(target).entryList(QDir::Files).size());
        // Two files are expected per package, 2 * (8 + 5) = 26 in total. Any other count throws,
        // and timed reports the run as an error instead of timing an incomplete export.
        if (files != 2 * (EnginePackages + DatabasePackages))
            throw std::runtime_error(QStringLiteral("%1 files exported").arg(files).toStdString());
    });
}

// The tools run strictly one after another. Besides the total kept by timed, the engine and
// database parts are stored under labels of their own.
void BM_Tools(benchmark::State &state)
{
    const QString target = QDir(g_setup->dir->path()).filePath("tools");
    timed(state, "tools", target, [&] {
        QElapsedTimer engines;
        engines.start();
        for (const QString &archive : std::as_const(g_setup->engineArchives)) {
            vek::bench::runTool("/usr/bin/sha256sum", { archive });
            vek::bench::unzipToSha256sum(archive);
            vek::bench::unzipToSha256sum(archive);
            vek::bench::runTool("/bin/cp", { archive, target });
        }
        g_setup->ms["tools, engines"].push_back(double(engines.nsecsElapsed()) / 1e6);
        QElapsedTimer databases;
        databases.start();
        for (const QString &folder : std::as_const(g_setup->databaseFolders)) {
            QStringList files = QDir(folder).entryList(QDir::Files);
            // The descriptor is not part of the payload, so only the 50 content files are
            // compressed.
            files.removeOne(QStringLiteral("packagedescriptor.yml"));
            const QString archive = QDir(target).filePath(QFileInfo(folder).fileName() + QStringLiteral(".zip"));
            // The file names are relative, hence the package folder as working directory. The
            // archive path leads to the target folder, so the package itself stays unchanged for
            // the next round.
            vek::bench::runTool("/usr/bin/zip", QStringList { "-q", "-6", archive } + files, folder);
        }
        g_setup->ms["tools, databases"].push_back(double(databases.nsecsElapsed()) / 1e6);
    });
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Must come before prepare, which creates files of these sizes. An unset or non-numeric
    // variable reads as 0 and leaves the defaults; 10 gives entries of 3,355,443 bytes and
    // database files of 200,000.
    if (const int percent = qEnvironmentVariableIntValue("VEK_BENCH_EXPORT_PERCENT"); percent > 0) {
        EngineEntryBytes = EngineEntryBytes * percent / 100;
        DatabaseFileBytes = DatabaseFileBytes * percent / 100;
    }
    Setup setup;
    g_setup = &setup;
    try {
        prepare(setup);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "set-up failed: %s\n", e.what());
        return 1;
    }
    const int rounds = vek::bench::registerAlternatingRounds(
        "VEK_BENCH_EXPORT_ROUNDS", 3, { { "UpdateExporter", BM_Export }, { "tools", BM_Tools } });
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The pool holds raw pointers to the stores and audit log in setup, so it is stopped and
    // deleted before setup goes out of scope.
    setup.pool->stopAndWait();
    delete setup.pool;

    const double ours = vek::bench::median(setup.ms["UpdateExporter"]);
    const double floor = vek::bench::median(setup.ms["tools"]);
    // The units differ: engine data is in MiB by the shift, 8 * 4 * 32 MiB = 1024, and database
    // data in decimal MB, 5 * 50 * 2,000,000 / 1,000,000 = 500.
    std::printf("\n%d engine archives (%lld MiB), %d database packages (%lld MB of files), %d alternating rounds, "
                "medians\n",
        EnginePackages, (qint64(EnginePackages) * EngineEntries * EngineEntryBytes) >> 20, DatabasePackages,
        qint64(DatabasePackages) * DatabaseFiles * DatabaseFileBytes / 1000000, rounds);
    // A ratio above 1 means the exporter took longer than the tools. It prints as 0.00 when there
    // is no positive tools median to divide by.
    std::printf("UpdateExporter %.0f ms, tools %.0f ms (engines %.0f, databases %.0f), ratio %.2f\n", ours, floor,
        vek::bench::median(setup.ms["tools, engines"]), vek::bench::median(setup.ms["tools, databases"]),
        floor > 0 ? ours / floor : 0.0);
    return 0;
}
