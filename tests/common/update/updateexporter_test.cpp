/*
 * Drives the package exporter from end to end and judges it by what it leaves behind. A test
 * writes packages into the pool's folders, records them in the table, runs an exporter thread to
 * its end, then compares the names in the export folder, the message ids in the log and the
 * reports emitted by the pool. Time comes from a clock the test sets, so the stamps in file names
 * are known beforehand. Hooks in an exporter subclass, files whose reads or opens can be held, and
 * direct signal handlers let a test act at a chosen point of a run. Such code may run on the
 * exporter's thread, so results are read after the run has ended or through a lock or an atomic.
 */
#include "common/update/updateexporter.h"
#include "fifo.h"
#include "heldfile.h"
#include "packagefixture.h"
#include "plainfilesystem.h"
#include "poolfixture.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>

#include <functional>
#include <iostream>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>

#include <unistd.h>

namespace {

using vek::test::FakeEngineTable;
using vek::test::RecordingOutput;
using vek::test::TestPackage;
using vek::update::PackageState;
using vek::update::UpdateExporter;

// The default age limit, which no stamp used here can reach: even a stamp of 0 is only
// 1700000000000 ms old on the clock below. Tests that pass no limit therefore see removals for
// reasons other than age.
constexpr qint64 Never = std::numeric_limits<qint64>::max();
// Milliseconds since the epoch. It appears literally in the names of what a run writes, so a
// descriptor exported at this time is "eng_1_windows-1.0-1700000000000.yml".
const qint64 Now = 1700000000000;

// A clock that stands still until a test moves it. The value is atomic because the exporter runs
// on a thread of its own while the test's thread advances the time.
class ManualNow : public vek::Clock
{
public:
    QDateTime now() const override { return QDateTime::fromMSecsSinceEpoch(ms.load(), Qt::UTC); }
    std::atomic<qint64> ms { Now };
};

// The free space it answers is the test's, and the test may act between placing a package and hashing it;
// the rest is the real exporter.
class TestExporter : public UpdateExporter
{
public:
    using UpdateExporter::removeOldPackages;
    using UpdateExporter::UpdateExporter;
    // Takes the bytes needed and the folder asked about, and returns whether they fit. Left empty,
    // the real check answers. Some tests return a fixed answer and use the call only as a signal
    // that the run has come to a certain folder.
    std::function<bool(qint64, const QString &)> freeSpace;
    // Replaces the run when set.
    std::function<void()> work;
    // Runs as on a shared folder that has neither an exclusive rename nor hard links.
    bool withoutExclusiveRenameOrLinks = false;
    // Given an exported package's descriptor and archive paths once both are in place, before their hashes are
    // read.
    std::function<void(const QString &, const QString &)> placed;

protected:
    // Runs on the exporter's thread, so all hooks have to be set before start(). A work callable
    // replaces the whole export, which lets a test call a single operation on the thread where an
    // interruption request applies.
    void execute() override
    {
        const auto runIt = [this] { work ? work() : UpdateExporter::execute(); };
        if (!withoutExclusiveRenameOrLinks)
            return runIt();
        // The helper takes the run as a callable and returns the reason if it could not set up the
        // restriction. A text here fails the test, because a run without the restriction would
        // prove nothing about such folders.
        const QString refusal = vek::test::runWithoutExclusiveRenameOrLinks(runIt);
        EXPECT_TRUE(refusal.isEmpty()) << refusal.toStdString();
    }
    bool hasFreeSpace(qint64 bytes, const QString &path) override
    {
        return freeSpace ? freeSpace(bytes, path) : UpdateExporter::hasFreeSpace(bytes, path);
    }
    void logExported(quint64 msgid, quint64 hashFailureMsgid, const char *hashFailureText, const QString &packageDir,
        const QString &descriptor, QFile &descriptorFile, const QString &archive, QFile &archiveFile) override
    {
        // The hook comes before the base call because the base reads the hashes. It is given names
        // only, while the base goes on with the open QFile objects: replacing what lies at a name
        // does not change the file an open handle refers to.
        if (placed)
            placed(descriptor, archive);
        UpdateExporter::logExported(
            msgid, hashFailureMsgid, hashFailureText, packageDir, descriptor, descriptorFile, archive, archiveFile);
    }
};

// Every run gets the real pool over the fake "engine" table; packages are written into the pool's folders
// and recorded in state downloaded. The export folder is "export" in the scratch directory.
class UpdateExporterTest : public vek::test::PoolFixture
{
protected:
    // The table is emptied before the pool starts, so the pool begins without packages, and a test
    // adds its own afterwards. The signal handlers are connected once the pool exists, and before
    // any exporter does.
    void SetUp() override
    {
        PoolFixture::SetUp();
        table.clear();
        exportPath = tmp.filePath("export");
        startPool();
        // Emitted on the exporter's thread for every report that crosses to the running pool.
        const auto record = [this](const char *kind) {
            // The kind is captured as a pointer, which is sound only because the callers pass
            // string literals. A recorded line reads "engine eng_1_windows 10", where 10 is the
            // exporting state and 11 the ready one.
            return [this, kind](const QString &id, PackageState state) {
                QMutexLocker lock(&reportsMutex);
                reports.append(QStringLiteral("%1 %2 %3").arg(kind, id).arg(qint32(state)));
            };
        };
        // A direct connection runs the handler within the emit, on the emitting thread. Every
        // report is thus in the list by the time the exporter's wait() returns. A queued one would
        // still have to pass the event loop of the pool's thread, and a test could look too early.
        QObject::connect(pool.get(), &vek::update::UpdatePool::updateExportedEnginePackages_signal, pool.get(),
            record("engine"), Qt::DirectConnection);
        QObject::connect(pool.get(), &vek::update::UpdatePool::updateExportedDatabasePackages_signal, pool.get(),
            record("database"), Qt::DirectConnection);
    }

    // The engine id goes into engine.bin, so packages of different engines differ in content and
    // hash, while helper.dat is the same 3000 bytes in each. One file lies in a subfolder so that
    // the legacy package can be seen to keep relative paths.
    static TestPackage enginePackage(const QString &engineId, const QString &archive)
    {
        TestPackage package;
        package.set("engine.id", engineId).set("archive.name", archive);
        package.addFile("engine.bin", QByteArray("engine ") + engineId.toUtf8());
        package.addFile("lib/helper.dat", QByteArray(3000, 'h'));
        return package;
    }

    // Both files carry the engine id, so two database packages share neither content nor hash.
    // That matters because the loose files, and the entries of the rebuilt archive, are named by
    // hash.
    static TestPackage databasePackage(const QString &engineId, const QString &archive)
    {
        TestPackage package;
        package.set("engine.id", engineId)
            .set("content_type", "database")
            .set("update_method", "file")
            .set("archive.name", archive)
            .set("archive.size", "5000");
        package.addFile("db/main.db", QByteArray(4000, 'm') + engineId.toUtf8());
        package.addFile("db/extra.db", QByteArray("extra ") + engineId.toUtf8());
        for (TestPackage::File &file : package.files)
            file.url = file.name;
        return package;
    }

    // Writes the package into a folder of its own and records it; returns the folder's path.
    QString addEngine(const TestPackage &package, const QString &type = QStringLiteral("av"))
    {
        // The counter is shared by both kinds, so no two folders get the same name: an engine
        // followed by a database of eng_1_windows gives "eng_1_windows_E1" and "eng_1_windows_D2".
        const QString folder = package.field("engine.id") + QStringLiteral("_E%1").arg(++folders);
        package.write(QDir(engines->packagesDir()).filePath(folder));
        // The leading 0 marks an engine package, where addDatabase() gives 1. The folder is stored
        // as a bare name below the pool's root, not as a path; the exporter refuses anything else,
        // as PackageFolderThatIsNotOneOfItsOwnIsLeftAlone shows.
        table.addPackage({ 0, package.field("engine.id"), "1.0", "Eng", type, folder, package.field("archive.name"), 1,
            quint64(folders), false, {} });
        return QDir(engines->packagesDir()).filePath(folder);
    }
    // Writes the files loose, with no archive, which leaves building the archive to the exporter.
    // The generated flag and the signing are independent of each other, so a test can have an
    // unsigned package that is marked as generated and one that is not.
    QString addDatabase(const TestPackage &package, const QString &type = QStringLiteral("av"), bool generated = false,
        TestPackage::Signing signing = TestPackage::Signing::Signed)
    {
        const QString folder = package.field("engine.id") + QStringLiteral("_D%1").arg(++folders);
        package.writeLooseFiles(QDir(databases->packagesDir()).filePath(folder), signing);
        table.addPackage({ 1, package.field("engine.id"), "2.0", "Eng", type, folder, package.field("archive.name"), 1,
            quint64(folders), generated, {} });
        return QDir(databases->packagesDir()).filePath(folder);
    }

    // The export path is handed over at construction, so a test that wants another folder changes
    // exportPath before calling this. The exporter also gets plain pointers to the pool and the
    // clock, and has to be gone before the fixture is.
    std::unique_ptr<TestExporter> makeExporter(bool saveUpdate, bool saveLegacy, qint64 maxAge = Never)
    {
        return std::make_unique<TestExporter>(exportPath, pool.get(), saveUpdate, saveLegacy, maxAge, &clock);
    }
    void run(TestExporter &exporter)
    {
        // The wait is bounded, so a run that hangs shows up as a failure after 60 seconds.
        exporter.start();
        ASSERT_TRUE(exporter.wait(QDeadlineTimer(60000))) << "the export run did not end";
        // Checked after the wait, when the thread can no longer change it. The message is
        // evaluated only if the assertion fails, so the null pointer of a good run is not
        // dereferenced.
        ASSERT_EQ(exporter.exception(), nullptr) << exporter.exception()->message().toStdString();
    }
    void runExport(bool saveUpdate, bool saveLegacy, qint64 maxAge = Never)
    {
        auto exporter = makeExporter(saveUpdate, saveLegacy, maxAge);
        run(*exporter);
    }

    QStringList exported(const QString &subfolder = QString()) const
    {
        // Folders are left out, so the legacy subfolder does not show, while hidden files are
        // listed so that a leftover cannot go unnoticed. A folder that does not exist gives the
        // same empty list as an empty one.
        QStringList names = QDir(QDir(exportPath).filePath(subfolder)).entryList(QDir::Files | QDir::Hidden);
        // Sorted by character code, which fixes the order tests have to write: '-' comes before
        // '.', so "eng_1_windows-1.0-1700000000000.yml" stands before "eng_1_windows-1.0.zip".
        names.sort();
        return names;
    }
    QStringList takeReports()
    {
        QMutexLocker lock(&reportsMutex);
        // Takes the list and leaves it empty under one lock, so a second call returns only what
        // was reported since. Tests with several runs or rows rely on that to tell them apart.
        return std::exchange(reports, {});
    }
    // Returns the wanted ids in the order they were logged, repeats included, so a comparison
    // checks order and count as well as presence. Asking for 894 and 4788 can give 4788 twice. The
    // order of the arguments has no influence.
    QList<quint64> ids(std::initializer_list<quint64> wanted)
    {
        EXPECT_TRUE(log->settle());
        QList<quint64> found;
        for (const Log::log_info_ptr &record : log->records()) {
            if (std::find(wanted.begin(), wanted.end(), record->msgid) != wanted.end())
                found.append(record->msgid);
        }
        return found;
    }
    // The legacy wrapper engine, whose archive holds "engine.bin" and "lib/helper.dat".
    void addWrapper() { addEngine(enginePackage("v3wrapper_1_windows", "v3wrapper.zip")); }

    // The default is the constant Now, not the clock's current reading. After a test has advanced
    // the clock, stamp() still names the files of the first run, which is how a later run's reuse
    // is recognised.
    static QString stamp(qint64 ms = Now) { return QString::number(ms); }

    // A file that cannot be opened reads the same as an empty one.
    static QByteArray readAll(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // The reports of exporting in order, then those of ready sorted: the clean-up goes in directory order.
    QStringList takeReportsInOrder()
    {
        QStringList taken = takeReports();
        // Only the tail from the first ready report on is sorted; the exporting reports before it
        // keep their order, which is the order of the export. If the first report is already a
        // ready one, as in a run that exports nothing, the whole list is sorted.
        const auto firstReady
            = std::find_if(taken.begin(), taken.end(), [](const QString &r) { return r.endsWith(" 11"); });
        std::sort(firstReady, taken.end());
        return taken;
    }

    // The option makes unzip print bare entry names, one per line. They are sorted, so a caller
    // compares the set of entries and not their order in the archive, and has to sort its own
    // expectation too.
    static QStringList unzipList(const QString &archive)
    {
        QProcess unzip;
        unzip.start("/usr/bin/unzip", { "-Z1", archive });
        EXPECT_TRUE(unzip.waitForFinished(30000));
        QStringList names = QString::fromUtf8(unzip.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        names.sort();
        return names;
    }
    // Has unzip read each entry and verify its checksum without extracting it. The exit status is
    // asked first because the exit code means nothing after a crash. A mere warning gives a code
    // other than 0 and also counts as failure.
    static bool unzipTests(const QString &archive)
    {
        QProcess unzip;
        unzip.start("/usr/bin/unzip", { "-tq", archive });
        return unzip.waitForFinished(30000) && unzip.exitStatus() == QProcess::NormalExit && unzip.exitCode() == 0;
    }

    ManualNow clock;
    QString exportPath;
    int folders = 0;
    // Guards reports, which the signal handlers append to on the exporter's thread and the test
    // takes from its own.
    QMutex reportsMutex;
    QStringList reports;
};

// The first run has to export one package of each kind, and a second run has to recognise both and
// write nothing. The engine archive and both descriptors are compared byte for byte with their
// sources; the database archive is made anew, so its entries are compared instead.
TEST_F(UpdateExporterTest, ExportsEngineAndDatabasePackagesAndReusesThemOnTheNextRun)
{
    const TestPackage engine = enginePackage("eng_1_windows", "eng_1_windows-1.0.zip");
    const TestPackage database = databasePackage("eng_1_windows", "eng_1_windows-db.zip");
    const QString engineFolder = addEngine(engine);
    const QString databaseFolder = addDatabase(database);

    runExport(true, false);

    const QString engineDescriptor = "eng_1_windows-1.0-" + stamp() + ".yml";
    const QString databaseDescriptor = "eng_1_windows-db-" + stamp() + ".yml";
    EXPECT_EQ(exported(),
        QStringList({ engineDescriptor, "eng_1_windows-1.0.zip", databaseDescriptor, "eng_1_windows-db.zip" }));
    const QDir out(exportPath);
    EXPECT_EQ(readAll(out.filePath(engineDescriptor)), readAll(QDir(engineFolder).filePath("packagedescriptor.yml")));
    EXPECT_EQ(
        readAll(out.filePath("eng_1_windows-1.0.zip")), readAll(QDir(engineFolder).filePath("eng_1_windows-1.0.zip")));
    // The database archive is rebuilt from the loose files, entries named by their hash.
    EXPECT_TRUE(unzipTests(out.filePath("eng_1_windows-db.zip")));
    QStringList hashes { database.files.at(0).listedHash(), database.files.at(1).listedHash() };
    hashes.sort();
    EXPECT_EQ(unzipList(out.filePath("eng_1_windows-db.zip")), hashes);
    // Engines are exported before databases, so the two exporting reports have a fixed order. The
    // ready reports come from the clean-up at the end, once the files are in place.
    EXPECT_EQ(takeReportsInOrder(),
        QStringList({ "engine eng_1_windows 10", "database eng_1_windows 10", "database eng_1_windows 11",
            "engine eng_1_windows 11" }));
    EXPECT_EQ(pool->exportedEnginePackages().value("eng_1_windows"), PackageState::Ready);
    EXPECT_EQ(pool->exportedDatabasePackages().value("eng_1_windows"), PackageState::Ready);
    EXPECT_TRUE(problemIds().isEmpty());

    const auto exportedRecord = [this](quint64 id) { return log->find(id); };
    // One record per kind is checked against the files on disk. The logged paths are those in the
    // export folder except packageDir, which is the source folder in the pool.
    for (const auto &[id, descriptor, archive, folder] :
        { std::tuple { 2189, engineDescriptor, QString("eng_1_windows-1.0.zip"), engineFolder },
            std::tuple { 2190, databaseDescriptor, QString("eng_1_windows-db.zip"), databaseFolder } }) {
        SCOPED_TRACE(id);
        const Log::log_info_ptr record = exportedRecord(quint64(id));
        ASSERT_TRUE(record);
        EXPECT_EQ(RecordingOutput::field(*record, "packageDir"), folder);
        EXPECT_EQ(RecordingOutput::field(*record, "descriptor"), out.filePath(descriptor));
        EXPECT_EQ(RecordingOutput::field(*record, "descriptorHash"),
            vek::test::sha256Hex(tmp.readFile("export/" + descriptor)));
        EXPECT_EQ(RecordingOutput::field(*record, "packageName"), out.filePath(archive));
        EXPECT_EQ(
            RecordingOutput::field(*record, "packageHash"), vek::test::sha256Hex(tmp.readFile("export/" + archive)));
    }

    // A later run: the engine archive is present, the database descriptor is reused, nothing is rebuilt.
    log->clear();
    // Any file written by the second run would carry the stamp 1700000005000, so unchanged names
    // prove that it wrote no new descriptor.
    clock.ms += 5000;
    runExport(true, false);
    EXPECT_EQ(exported(),
        QStringList({ engineDescriptor, "eng_1_windows-1.0.zip", databaseDescriptor, "eng_1_windows-db.zip" }));
    // The log was cleared before the second run, so the absence of 2189 and 2190 means neither
    // package was exported again.
    EXPECT_EQ(ids({ 807, 815, 2189, 2190 }), QList<quint64>({ 807 }));
    // Ready at the clean-ups before and after: nothing was reported exporting.
    EXPECT_EQ(takeReportsInOrder(),
        QStringList({ "database eng_1_windows 11", "database eng_1_windows 11", "engine eng_1_windows 11",
            "engine eng_1_windows 11" }));
}

// Puts into the export folder a temporary, two archives without descriptors, a cut package and a
// sound one, all in one run. An archive without a descriptor goes only if the pool knows its
// engine; one of an unknown engine is not the exporter's to judge.
TEST_F(UpdateExporterTest, CleanUpRemovesLeftoversOrphansAndCorruptPackages)
{
    // The pool knows eng_1_windows (a database package in a state that is not exported).
    table.addPackage({ 1, "eng_1_windows", "2.0", "Eng", "av", "eng_1_windows_X", "x.zip", 3, 1, false, {} });
    QDir().mkpath(exportPath);
    const QDir out(exportPath);
    tmp.writeFile("export/eng_1_windows-1.0-123.yml.in_progress", "half");
    tmp.writeFile("export/eng_1_windows-old.zip", "orphan of a known engine");
    tmp.writeFile("export/other_1_linux-old.zip", "orphan of an engine the pool does not know");
    // A package exported earlier whose archive was cut short since.
    const TestPackage corrupt = enginePackage("eng_2_linux", "eng_2_linux-1.0.zip");
    const QString scratch = tmp.mkdir("scratch");
    corrupt.write(scratch);
    QFile::copy(QDir(scratch).filePath("packagedescriptor.yml"), out.filePath("eng_2_linux-1.0-99.yml"));
    // Only the first 100 bytes are kept, so the archive no longer matches its descriptor. The
    // descriptor has to be copied out of the scratch folder before the sound package is written
    // there, because both use the name packagedescriptor.yml.
    tmp.writeFile("export/eng_2_linux-1.0.zip", tmp.readFile("scratch/eng_2_linux-1.0.zip").left(100));
    // A sound one stays and is reported ready.
    const TestPackage sound = enginePackage("eng_3_linux", "eng_3_linux-1.0.zip");
    sound.write(scratch);
    QFile::copy(QDir(scratch).filePath("packagedescriptor.yml"), out.filePath("eng_3_linux-1.0-99.yml"));
    QFile::copy(QDir(scratch).filePath("eng_3_linux-1.0.zip"), out.filePath("eng_3_linux-1.0.zip"));

    runExport(true, false);

    EXPECT_EQ(exported(), QStringList({ "eng_3_linux-1.0-99.yml", "eng_3_linux-1.0.zip", "other_1_linux-old.zip" }));
    EXPECT_EQ(ids({ 893, 894 }), QList<quint64>({ 893, 894 }));
    const Log::log_info_ptr corruptRecord = log->find(894);
    ASSERT_TRUE(corruptRecord);
    EXPECT_EQ(RecordingOutput::field(*corruptRecord, "packageDescriptor"), "eng_2_linux-1.0-99.yml");
    // Reported once at each of the run's two clean-ups, though the table holds no eng_3_linux:
    // what lies in the export folder decides, not what the pool has recorded. The corrupt package
    // is removed without being reported.
    EXPECT_EQ(takeReports(), QStringList({ "engine eng_3_linux 11", "engine eng_3_linux 11" }));
}

TEST_F(UpdateExporterTest, RemovesPackagesAtTheirAgeWhereItWritesOnly)
{
    // With this limit the edge lies at 1699999999000: a stamp of exactly that value is 1000 ms old
    // and goes, and 1699999999001 is 999 ms old and stays.
    const qint64 maxAge = 1000;
    const QString atAge = stamp(Now - maxAge);
    const QString young = stamp(Now - maxAge + 1);
    // A dash in the export folder's own name must not lead a removal out of it.
    exportPath = tmp.filePath("out-dir");
    struct Row
    {
        const char *name;
        QString file;
        bool stays;
    };
    // All rows share one folder and one run. The file out.zip guards against splitting the full
    // path at its last dash: for "out-dir/packagedescriptor.yml" that dash is in the folder's
    // name, which would leave "out" and make out.zip look like the descriptor's archive.
    const Row rows[] = {
        { "descriptor at the age", "out-dir/a-" + atAge + ".yml", false },
        { "its archive goes with it", "out-dir/a.zip", false },
        { "descriptor younger", "out-dir/b-" + young + ".yml", true },
        { "archive of the younger", "out-dir/b.zip", true },
        { "descriptor without a dash reads stamp 0", "out-dir/packagedescriptor.yml", false },
        { "nothing beside the export folder", "out.zip", true },
        { "legacy file at the age", "out-dir/KovrantV3/KovrantV3_c-" + atAge + ".zip", false },
        { "legacy file younger", "out-dir/KovrantV3/KovrantV3_d-" + young + ".zip", true },
        { "legacy archive stays without a descriptor", "out-dir/KovrantV3/c.zip", true },
        { "another subfolder is not the exporter's", "out-dir/keep/e-" + atAge + ".yml", true },
        { "neither descriptor nor legacy", "out-dir/f-" + atAge + ".txt", true },
        { "empty stamp", "out-dir/g-.yml", true },
    };
    for (const Row &row : rows)
        tmp.writeFile(row.file, "x");
    auto exporter = makeExporter(true, true, maxAge);
    TestExporter *raw = exporter.get();
    // Replaces the whole run, so age is the only rule at work. In a full run the clean-up would
    // also judge these one-byte files by their content and pairing.
    exporter->work = [raw] { raw->removeOldPackages(); };
    run(*exporter);

    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(QFileInfo::exists(tmp.filePath(row.file)), row.stays);
    }
}

// A full run with both formats on meets a symbolic link where the legacy folder belongs. The
// folder it leads to must keep its names and contents, and the current format must be exported as
// if nothing were wrong.
TEST_F(UpdateExporterTest, LegacyFolderThatIsALinkIsNotFollowed)
{
    const qint64 maxAge = 1000;
    const QString old = stamp(Now - maxAge);
    // Files that the age walk would take, and one that would stand for the package's legacy package.
    const QStringList files { "a-" + old + ".yml", "a.zip", "KovrantV3_b-" + old + ".zip",
        "KovrantV3_eng_1_windows-db-" + old + ".zip" };
    for (const QString &name : files)
        tmp.writeFile("elsewhere/" + name, name.toUtf8());
    QDir().mkpath(exportPath);
    ASSERT_TRUE(QFile::link(tmp.filePath("elsewhere"), QDir(exportPath).filePath("KovrantV3")));
    addWrapper();
    addDatabase(databasePackage("eng_1_windows", "eng_1_windows-db.zip"));

    auto exporter = makeExporter(true, true, maxAge);
    run(*exporter);

    QStringList found = QDir(tmp.filePath("elsewhere")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    found.sort();
    QStringList expected = files;
    expected.sort();
    EXPECT_EQ(found, expected);
    for (const QString &name : files)
        EXPECT_EQ(readAll(tmp.filePath("elsewhere/" + name)), name.toUtf8()) << name.toStdString();
    // Logged once for the run, not once per package or file.
    EXPECT_EQ(ids({ 4787 }), QList<quint64>({ 4787 }));
    // The current-format export goes on.
    EXPECT_EQ(exported(),
        QStringList({ "eng_1_windows-db-" + stamp() + ".yml", "eng_1_windows-db.zip", "v3wrapper-" + stamp() + ".yml",
            "v3wrapper.zip" }));
    // The linked folder does hold a file with the legacy name of this very archive, so a lookup
    // that followed the link would answer true.
    EXPECT_FALSE(exporter->legacyPackageExists("eng_1_windows-db.zip"));
}

// Three engine and two database packages wait, and the questions about free space are counted. In
// the first row each part asks once, is refused and gives up: 2 questions, where trying every
// package would take 5.
TEST_F(UpdateExporterTest, LackOfSpaceEndsThatPartOfTheRun)
{
    addEngine(enginePackage("eng_1_windows", "eng_1_windows-1.0.zip"));
    addEngine(enginePackage("eng_2_windows", "eng_2_windows-1.0.zip"));
    addDatabase(databasePackage("eng_1_windows", "eng_1_windows-db.zip"));
    addDatabase(databasePackage("eng_2_windows", "eng_2_windows-db.zip"));
    addWrapper();
    struct Row
    {
        const char *name;
        bool saveUpdate;
        bool saveLegacy;
        std::function<bool(const QString &)> fits; // by the folder asked about
        QList<quint64> problems;
        int asked; // questions before the run's parts ended
    };
    const auto nothing = [](const QString &) { return false; };
    const auto notLegacy = [](const QString &path) { return !path.endsWith("KovrantV3"); };
    const Row rows[] = {
        // The first package that does not fit ends its part; the database part still runs.
        { "engines and databases", true, false, nothing, { 948, 949 }, 2 },
        { "legacy", false, true, notLegacy, { 950 }, 2 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        log->clear();
        auto exporter = makeExporter(row.saveUpdate, row.saveLegacy);
        // A plain int will do: the exporter's thread counts while the test waits, and the test
        // reads the value only after the run has ended.
        int asked = 0;
        exporter->freeSpace = [&](qint64, const QString &path) {
            ++asked;
            return row.fits(path);
        };
        run(*exporter);
        EXPECT_EQ(problemIds(), row.problems);
        EXPECT_EQ(asked, row.asked);
        EXPECT_TRUE(exported("KovrantV3").isEmpty());
        if (row.saveUpdate) {
            // A refusal comes before anything is written or reported, so neither a temporary nor
            // an exporting report is left of the packages that did not fit.
            EXPECT_TRUE(exported().isEmpty());
            EXPECT_TRUE(takeReports().isEmpty());
        }
    }
}

// With only the legacy format on, one of three database packages qualifies. The others differ from
// it in the type's letter case and in an engine id for Linux.
TEST_F(UpdateExporterTest, LegacyOnlyLeavesTheLegacyPackage)
{
    addWrapper();
    const TestPackage legacy = databasePackage("eng_1_windows", "eng_1_windows-db.zip");
    addDatabase(legacy);
    // Neither of these gets a legacy package, and without current-format export nothing at all.
    addDatabase(databasePackage("eng_2_windows", "eng_2_windows-db.zip"), "AV");
    addDatabase(databasePackage("eng_3_linux", "eng_3_linux-db.zip"));

    runExport(false, true);

    // The legacy package contains a current-format descriptor and archive, yet neither remains in
    // the export folder itself after a run that was asked for the legacy format alone.
    EXPECT_TRUE(exported().isEmpty());
    const QString legacyName = "KovrantV3_eng_1_windows-db-" + stamp() + ".zip";
    ASSERT_EQ(exported("KovrantV3"), QStringList({ legacyName }));
    const QString legacyPath = QDir(exportPath).filePath("KovrantV3/" + legacyName);
    EXPECT_TRUE(unzipTests(legacyPath));
    // The legacy archive is the wrapper's own content plus the database package's descriptor and
    // archive, all side by side in one zip. The wrapper's files keep their paths.
    EXPECT_EQ(unzipList(legacyPath),
        QStringList(
            { "eng_1_windows-db-" + stamp() + ".yml", "eng_1_windows-db.zip", "engine.bin", "lib/helper.dat" }));
    EXPECT_TRUE(problemIds().isEmpty());

    // The legacy package of that archive exists: a later run makes none.
    log->clear();
    // A second legacy package would be stamped 1700000001000 and so stand beside the first under
    // another name. The single name found afterwards shows that the lookup goes by the archive's
    // name and disregards the stamp.
    clock.ms += 1000;
    runExport(false, true);
    EXPECT_EQ(exported("KovrantV3"), QStringList({ legacyName }));
    EXPECT_TRUE(exported().isEmpty());
}

// Shared folders of virtual machines and FUSE mounts may lack an exclusive rename and hard links: every
// kind of package is exported there all the same.
TEST_F(UpdateExporterTest, ExportsToAFolderWithoutExclusiveRenameOrLinks)
{
    addWrapper();
    addEngine(enginePackage("eng_1_windows", "eng_1_windows-1.0.zip"));
    addDatabase(databasePackage("eng_1_windows", "eng_1_windows-db.zip"));
    auto exporter = makeExporter(true, true);
    // Set before the run starts, since execute() reads it on the exporter's thread.
    exporter->withoutExclusiveRenameOrLinks = true;
    run(*exporter);

    // The wrapper is an engine package like any other, so in the current format it is exported
    // too, besides serving the legacy package.
    EXPECT_EQ(exported(),
        QStringList(
            { "eng_1_windows-1.0-" + stamp() + ".yml", "eng_1_windows-1.0.zip", "eng_1_windows-db-" + stamp() + ".yml",
                "eng_1_windows-db.zip", "v3wrapper-" + stamp() + ".yml", "v3wrapper.zip" }));
    EXPECT_EQ(exported("KovrantV3"), QStringList({ "KovrantV3_eng_1_windows-db-" + stamp() + ".zip" }));
    EXPECT_TRUE(unzipTests(QDir(exportPath).filePath("eng_1_windows-db.zip")));
    EXPECT_EQ(pool->exportedEnginePackages().value("eng_1_windows"), PackageState::Ready);
    EXPECT_EQ(pool->exportedDatabasePackages().value("eng_1_windows"), PackageState::Ready);
    EXPECT_TRUE(problemIds().isEmpty());
}

// The folders are held for a run only: one replaced between runs is the one looked at afterwards.
TEST_F(UpdateExporterTest, FoldersAreHeldForTheRunOnly)
{
    addWrapper();
    addDatabase(databasePackage("eng_1_windows", "eng_1_windows-db.zip"));
    auto exporter = makeExporter(false, true);
    run(*exporter);
    ASSERT_TRUE(exporter->legacyPackageExists("eng_1_windows-db.zip"));

    // The legacy package moves away with the renamed folder and an empty one takes its path. An
    // exporter that still held the old folder from its run would find the package there and answer
    // true.
    ASSERT_TRUE(QDir().rename(exportPath, tmp.filePath("replaced")));
    ASSERT_TRUE(QDir().mkpath(QDir(exportPath).filePath("KovrantV3")));
    EXPECT_FALSE(exporter->legacyPackageExists("eng_1_windows-db.zip"));
}

// A database archive reuses only a descriptor of its own: "avdb-" begins no descriptor of "avdb_x64.zip", and a
// descriptor named like its own that names another archive is not its own.
TEST_F(UpdateExporterTest, DatabaseArchivesWhoseNamesShareAPrefixEachGetTheirOwnDescriptor)
{
    const QString x64Folder = addDatabase(databasePackage("avdbx_1_windows", "avdb_x64.zip"));
    const QString plainFolder = addDatabase(databasePackage("avdb_1_windows", "avdb.zip"));
    const QString scratch = tmp.mkdir("scratch");
    // Gives avdb.zip a false friend: the descriptor is stored as "avdb-99.yml", which fits
    // avdb.zip by name, but names avdb.tar inside. The tar is copied along so that the clean-up
    // finds a complete package and keeps it.
    enginePackage("other_1_linux", "avdb.tar").write(scratch);
    QDir().mkpath(exportPath);
    const QDir out(exportPath);
    ASSERT_TRUE(QFile::copy(QDir(scratch).filePath("packagedescriptor.yml"), out.filePath("avdb-99.yml")));
    ASSERT_TRUE(QFile::copy(QDir(scratch).filePath("avdb.tar"), out.filePath("avdb.tar")));

    runExport(true, false);

    // Each archive gets a new descriptor with the current stamp, the plain one as well, although
    // "avdb-99.yml" was already there under a fitting name.
    const QString x64Descriptor = "avdb_x64-" + stamp() + ".yml";
    const QString plainDescriptor = "avdb-" + stamp() + ".yml";
    QStringList expected { plainDescriptor, "avdb-99.yml", "avdb.tar", "avdb.zip", x64Descriptor, "avdb_x64.zip" };
    expected.sort();
    EXPECT_EQ(exported(), expected);
    EXPECT_EQ(readAll(out.filePath(x64Descriptor)), readAll(QDir(x64Folder).filePath("packagedescriptor.yml")));
    EXPECT_EQ(readAll(out.filePath(plainDescriptor)), readAll(QDir(plainFolder).filePath("packagedescriptor.yml")));
    EXPECT_TRUE(problemIds().isEmpty());

    // A later run reuses each of them and adds nothing.
    clock.ms += 5000;
    // Now several descriptors lie side by side, and each archive has to find its own. A wrong
    // match or a miss would add a file stamped 1700000005000.
    runExport(true, false);
    EXPECT_EQ(exported(), expected);
}

// Three database packages are recorded and the second has an unsigned descriptor in each row.
// Whether it is marked as generated decides what follows: marked, it is passed over and the third
// is exported; unmarked, the list ends there and only the first is.
TEST_F(UpdateExporterTest, DatabaseListEndsAtAnUnreadableDescriptorAndSkipsGeneratedPackages)
{
    struct Row
    {
        const char *name;
        bool legacy;
        QList<quint64> ids; // 854, 4742, 4763
        QStringList archives;
    };
    const Row rows[] = {
        // The unreadable one is the second of three: the third waits for the next run.
        { "unreadable descriptor mid-list", false, { 4742 }, { "a_1_windows-db.zip" } },
        // Made here, with an unsigned descriptor: left out, kept, and the packages after it go on.
        { "generated package", false, { 4763 }, { "a_1_windows-db.zip", "c_1_windows-db.zip" } },
        { "no wrapper", true, { 854, 4742 }, { "a_1_windows-db.zip" } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        table.clear();
        log->clear();
        QDir(exportPath).removeRecursively();
        // The comparison goes through QByteArray to compare the characters; two char pointers
        // would be compared by address.
        const bool generated = QByteArray(row.name) == "generated package";
        addDatabase(databasePackage("a_1_windows", "a_1_windows-db.zip"));
        const QString middle = addDatabase(
            databasePackage("b_1_windows", "b_1_windows-db.zip"), "av", generated, TestPackage::Signing::Unsigned);
        addDatabase(databasePackage("c_1_windows", "c_1_windows-db.zip"));

        runExport(true, row.legacy);

        EXPECT_EQ(ids({ 854, 4742, 4763 }), row.ids);
        QStringList archives = QDir(exportPath).entryList({ "*.zip" }, QDir::Files);
        archives.sort();
        EXPECT_EQ(archives, row.archives);
        EXPECT_TRUE(QFileInfo::exists(middle));
        // 2194 is the message that goes with the removal of a package whose archive fails its
        // hash, as in PackageThatCannotBeCheckedNowIsKept. An unsigned descriptor must not lead to
        // that.
        EXPECT_FALSE(log->contains(2194));
    }
}

// Separates a package proven wrong from one that cannot be judged. A hash that differs from the
// descriptor is proof and the folder is removed; an entry that does not inflate while size and
// hash agree is not, and the folder stays for a later run.
TEST_F(UpdateExporterTest, PackageThatCannotBeCheckedNowIsKept)
{
    struct Row
    {
        const char *name;
        std::function<void(const QString &)> spoil; // the package folder
        quint64 logged;
        bool kept;
    };
    const Row rows[] = {
        // Size and hash match the descriptor, but an entry does not inflate: no verdict on the package.
        { "unreadable entry",
            [](const QString &folder) {
                // The damaged bytes are returned and a new signed descriptor is written for them.
                // Without that step the hash would no longer match, and this would become the case
                // of the second row.
                const QByteArray bytes = vek::test::corruptFirstEntry(QDir(folder).filePath("bad_1_linux-1.0.zip"));
                enginePackage("bad_1_linux", "bad_1_linux-1.0.zip")
                    .writeDescriptor(folder, bytes, TestPackage::Signing::Signed);
            },
            4762, true },
        { "archive hash mismatch",
            [](const QString &folder) { vek::test::corruptFirstEntry(QDir(folder).filePath("bad_1_linux-1.0.zip")); },
            2194, false },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        table.clear();
        log->clear();
        QDir(exportPath).removeRecursively();
        const QString bad = addEngine(enginePackage("bad_1_linux", "bad_1_linux-1.0.zip"));
        row.spoil(bad);
        addEngine(enginePackage("good_1_linux", "good_1_linux-1.0.zip"));

        runExport(true, false);

        // In both rows the good package, which was recorded after the bad one, is still exported:
        // a bad engine package is skipped and does not end the engine part.
        EXPECT_EQ(ids({ 4762, 2194 }), QList<quint64>({ row.logged }));
        EXPECT_EQ(QFileInfo::exists(bad), row.kept);
        EXPECT_EQ(exported(), QStringList({ "good_1_linux-1.0-" + stamp() + ".yml", "good_1_linux-1.0.zip" }));
    }
}

// Records a package whose folder name is empty, leads elsewhere or is a link, once for each kind.
// The exporter must refuse the name before it reads or removes anything, since removing "." or
// ".." would take the package root or its parent with it.
TEST_F(UpdateExporterTest, PackageFolderThatIsNotOneOfItsOwnIsLeftAlone)
{
    const QString outside = tmp.mkdir("outside");
    struct Row
    {
        const char *name;
        QString folder;
        QString reaches; // where the folder leads from a package root; empty: nowhere
    };
    const Row rows[] = {
        { "empty", "", "" },
        { "dot", ".", "." },
        { "dot dot", "..", ".." },
        { "path", "a/b", "a/b" },
        { "link", "linked", outside },
    };
    for (const qint32 kind : { 0, 1 }) {
        const QDir root(kind == 0 ? engines->packagesDir() : databases->packagesDir());
        // What a removal through any of these folders would take along.
        const QStringList kept { root.filePath("keep"), root.filePath("a/b/keep"), tmp.filePath("keep"),
            QDir(outside).filePath("keep") };
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(kind == 0 ? "engine " : "database ") + row.name);
            table.clear();
            log->clear();
            for (const QString &path : kept)
                tmp.writeFile(QDir(tmp.path()).relativeFilePath(path), "keep");
            // Removes the link and not the folder behind it, so each row starts with a fresh one.
            // On the first pass of a kind there is none yet, and the result is ignored.
            QFile::remove(root.filePath("linked"));
            ASSERT_TRUE(QFile::link(outside, root.filePath("linked")));
            // A descriptor whose files are missing: a database package there would fail its check.
            QString descriptor;
            if (!row.reaches.isEmpty()) {
                // The link's target is an absolute path, which QDir::filePath() returns unchanged;
                // the other values are resolved below the package root.
                descriptor = databasePackage("bad_1_windows", "bad_1_windows-db.zip")
                                 .writeDescriptor(QDir(root.filePath(row.reaches)).absolutePath(), QByteArray(),
                                     TestPackage::Signing::Signed);
            }
            table.addPackage(
                { kind, "bad_1_windows", "1.0", "Eng", "av", row.folder, "bad_1_windows-db.zip", 1, 1, false, {} });

            runExport(true, false);

            for (const QString &path : kept)
                EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
            EXPECT_TRUE(QFileInfo(root.filePath("linked")).isSymLink());
            EXPECT_EQ(problemIds(), QList<quint64>({ 4786 }));
            if (const Log::log_info_ptr refused = log->find(4786)) {
                EXPECT_EQ(RecordingOutput::field(*refused, "folder"), row.folder);
            }
            EXPECT_TRUE(takeReports().isEmpty());
            // Otherwise the descriptor would still lie there for the rows after it.
            if (!descriptor.isEmpty())
                QFile::remove(descriptor);
        }
    }
}

TEST_F(UpdateExporterTest, ExportedPackageThatCannotBeReadIsSkipped)
{
    // Exported earlier; an entry of its archive no longer inflates.
    const TestPackage unreadable = enginePackage("bad_1_linux", "bad_1_linux-1.0.zip");
    const QString scratch = tmp.mkdir("scratch");
    unreadable.write(scratch);
    // Damaged before it is copied, so the export folder receives the archive in the state a later
    // run would find it in.
    vek::test::corruptFirstEntry(QDir(scratch).filePath("bad_1_linux-1.0.zip"));
    QDir().mkpath(exportPath);
    const QDir out(exportPath);
    QFile::copy(QDir(scratch).filePath("packagedescriptor.yml"), out.filePath("bad_1_linux-1.0-99.yml"));
    QFile::copy(QDir(scratch).filePath("bad_1_linux-1.0.zip"), out.filePath("bad_1_linux-1.0.zip"));
    addEngine(enginePackage("good_1_linux", "good_1_linux-1.0.zip"));

    runExport(true, false);

    EXPECT_EQ(exported(),
        QStringList({ "bad_1_linux-1.0-99.yml", "bad_1_linux-1.0.zip", "good_1_linux-1.0-" + stamp() + ".yml",
            "good_1_linux-1.0.zip" }));
    // Once at each clean-up of the run.
    EXPECT_EQ(ids({ 894, 4788 }), QList<quint64>({ 4788, 4788 }));
    // The good package was not there at the first clean-up, so it is reported ready only once, by
    // the one after the export.
    EXPECT_EQ(takeReports(), QStringList({ "engine good_1_linux 10", "engine good_1_linux 11" }));
}

TEST_F(UpdateExporterTest, PackageIsExportedOnlyWhenItsFilesWerePlaced)
{
    addEngine(enginePackage("eng_1_linux", "eng_1_linux-1.0.zip"));
    // Its descriptor would take the archive's own name.
    addEngine(enginePackage("eng_2_linux", "eng_2_linux-1.0.bin"));
    // The descriptor's target name is taken: the move fails.
    QDir().mkpath(QDir(exportPath).filePath("eng_1_linux-1.0-" + stamp() + ".yml"));

    runExport(true, false);

    // The first id belongs to the package whose descriptor name is taken by a folder, the second
    // to the one whose archive does not end in .zip. Neither failure keeps the exporter from going
    // on to the next package.
    EXPECT_EQ(problemIds(), QList<quint64>({ 4761, 4764 }));
    EXPECT_FALSE(log->contains(2189));
    // No temporary stays behind; the archive does, beside the entry that holds its descriptor's name.
    EXPECT_EQ(exported(), QStringList({ "eng_1_linux-1.0.zip" }));
}

// A stop is noticed in two ways. If another file follows, the check before it logs 872; during the
// last file no such check is left, and the archive still has to be given up. In both cases the
// call returns false and no archive remains.
TEST_F(UpdateExporterTest, StopWhileArchivingRemovesTheArchive)
{
    struct Row
    {
        const char *name;
        bool heldIsLast;
        bool stopChecked; // 872: the check before a next file saw it
    };
    const Row rows[] = {
        { "stop during a file before others", false, true },
        { "stop during the last file", true, false },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        log->clear();
        const QString plain = tmp.writeFile("plain.dat", QByteArray(5000, 'p'));
        const QString heldPath = tmp.writeFile("held.dat", QByteArray(5000, 'h'));
        // Its read waits for the test: the exporter is then copying it.
        vek::test::HeldFile held(heldPath, vek::test::HeldFile::Reads);
        if (!held.holds())
            GTEST_SKIP() << held.skipReason();
        const QStringList files = row.heldIsLast ? QStringList { plain, heldPath } : QStringList { heldPath, plain };
        const QString archive = tmp.filePath("built.zip");
        auto exporter = makeExporter(true, false);
        TestExporter *raw = exporter.get();
        std::atomic<int> result { -1 };
        // The call goes through work so that it runs on the exporter's thread, the one the
        // interruption is requested for. The result starts at -1, so a call that never came is not
        // mistaken for a false.
        exporter->work = [&result, raw, files, archive] { result = raw->createArchive(files, archive) ? 1 : 0; };
        exporter->start();
        ASSERT_TRUE(held.waitForArrival());
        // Requested while the read is held and before it is let go. In the other order the copy
        // could finish first and the archive be complete before the stop arrives.
        exporter->requestInterruption();
        held.release();
        ASSERT_TRUE(exporter->wait(QDeadlineTimer(30000)));
        EXPECT_EQ(result.load(), 0);
        EXPECT_FALSE(QFileInfo::exists(archive));
        EXPECT_TRUE(log->settle());
        EXPECT_EQ(log->contains(872), row.stopChecked);
        EXPECT_TRUE(log->contains(821));
        EXPECT_FALSE(log->contains(822));
    }
}

TEST_F(UpdateExporterTest, DatabaseArchiveIsBuiltUnderATemporaryName)
{
    const TestPackage database = databasePackage("eng_1_windows", "eng_1_windows-db.zip");
    const QString folder = addDatabase(database);
    const QString lastFile = QDir(folder).filePath(database.files.at(1).listedHash());
    // Once the package checked out, the open of its last file waits for the test, which holds the build.
    std::unique_ptr<vek::test::HeldFile> held;
    // Set only after held has been assigned. The test's thread touches held after it has seen this
    // flag, so the atomic makes the object visible to it and no lock is needed.
    std::atomic<bool> armed { false };
    QObject::connect(
        pool.get(), &vek::update::UpdatePool::updateExportedDatabasePackages_signal, pool.get(),
        [&held, &armed, lastFile](const QString &, PackageState state) {
            // The file is held from this report on and not earlier, because checking the package
            // reads the same file and would be stopped instead of the build. The handler runs
            // within the emit, so the hold is in place before the build goes on.
            if (state == PackageState::Exporting && !held) {
                held = std::make_unique<vek::test::HeldFile>(lastFile, vek::test::HeldFile::Opens);
                armed = true;
            }
        },
        Qt::DirectConnection);
    auto exporter = makeExporter(true, false);
    exporter->start();
    ASSERT_TRUE(vek::test::waitUntil([&] { return armed.load(); }, 30000));
    if (!held->holds()) {
        // The handler uses locals of this function, so the run has to end before the skip leaves
        // it.
        ASSERT_TRUE(exporter->wait(QDeadlineTimer(30000)));
        GTEST_SKIP() << held->skipReason();
    }
    ASSERT_TRUE(held->waitForArrival());
    // With the build stopped at its last file, descriptor and archive both exist under their
    // temporary names and neither final name does. Anyone watching the folder cannot take a
    // half-written archive for a finished one.
    EXPECT_EQ(exported(),
        QStringList({ "eng_1_windows-db-" + stamp() + ".yml.in_progress", "eng_1_windows-db.zip.in_progress" }));
    held->release();
    ASSERT_TRUE(exporter->wait(QDeadlineTimer(30000)));
    EXPECT_EQ(exported(), QStringList({ "eng_1_windows-db-" + stamp() + ".yml", "eng_1_windows-db.zip" }));
    EXPECT_TRUE(unzipTests(QDir(exportPath).filePath("eng_1_windows-db.zip")));
}

TEST_F(UpdateExporterTest, RunWithoutAUsableFolderDoesNothing)
{
    addEngine(enginePackage("eng_1_linux", "eng_1_linux-1.0.zip"));
    struct Row
    {
        const char *name;
        QString path;
        QList<quint64> logged;
    };
    // A path below a regular file cannot be created whatever rights the process has, so this also
    // holds when the tests run as root.
    const QString blocker = tmp.writeFile("file", "a file where a folder would be");
    const Row rows[] = {
        { "empty path", QString(), {} },
        { "not creatable", QDir(blocker).filePath("export"), { 801, 802 } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        log->clear();
        exportPath = row.path;
        runExport(true, true);
        EXPECT_TRUE(log->settle());
        QList<quint64> logged;
        for (const Log::log_info_ptr &record : log->records()) {
            // Collects by category and not by a list of ids, so any other message of the exporter
            // would show too. An empty path has to end the run without a single one.
            if (record->category == QLatin1String("common.update"))
                logged.append(record->msgid);
        }
        EXPECT_EQ(logged, row.logged);
        EXPECT_TRUE(takeReports().isEmpty());
    }
}

// What lies below folder: each entry's path and the SHA-256 of its content.
QStringList contentsBelow(const QString &folder)
{
    QStringList contents;
    // The system flag also lists links that lead nowhere, which would otherwise be passed over.
    // Linked folders are listed but not entered, since following them has to be asked for
    // separately.
    QDirIterator files(
        folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        QFile file(path);
        // A folder cannot be opened as a file, so it is hashed as empty content and only its path
        // tells it apart.
        contents.append(
            path + ' ' + vek::test::sha256Hex(file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray()));
    }
    contents.sort();
    return contents;
}

// The legacy package is built from the exported archive and descriptor as they lie in the export folder, where
// anyone may have put a link or a FIFO in their place: neither leads the read elsewhere or holds the run.
TEST_F(UpdateExporterTest, LegacyPackageReadsNoLinkAndWaitsOnNoFifoInTheExportFolder)
{
    const QByteArray secretBytes("the server's private key");
    const QString secret = tmp.writeFile("secret.key", secretBytes);
    const QString archiveName = "eng_1_windows-db.zip";
    const QString descriptorName = "eng_1_windows-db-" + stamp() + ".yml";
    enum class Put { Link, Fifo };
    struct Row
    {
        const char *name;
        QString entry;
        Put put;
        bool beforeRun; // else when the legacy package is about to be built
        // With a link put in later, 2190 comes first because the package was already exported.
        // With a FIFO at the archive's name the archive counts as present, so nothing is exported
        // and 2190 is missing.
        QList<quint64> ids; // 844, 892, 2190, 4761
    };
    const Row rows[] = {
        { "link in place of the exported archive", archiveName, Put::Link, false, { 2190, 844, 892 } },
        { "link in place of the exported descriptor", descriptorName, Put::Link, false, { 2190, 844, 892 } },
        // Taken for an earlier run's archive, which the legacy package reuses.
        { "FIFO in place of an earlier run's archive", archiveName, Put::Fifo, true, { 844, 892 } },
        // The descriptor cannot be placed: the package is not exported in this run.
        { "FIFO under the descriptor's name", descriptorName, Put::Fifo, true, { 4761 } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        table.clear();
        log->clear();
        QDir(exportPath).removeRecursively();
        QDir().mkpath(exportPath);
        addWrapper();
        addDatabase(databasePackage("eng_1_windows", "eng_1_windows-db.zip"));
        const QString entryPath = QDir(exportPath).filePath(row.entry);
        std::optional<vek::test::Fifo> fifo;
        const auto put = [&] {
            // Neither a link nor a FIFO can be made at a name that is taken, so the exported file
            // has to go first. Before a run there is nothing to remove, and the result is ignored.
            QFile::remove(entryPath);
            if (row.put == Put::Fifo)
                fifo.emplace(entryPath);
            else
                ASSERT_TRUE(QFile::link(secret, entryPath));
        };
        if (row.beforeRun)
            put();
        auto exporter = makeExporter(true, true);
        // Asked right before the legacy package is built.
        exporter->freeSpace = [&](qint64, const QString &path) {
            // Other folders are asked about earlier in the run, so the path picks the moment: the
            // exported files are in place and the legacy package has not read them yet. The answer
            // is yes throughout, as space is not the point here.
            if (!row.beforeRun && path.endsWith("KovrantV3"))
                put();
            return true;
        };
        const auto work = [&] {
            exporter->start();
            exporter->wait();
        };
        // The list of FIFOs to release is made up before the work starts, so a FIFO row has to put
        // its entry before the run. The wait inside the work needs no limit, because the helper
        // applies one of 10 seconds.
        const bool ended = fifo ? vek::test::returnsWithoutWaiting(work, { &*fifo }, 10000)
                                : vek::test::returnsWithoutWaiting(work, {}, 10000);
        EXPECT_TRUE(ended) << "the export run waited on the FIFO";
        EXPECT_EQ(ids({ 844, 892, 2190, 4761 }), row.ids);
        EXPECT_TRUE(exported("KovrantV3").isEmpty());
        EXPECT_EQ(readAll(secret), secretBytes);
        EXPECT_FALSE(takeReports().contains("database eng_1_windows 11"));
    }
}

// The hashes logged are those of the bytes the run wrote, read through the files it holds: what is put under
// either name once the run placed its file there, a FIFO, a link or another user's file, is neither waited on
// nor read.
TEST_F(UpdateExporterTest, ExportedHashesAreOfTheFilesTheRunWrote)
{
    const QString secret = tmp.writeFile("secret.key", "the server's private key");
    // Put under a name as a second link to this FIFO, whose let-go reaches a reader of either.
    vek::test::Fifo fifo(tmp.filePath("fifo"));
    enum class Put { Fifo, Link, File };
    struct Row
    {
        const char *name;
        bool database; // else an engine package
        bool descriptor; // else the archive
        Put put;
    };
    const Row rows[] = {
        { "FIFO under the engine descriptor's name", false, true, Put::Fifo },
        { "FIFO under the database archive's name", true, false, Put::Fifo },
        { "link in place of the engine archive", false, false, Put::Link },
        { "link in place of the database descriptor", true, true, Put::Link },
        { "another file in place of the engine descriptor", false, true, Put::File },
        { "another file in place of the database archive", true, false, Put::File },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        table.clear();
        log->clear();
        QDir(exportPath).removeRecursively();
        if (row.database)
            addDatabase(databasePackage("eng_1_windows", "eng_1_windows-db.zip"));
        else
            addEngine(enginePackage("eng_1_windows", "eng_1_windows-1.0.zip"));
        auto exporter = makeExporter(true, false);
        // Of the files the run placed, taken before anything else lies at their names.
        QString descriptorHash;
        QString packageHash;
        exporter->placed = [&](const QString &descriptor, const QString &archive) {
            // Read through the names while these still lead to the files the run wrote. They are
            // what the logged hashes are compared with once the name leads elsewhere.
            descriptorHash = vek::test::sha256Hex(readAll(descriptor));
            packageHash = vek::test::sha256Hex(readAll(archive));
            const QString target = row.descriptor ? descriptor : archive;
            // Takes away the name only. The exporter has the file open, and on a POSIX system an
            // open file can still be read after its last name is gone.
            ASSERT_TRUE(QFile::remove(target));
            switch (row.put) {
            case Put::Fifo:
                // A hard link needs both names on one file system, which holds because the FIFO
                // and the export folder lie in the same scratch directory.
                ASSERT_EQ(::link(QFile::encodeName(fifo.path()).constData(), QFile::encodeName(target).constData()), 0);
                break;
            case Put::Link:
                ASSERT_TRUE(QFile::link(secret, target));
                break;
            case Put::File:
                // An ordinary file gives nothing away by its type and can be read without trouble.
                // Only a hash taken through the open handle differs from the one found by opening
                // the name again.
                ASSERT_TRUE(QFile::copy(secret, target));
                break;
            }
        };
        const bool ended = vek::test::returnsWithoutWaiting(
            [&] {
                exporter->start();
                exporter->wait();
            },
            { &fifo }, 10000);
        EXPECT_TRUE(ended) << "the export run waited on the FIFO";
        const quint64 id = row.database ? 2190 : 2189;
        // Exactly one export message, and neither 2192 nor 2193: swapping the names must not even
        // make the hashing fail.
        EXPECT_EQ(ids({ 2189, 2190, 2192, 2193 }), QList<quint64>({ id }));
        if (const Log::log_info_ptr record = log->find(id)) {
            EXPECT_EQ(RecordingOutput::field(*record, "descriptorHash"), descriptorHash);
            EXPECT_EQ(RecordingOutput::field(*record, "packageHash"), packageHash);
        }
    }
}

// Links put in the export folder, also while the run goes on, lead no write or removal out of it.
TEST_F(UpdateExporterTest, LinksInTheExportFolderLeadNothingOutsideIt)
{
    const QString victim = tmp.mkdir("victim");
    const QString legacyDir = QDir(exportPath).filePath("KovrantV3");
    const QString legacyTemporary
        = QDir(legacyDir).filePath("KovrantV3_eng_1_windows-db-" + stamp() + ".zip.in_progress");
    // Exporting acts inside the signal handler, on the exporter's thread. The other two act on the
    // test's thread while the exporter is held at the wrapper archive, either at its open or at
    // its first read, by when the legacy temporary exists.
    enum class Moment { Exporting, WrapperOpened, WrapperRead };
    struct Row
    {
        const char *name;
        Moment moment;
        std::function<void()> put;
    };
    const Row rows[] = {
        // While the wrapper is copied into the legacy temporary, which the rest of the package is then added to.
        { "link in place of the legacy temporary", Moment::WrapperRead,
            [&] {
                QFile::remove(legacyTemporary);
                ASSERT_TRUE(QFile::link(QDir(victim).filePath("package.zip"), legacyTemporary));
            } },
        { "dangling link at the database archive's temporary name", Moment::Exporting,
            [&] {
                // The target does not exist yet. Creating the temporary through the link would
                // make created.zip in the victim folder, where the comparison at the end would
                // find it.
                ASSERT_TRUE(QFile::link(QDir(victim).filePath("created.zip"),
                    QDir(exportPath).filePath("eng_1_windows-db.zip.in_progress")));
            } },
        { "folder link in place of the legacy folder", Moment::WrapperOpened,
            [&] {
                // The real folder is moved aside and not deleted, so an exporter that holds it can
                // go on writing there. One that went by the path again would write into the victim
                // folder.
                ASSERT_TRUE(QDir().rename(legacyDir, legacyDir + ".moved"));
                ASSERT_TRUE(QFile::link(victim, legacyDir));
            } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        table.clear();
        log->clear();
        QDir(exportPath).removeRecursively();
        QDir(legacyDir + ".moved").removeRecursively();
        addWrapper();
        addDatabase(databasePackage("eng_1_windows", "eng_1_windows-db.zip"));
        // The wrapper is the first package added after the table was cleared, so the first row is
        // the wrapper's.
        const auto wrapperRow = table.packages().first();
        const QString wrapper = QDir(engines->packagesDir()).filePath(wrapperRow.folder + "/" + wrapperRow.archive);
        // A package archive of the server's own that a link could lead an append to.
        QFile::remove(QDir(victim).filePath("package.zip"));
        // A real zip is needed here: appending to a file that is no archive could fail by itself
        // and hide that the link was followed. QFile::copy() does not overwrite, hence the removal
        // before it.
        ASSERT_TRUE(QFile::copy(wrapper, QDir(victim).filePath("package.zip")));
        const QStringList before = contentsBelow(victim);

        std::optional<vek::test::HeldFile> held;
        if (row.moment != Moment::Exporting) {
            held.emplace(
                wrapper, row.moment == Moment::WrapperOpened ? vek::test::HeldFile::Opens : vek::test::HeldFile::Reads);
            if (!held->holds()) {
                std::cout << "skipped: " << held->skipReason() << std::endl;
                // Goes on with the next row and does not skip the whole test, since the row that
                // acts on the signal needs no held file.
                continue;
            }
        }
        const QMetaObject::Connection exporting = QObject::connect(
            pool.get(), &vek::update::UpdatePool::updateExportedDatabasePackages_signal, pool.get(),
            [&row](const QString &, PackageState state) {
                if (row.moment == Moment::Exporting && state == PackageState::Exporting)
                    row.put();
            },
            Qt::DirectConnection);
        auto exporter = makeExporter(false, true);
        exporter->start();
        if (held) {
            ASSERT_TRUE(held->waitForArrival());
            // The swap is made while the exporter stands still at the wrapper, so it cannot fall
            // before or after the intended step.
            row.put();
            held->release();
        }
        ASSERT_TRUE(exporter->wait(QDeadlineTimer(30000)));
        // The pool outlives the row, so a handler left connected would act again in a later row's
        // run.
        QObject::disconnect(exporting);

        EXPECT_EQ(contentsBelow(victim), before);
    }
}

// Only a regular file there is an exported package: a link is not reported ready, whatever it leads to.
TEST_F(UpdateExporterTest, LinkInTheExportFolderIsNoExportedPackage)
{
    // The same package is reported ready in CleanUpRemovesLeftoversOrphansAndCorruptPackages,
    // where both its files are copies. Here one of the two is a link, so the link alone accounts
    // for the missing report.
    const TestPackage sound = enginePackage("eng_3_linux", "eng_3_linux-1.0.zip");
    const QString elsewhere = tmp.mkdir("elsewhere");
    sound.write(elsewhere);
    const QString descriptor = QDir(elsewhere).filePath("packagedescriptor.yml");
    const QString archive = QDir(elsewhere).filePath("eng_3_linux-1.0.zip");
    const QStringList before = contentsBelow(elsewhere);
    struct Row
    {
        const char *name;
        bool linkedDescriptor;
        bool linkedArchive;
    };
    const Row rows[] = {
        { "descriptor", true, false },
        { "archive", false, true },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QDir(exportPath).removeRecursively();
        QDir().mkpath(exportPath);
        const QDir out(exportPath);
        const auto put = [](bool linked, const QString &source, const QString &target) {
            return linked ? QFile::link(source, target) : QFile::copy(source, target);
        };
        ASSERT_TRUE(put(row.linkedDescriptor, descriptor, out.filePath("eng_3_linux-1.0-99.yml")));
        ASSERT_TRUE(put(row.linkedArchive, archive, out.filePath("eng_3_linux-1.0.zip")));

        runExport(true, false);

        EXPECT_TRUE(takeReports().isEmpty());
        // The clean-up may not reach through the link either: the files it leads to keep their
        // names and contents.
        EXPECT_EQ(contentsBelow(elsewhere), before);
    }
}

} // namespace
