// The archive check and the extracter against the command-line tools, on the same archives in one run:
//   (a) validateArchive of a downloaded package with one large entry   vs  sha256sum + unzip -p | sha256sum
//   (b) validateArchive of an uploaded package of many small entries  vs  unzip -p | sha256sum
//   (c) extracting the archive of (b)                                  vs  unzip -o -q
//   package_bench   large entry in MiB from VEK_BENCH_PACKAGE_MB (default 1024), small entries from
//                   VEK_BENCH_PACKAGE_ENTRIES (default 20000, 4 KiB each), rounds from VEK_BENCH_PACKAGE_ROUNDS
//                   (default 3), scratch space below VEK_BENCH_PACKAGE_DIR (default the temporary folder)
#include "benchtools.h"
#include "common/base/commonfunctions.h"
#include "common/update/packageextracter.h"
#include "common/update/updatepackage.h"
#include "packagefixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace vek::update;

// The absolute paths keep the search path from deciding which tools the comparison measures.
const QString Sha256sum = QStringLiteral("/usr/bin/sha256sum");
const QString Unzip = QStringLiteral("/usr/bin/unzip");
const QString DescriptorName = QStringLiteral("packagedescriptor.yml");

// Built once in main and shared by every benchmark: the set-up functions fill the two package
// folders, the benchmarks read them and add to the times, and compare reads the times at the end.
struct Setup
{
    QTemporaryDir dir;
    QString large; // package folder with one large entry
    QString many; // package folder with many small entries
    qint64 largeBytes = 0;
    int entries = 0;
    // Seconds of each successful pass under the label of its benchmark. compare looks the lists up
    // by the same text, so a label changed in only one of the two places gives an empty list and a
    // printed time of 0.
    std::map<std::string, std::vector<double>> seconds;
};

// Points to main's local Setup, because the benchmark functions receive nothing but their state.
// It is set once both packages exist and must be set before the benchmarks run.
Setup *g_setup = nullptr;

// A package folder whose archive, made by zip from the files of `work`, holds what `write` put there.
void makePackage(const QString &folder, const QString &work, const std::function<vek::test::TestPackage()> &write)
{
    // The folder has to exist first, as zip does not create the folder its archive goes into.
    QDir().mkpath(folder);
    const QString archive = QDir(folder).filePath("package.zip");
    // Zipping "." stores the names relative to the work folder, so they agree with the bare names,
    // such as "engine.bin", listed in the descriptor.
    vek::bench::runTool(QStringLiteral("/usr/bin/zip"), { "-q", "-r", archive, "." }, work);
    // The unpacked files are no longer needed once zipped; dropping them here frees as much
    // scratch space as the entries take, 1 GiB for the default large one.
    QDir(work).removeRecursively();
    // The callback only supplies the list of entries. Size and hash of the archive can be added
    // only now that zip has finished, and must be in place before the descriptor is written.
    vek::test::TestPackage package = write();
    package.set("archive.size", QString::number(QFileInfo(archive).size()));
    package.set("archive.hash", vek::hashFile(archive, QCryptographicHash::Sha256));
    package.writeDescriptor(folder, QByteArray(), vek::test::TestPackage::Signing::Unsigned);
}

// Writes and hashes the entry piece by piece, so that even a very large one needs only 1 MiB of
// memory here.
void makeLarge(Setup &setup)
{
    const QString work = QDir(setup.dir.path()).filePath("large-work");
    QDir().mkpath(work);
    QFile file(QDir(work).filePath("engine.bin"));
    if (!file.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write the large entry");
    // A fixed seed repeats the same random sequence in every run, which keeps runs comparable.
    std::mt19937_64 random(42);
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Only whole chunks are written. main sets largeBytes to a multiple of 1 MiB, so 1024 MiB
    // takes exactly 1024 passes; any other size would make the file longer than the size declared
    // below.
    for (qint64 written = 0; written < setup.largeBytes; written += chunk.size()) {
        vek::bench::fillPackageContent(random, chunk.data(), chunk.size());
        file.write(chunk);
        hash.addData(chunk);
    }
    // Closing flushes what QFile still buffers; zip would otherwise read a file that may lack its
    // end.
    file.close();
    const QString entryHash = QString::fromLatin1(hash.result().toHex());
    // The entry is described by its hash and size alone, with an empty content field, since the
    // data was never held as a whole.
    makePackage(setup.large, work, [&] {
        vek::test::TestPackage package;
        package.files.append({ "engine.bin", QByteArray(), entryHash, setup.largeBytes, QString(), QString() });
        return package;
    });
}

void makeMany(Setup &setup)
{
    const QString work = QDir(setup.dir.path()).filePath("many-work");
    QDir().mkpath(work);
    std::mt19937_64 random(7);
    vek::test::TestPackage package;
    // One buffer serves all entries; it is refilled before each is written and hashed.
    QByteArray content(4096, Qt::Uninitialized);
    for (int i = 0; i < setup.entries; ++i) {
        const QString name = QStringLiteral("f%1.bin").arg(i);
        vek::bench::fillPackageContent(random, content.data(), content.size());
        // Local to the pass, so each file is flushed and closed before the next one is opened, and
        // all are complete when zip starts.
        QFile file(QDir(work).filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            throw std::runtime_error("cannot write a small entry");
        package.files.append(
            { name, QByteArray(), vek::test::sha256Hex(content), content.size(), QString(), QString() });
    }
    makePackage(setup.many, work, [&] { return package; });
}

// A timed run of work, kept under its name.
template <typename Work> void timed(benchmark::State &state, const char *name, Work work)
{
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        try {
            work();
        } catch (const std::exception &e) {
            // The library requires leaving the loop after an error. Returning here also keeps the
            // failed pass out of the medians.
            state.SkipWithError(e.what());
            return;
        }
        const double elapsed = double(timer.nsecsElapsed()) / 1e9;
        state.SetIterationTime(elapsed);
        g_setup->seconds[name].push_back(elapsed);
    }
}

// Only the check is timed: the descriptor is read before, as the package is made before its check.
void timedValidation(
    benchmark::State &state, const char *name, const QString &folder, UpdatePackage::UpdateSource source)
{
    const UpdatePackage package(QDir(folder), DescriptorName, true);
    timed(state, name, [&] {
        // Downloaded is the state expected for both sources, uploaded packages included. Any other
        // result becomes an exception, which timed reports as a skipped benchmark.
        if (package.validateArchive(source, QString()) != PackageState::Downloaded)
            throw std::runtime_error("the package does not validate");
    });
}

// Makes run callable from outside, so that the benchmark can call it directly between starting and
// reading its timer.
class Extracter : public PackageExtracter
{
public:
    using PackageExtracter::PackageExtracter;
    using PackageExtracter::run;
};

// A fresh folder holding only a copy of the many-entry archive; its removal is not timed.
QString freshCopy(const char *name)
{
    const QString folder = QDir(g_setup->dir.path()).filePath(QString::fromLatin1(name));
    // Output of an earlier pass would turn extracting into overwriting; besides, QFile::copy
    // refuses to replace an existing file.
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    const QString copy = QDir(folder).filePath("upload.zip");
    if (!QFile::copy(QDir(g_setup->many).filePath("package.zip"), copy))
        throw std::runtime_error("cannot copy the archive");
    return copy;
}

void BM_ValidateLarge(benchmark::State &state)
{
    timedValidation(state, "validateArchive, large, downloaded", g_setup->large, UpdatePackage::Downloaded);
}

void BM_ToolsLarge(benchmark::State &state)
{
    // The archive is read twice, once for its own hash and once for the hash of the unpacked data.
    timed(state, "sha256sum + unzip -p | sha256sum, large", [] {
        const QString archive = QDir(g_setup->large).filePath("package.zip");
        vek::bench::runTool(Sha256sum, { archive });
        vek::bench::unzipToSha256sum(archive);
    });
}

void BM_ValidateMany(benchmark::State &state)
{
    timedValidation(state, "validateArchive, many, uploaded", g_setup->many, UpdatePackage::Uploaded);
}

void BM_ToolsMany(benchmark::State &state)
{
    timed(state, "unzip -p | sha256sum, many",
        [] { vek::bench::unzipToSha256sum(QDir(g_setup->many).filePath("package.zip")); });
}

void BM_ExtractMany(benchmark::State &state)
{
    // Does not use timed, because each pass needs a fresh copy made before its timer starts.
    for (auto _ : state) {
        const QString copy = freshCopy("extracted");
        // Declared before the extracter, which is given its address, so that it outlives it.
        PackageState packageState = PackageState::Downloaded;
        Extracter extracter(new QFile(copy), &packageState);
        QElapsedTimer timer;
        timer.start();
        extracter.run();
        const double elapsed = double(timer.nsecsElapsed()) / 1e9;
        if (!extracter.succeeded()) {
            state.SkipWithError("extraction failed");
            return;
        }
        state.SetIterationTime(elapsed);
        g_setup->seconds["PackageExtracter, many"].push_back(elapsed);
    }
}

void BM_UnzipMany(benchmark::State &state)
{
    for (auto _ : state) {
        const QString copy = freshCopy("unzipped");
        QElapsedTimer timer;
        timer.start();
        // With -o unzip never stops to ask about an existing file, and -d puts the output beside
        // the copy.
        vek::bench::runTool(Unzip, { "-o", "-q", copy, "-d", QFileInfo(copy).absolutePath() });
        const double elapsed = double(timer.nsecsElapsed()) / 1e9;
        state.SetIterationTime(elapsed);
        g_setup->seconds["unzip -o -q, many"].push_back(elapsed);
    }
}

// Takes a copy because sorting would reorder the recorded times. For an even count it returns the
// upper middle value: of 4 values the third smallest, not a mean.
double median(std::vector<double> values)
{
    // Happens when a benchmark was filtered out or failed before its first sample.
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    // Keeps the first three fields, the averages over 1, 5 and 15 minutes: "0.52 0.58 0.59 1/467
    // 1234" becomes "0.52 0.58 0.59".
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).section(' ', 0, 2) : QString();
}

// The limit is only printed next to the ratio; exceeding it does not change the exit code. Without
// a time for the tools the ratio shows as 0.00 instead of dividing by zero.
void compare(const std::string &what, const std::string &ours, const std::string &tools, double limit)
{
    const double a = median(g_setup->seconds[ours]);
    const double b = median(g_setup->seconds[tools]);
    std::printf("%s\n  %-42s %8.3f s\n  %-42s %8.3f s\n  ratio %.2f (limit %.1f)\n", what.c_str(), ours.c_str(), a,
        tools.c_str(), b, b > 0 ? a / b : 0.0, limit);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (qEnvironmentVariableIsSet("VEK_BENCH_PACKAGE_DIR"))
        qputenv("TMPDIR", qgetenv("VEK_BENCH_PACKAGE_DIR"));
    // Must follow the change of TMPDIR, since the temporary folder chooses its place when it is
    // constructed.
    Setup setup;
    const int mb = qEnvironmentVariableIntValue("VEK_BENCH_PACKAGE_MB");
    // An unset or non-numeric variable reads as 0 and gives the default. Widening before the shift
    // matters: 2048 << 20 is 2^31, one more than an int holds.
    setup.largeBytes = qint64(mb > 0 ? mb : 1024) << 20;
    const int entries = qEnvironmentVariableIntValue("VEK_BENCH_PACKAGE_ENTRIES");
    setup.entries = entries > 0 ? entries : 20000;
    setup.large = QDir(setup.dir.path()).filePath("large");
    setup.many = QDir(setup.dir.path()).filePath("many");
    // Read before the set-up, whose zipping and hashing would raise the load by themselves.
    const QString loadBefore = loadAverage();
    try {
        makeLarge(setup);
        makeMany(setup);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "set-up failed: %s\n", e.what());
        return 1;
    }
    g_setup = &setup;

    const int rounds = vek::bench::registerAlternatingRounds("VEK_BENCH_PACKAGE_ROUNDS", 3,
        { { "validateArchive/large", BM_ValidateLarge }, { "tools/large", BM_ToolsLarge },
            { "validateArchive/many", BM_ValidateMany }, { "tools/many", BM_ToolsMany },
            { "PackageExtracter/many", BM_ExtractMany }, { "unzip/many", BM_UnzipMany } });
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nmedians of %d rounds; load average %s before, %s after\n", rounds, qPrintable(loadBefore),
        qPrintable(loadAverage()));
    compare("(a) one entry of " + std::to_string(setup.largeBytes >> 20) + " MiB", "validateArchive, large, downloaded",
        "sha256sum + unzip -p | sha256sum, large", 1.2);
    compare("(b) " + std::to_string(setup.entries) + " entries of 4 KiB", "validateArchive, many, uploaded",
        "unzip -p | sha256sum, many", 2.0);
    compare("(c) extracting (b)", "PackageExtracter, many", "unzip -o -q, many", 1.5);
    return 0;
}
