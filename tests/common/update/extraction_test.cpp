/*
 * Builds real ZIP archives and package folders on disk and runs PackageExtracter and
 * PackageValidator over them, each started and then waited for. The extraction tests unpack
 * upload.zip into the folder it lies in and compare files, modes, log records and the
 * PackageState. The validator tests turn a folder and a handed-in state into a new state. The two
 * meet in that state: extraction leaves TemporarilyFailed even when it succeeds, and validation
 * then decides between Downloaded and DownloadFailed. Results are read only after wait() has
 * returned, and log records only after settle().
 */
#include "common/update/packagedescriptor.h"
#include "common/update/packageextracter.h"
#include "common/update/packagevalidator.h"
#include "common/update/updatepackage.h"
#include "packagefixture.h"
#include "updatetestutil.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <functional>
#include <memory>

namespace {

using namespace vek::update;
using vek::test::TestPackage;
using vek::test::ZipEntry;

const QString DescriptorName = QStringLiteral("packagedescriptor.yml");
constexpr QFileDevice::Permissions Mode644
    = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
constexpr QFileDevice::Permissions Mode755
    = Mode644 | QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;

// The extracter with the free space it sees and a hook run at each free-space query.
class TestExtracter : public PackageExtracter
{
public:
    using PackageExtracter::PackageExtracter;

    qint64 freeBytes = -1; // negative: the volume's own answer
    std::function<void()> onQuery;

protected:
    // The hook runs before the answer is worked out, so it can change the disk in the middle of an
    // extraction. A faked limit is exclusive: with freeBytes 500, a request for 499 bytes passes
    // and one for 500 does not.
    bool hasFreeSpace(qint64 bytes, const QString &path) override
    {
        if (onQuery)
            onQuery();
        return freeBytes < 0 ? PackageExtracter::hasFreeSpace(bytes, path) : bytes < freeBytes;
    }
};

mode_t modeOf(const QString &path)
{
    struct stat info;
    // lstat reports on a link itself, not on what it points to. The mask drops the file type and
    // keeps the permission bits; 0 also stands for a path that cannot be read, so a missing file
    // fails a comparison with 0644 or 0755.
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Every path below the folder, links not followed.
QStringList tree(const QString &folder)
{
    QStringList paths;
    // Hidden and System bring in dot files and dangling links, which a plain listing would leave
    // out, so a stray file of either kind still shows up in the comparisons.
    QDirIterator it(
        folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        paths.append(QDir(folder).relativeFilePath(it.next()));
    // The iterator gives no fixed order; sorting lets the tests compare with a literal list.
    paths.sort();
    return paths;
}

// Fixture for extractions: the archive always lies inside the target folder, because the extracter
// takes its target from the place of the ZIP. A successful run must therefore also remove
// upload.zip from the listing.
class ExtractionTest : public vek::test::UpdateTest
{
protected:
    void SetUp() override
    {
        UpdateTest::SetUp();
        target = tmp.mkdir("package");
        zipPath = QDir(target).filePath("upload.zip");
    }

    // Runs the extracter to its end; the state stays with the test.
    void extract(TestExtracter &extracter)
    {
        // ASSERT_TRUE only compiles in a function returning void, so success is not returned here;
        // tests ask the extracter for it afterwards.
        extracter.start();
        ASSERT_TRUE(extracter.wait(QDeadlineTimer(60000)));
    }

    // Without a state the extracter allocates one, reports stateOwned() as true, and the test has
    // to delete it. With a state, the pointer must outlive the run, which a fixture member does.
    std::unique_ptr<TestExtracter> extracterFor(PackageState *state = nullptr)
    {
        return std::make_unique<TestExtracter>(new QFile(zipPath), state);
    }

    // The reason of the extraction's failure, "(none)" when it did not log one.
    std::string reason()
    {
        // Records have to be settled before the search, or the failure record could still be on
        // its way. EXPECT is used because a function with a return value cannot hold an ASSERT.
        EXPECT_TRUE(log->settle());
        const Log::log_info_ptr record = log->find(613);
        return record ? vek::test::RecordingOutput::field(*record, "reason").toStdString() : "(none)";
    }

    QString target;
    QString zipPath;
    // Starts at a value that extraction must change, so a run that never touched the state would
    // be noticed.
    PackageState state = PackageState::Downloaded;
};

TEST_F(ExtractionTest, ExtractsEveryEntryAndRemovesTheZip)
{
    vek::test::writeZip(zipPath,
        { { "a.txt", "alpha" },
            { "run.sh", "#!/bin/sh\n", Mode755 | QFileDevice::WriteGroup | QFileDevice::WriteOther },
            { "big.bin", QByteArray(3 * 1024 * 1024 + 7, 'z') } });
    // Longer than the new content "alpha", so overwriting without truncating would leave a tail of
    // the old text behind.
    tmp.writeFile("package/a.txt", "an older, longer file");
    auto extracter = extracterFor(&state);
    extract(*extracter);

    EXPECT_TRUE(extracter->succeeded());
    EXPECT_EQ(extracter->targetFolder(), QFileInfo(target).absoluteFilePath());
    EXPECT_EQ(extracter->state(), &state);
    EXPECT_FALSE(extracter->stateOwned());
    // Success is reported by succeeded(), not by the state. The unpacked content is still
    // unchecked at this point, and a validator handed Downloaded would not open a package archive.
    EXPECT_EQ(state, PackageState::TemporarilyFailed);
    // upload.zip is missing from the list because the extracter removed it after the last entry.
    EXPECT_EQ(tree(target), (QStringList { "a.txt", "big.bin", "run.sh" }));
    EXPECT_EQ(tmp.readFile("package/a.txt"), QByteArray("alpha"));
    EXPECT_EQ(tmp.readFile("package/big.bin"), QByteArray(3 * 1024 * 1024 + 7, 'z'));
    // The entry was stored as 0777; the write bits for group and others are gone, the execute bits
    // stay.
    EXPECT_EQ(modeOf(QDir(target).filePath("run.sh")), 0755u);
    EXPECT_EQ(modeOf(QDir(target).filePath("a.txt")), 0644u);

    ASSERT_TRUE(log->settle());
    QList<quint64> ids;
    for (const Log::log_info_ptr &record : log->records())
        ids.append(record->msgid);
    // 607 comes once with the archive's name, then a pair of 608 and 609 for each of the three
    // entries, then 610 and the removal record 612. A new log call in the extracter changes this
    // list.
    EXPECT_EQ(ids, (QList<quint64> { 607, 608, 609, 608, 609, 608, 609, 610, 612 }));
    EXPECT_EQ(log->find(607)->params, (Log::LogParams { { "zipFile->fileName()", zipPath } }));
    EXPECT_EQ(log->find(608)->level, Log::Dump);
    EXPECT_EQ(log->find(608)->params.value(0), (QPair<QString, QString> { "currentFileInfo.name", "a.txt" }));
    EXPECT_EQ(log->find(608)->params.value(1).first, QStringLiteral("currentFileInfo.getPermissions()"));
    EXPECT_EQ(log->find(609)->params, (Log::LogParams { { "dstFile.fileName()", QDir(target).filePath("a.txt") } }));
    EXPECT_EQ(log->find(612)->message, QStringLiteral("File was removed"));
}

// Archive permissions are kept but never group- or other-writable; flags 0 set nothing.
TEST_F(ExtractionTest, PermissionsAreMasked)
{
    const QFileDevice::Permissions all = Mode755 | QFileDevice::WriteGroup | QFileDevice::WriteOther;
    vek::test::writeZip(zipPath,
        { { "all", "1", all }, { "rw-all", "2", Mode644 | QFileDevice::WriteGroup | QFileDevice::WriteOther },
            { "owner-only", "3", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner },
            { "none", "4", QFileDevice::Permissions() } });
    // An entry without permissions keeps the mode of a newly created file, which depends on the
    // umask of the test run. It is measured with a probe file instead of being written down as a
    // number.
    const mode_t created = modeOf(tmp.writeFile("package/probe", "x")); // what a new file gets here
    QFile::remove(QDir(target).filePath("probe"));
    auto extracter = extracterFor(&state);
    extract(*extracter);
    ASSERT_TRUE(extracter->succeeded());
    EXPECT_EQ(modeOf(QDir(target).filePath("all")), 0755u);
    EXPECT_EQ(modeOf(QDir(target).filePath("rw-all")), 0644u);
    EXPECT_EQ(modeOf(QDir(target).filePath("owner-only")), 0700u);
    EXPECT_EQ(modeOf(QDir(target).filePath("none")), created);
}

TEST_F(ExtractionTest, ZipWithoutEntries)
{
    vek::test::writeZip(zipPath, {});
    auto extracter = extracterFor();
    extract(*extracter);
    EXPECT_TRUE(extracter->succeeded());
    // No state was passed in, so the allocated one is read first and deleted by the test
    // afterwards.
    ASSERT_TRUE(extracter->stateOwned());
    EXPECT_EQ(*extracter->state(), PackageState::TemporarilyFailed);
    delete extracter->state();
    EXPECT_FALSE(QFileInfo::exists(zipPath));
    EXPECT_TRUE(tree(target).isEmpty());
}

TEST_F(ExtractionTest, NullStateIsAllocatedAlsoOnFailure)
{
    // Opening the archive fails before any entry is read, yet the state must already be there for
    // the caller. The ZIP stays in place, as only a successful run removes it.
    tmp.writeFile("package/upload.zip", "not a zip");
    auto extracter = extracterFor();
    extract(*extracter);
    EXPECT_FALSE(extracter->succeeded());
    ASSERT_TRUE(extracter->stateOwned());
    EXPECT_EQ(*extracter->state(), PackageState::TemporarilyFailed);
    delete extracter->state();
    EXPECT_EQ(reason(), "Archive could not be opened; archive_name='" + zipPath.toStdString() + "'");
    EXPECT_TRUE(QFileInfo::exists(zipPath));
}

TEST_F(ExtractionTest, NotEnoughSpaceForOneEntryKeepsTheEarlierOnes)
{
    vek::test::writeZip(zipPath, { { "small", QByteArray(100, 's') }, { "large", QByteArray(1000, 'l') } });
    auto extracter = extracterFor(&state);
    // The limit lies between the two entries: 100 < 500 lets "small" through, 1000 < 500 is false
    // and stops at "large". What was unpacked before the failure is not rolled back, and the ZIP
    // stays.
    extracter->freeBytes = 500;
    extract(*extracter);
    EXPECT_FALSE(extracter->succeeded());
    EXPECT_EQ(state, PackageState::TemporarilyFailed);
    EXPECT_EQ(reason(), "Not enough free disk space to apply update package");
    EXPECT_EQ(tree(target), (QStringList { "small", "upload.zip" }));
}

TEST_F(ExtractionTest, ZipThatCannotBeRemovedStillSucceeds)
{
    vek::test::writeZip(zipPath, { { "a", "1" } });
    auto extracter = extracterFor(&state);
    // By the time of the query the archive is already open, and an unlinked file stays readable
    // through its open handle. The entry is thus still unpacked, and only the final removal fails,
    // which is logged as a warning and does not change the result.
    extracter->onQuery = [this] { QFile::remove(zipPath); }; // gone before the extracter removes it
    extract(*extracter);
    EXPECT_TRUE(extracter->succeeded());
    ASSERT_TRUE(log->settle());
    ASSERT_TRUE(log->contains(611));
    EXPECT_EQ(log->find(611)->level, Log::Warning);
    EXPECT_EQ(log->find(611)->message, QStringLiteral("File could not be removed"));
    EXPECT_FALSE(log->contains(612));
}

TEST_F(ExtractionTest, EntryInAMissingFolderFails)
{
    // The extracter does not create folders, so "sub/a" fails when the file is opened, unless
    // "sub" already exists in the target.
    vek::test::writeZip(zipPath, { { "sub/a", "1" } });
    auto extracter = extracterFor(&state);
    extract(*extracter);
    EXPECT_FALSE(extracter->succeeded());
    EXPECT_EQ(reason(),
        "File could not be opened for writing; filename='" + QDir(target).filePath("sub/a").toStdString() + "'");
}

// Entries that would write outside the target, through a link, or over the package's own files: refused
// before anything of them is written.
TEST_F(ExtractionTest, UnsafeEntriesAreRefused)
{
    const QString outside = tmp.mkdir("outside");
    const QString refusal = QStringLiteral("Archive entry refused; filename='%1', archive_name='") + zipPath + "'";
    // Both helpers only return a function that builds the archive. The building has to wait for
    // the loop, which empties the target folder before each row.
    const auto quazip = [this](QList<ZipEntry> entries) { return [=] { vek::test::writeZip(zipPath, entries); }; };
    // Info-ZIP keeps "../" in names and stores links as links with -y.
    const auto infoZip = [this](const QString &entry, std::function<void(const QString &)> prepare) {
        return [=] {
            // The extra level "in" gives "../x" a place inside work, so removing work also clears
            // the file that was packed from above the working folder.
            const QString work = tmp.mkdir("work/in");
            prepare(work);
            vek::test::runZipTool(work, { "-q", "-y", zipPath, entry });
            QDir(tmp.filePath("work")).removeRecursively();
        };
    };
    ZipEntry link { "lnk", "../outside" };
    link.symbolicLink = true;
    ZipEntry liar { "liar", QByteArray(4096, 'L') };
    // The header promises 10 bytes while 4096 are stored. Nothing in the name or type gives this
    // away, so the entry is not refused up front but fails while its content is being read.
    liar.statedSize = 10;
    const struct
    {
        const char *name;
        std::function<void()> build;
        QString entry;
        QString reason; // empty: the refusal
    } rows[] = {
        { "parent", infoZip("../x", [](const QString &w) { QFile(w + "/../x").open(QIODevice::WriteOnly); }), "../x",
            {} },
        { "absolute", quazip({ { "/abs", "x" } }), "/abs", {} },
        { "backslash first", quazip({ { "\\x", "x" } }), "\\x", {} },
        { "drive colon", quazip({ { "c:x", "x" } }), "c:x", {} },
        { "inner parent", quazip({ { "a/../../x", "x" } }), "a/../../x", {} },
        { "link entry, QuaZip", quazip({ link }), "lnk", {} },
        { "link entry, Info-ZIP", infoZip("lnk", [](const QString &w) { QFile::link("../../outside", w + "/lnk"); }),
            "lnk", {} },
        { "the ZIP's own name", quazip({ { "upload.zip", "x" } }), "upload.zip", {} },
        { "the descriptor", quazip({ { "packagedescriptor.yml", "x" } }), "packagedescriptor.yml", {} },
        { "the descriptor, dotted", quazip({ { "./packagedescriptor.yml", "x" } }), "./packagedescriptor.yml", {} },
        { "through a link in the target",
            [=] {
                QFile::link(outside, QDir(target).filePath("sub"));
                vek::test::writeZip(zipPath, { { "sub/x", "x" } });
            },
            "sub/x", {} },
        { "onto a link in the target",
            [=] {
                QFile::link(QDir(outside).filePath("file"), QDir(target).filePath("f"));
                vek::test::writeZip(zipPath, { { "f", "x" } });
            },
            "f", {} },
        { "size lie", quazip({ liar }), "liar",
            "Error during extraction of file; archive_filename='liar', target_filename='"
                + QDir(target).filePath("liar") + "'" },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Rows plant links and files in the target, so both folders are rebuilt; a leftover link
        // named "sub" or "f" would change the outcome of a later row.
        QDir(target).removeRecursively();
        QDir(outside).removeRecursively();
        tmp.mkdir("package");
        tmp.mkdir("outside");
        tmp.writeFile("package/packagedescriptor.yml", "descriptor");
        row.build();
        // Taken after the build, so that it already holds the ZIP, the descriptor and any planted
        // link; a refusal must leave exactly this listing.
        const QStringList before = tree(target);
        // The log is shared by the rows, and reason() could otherwise pick up the failure record
        // of an earlier one.
        log->clear();

        auto extracter = extracterFor(&state);
        extract(*extracter);
        EXPECT_FALSE(extracter->succeeded());
        EXPECT_EQ(state, PackageState::TemporarilyFailed);
        EXPECT_EQ(reason(), (row.reason.isEmpty() ? refusal.arg(row.entry) : row.reason).toStdString());
        // Catches writing through a link: "f" points to outside/file, which does not exist yet, so
        // following the link would create it there.
        EXPECT_TRUE(tree(outside).isEmpty()) << tree(outside).join(',').toStdString();
        EXPECT_EQ(tmp.readFile("package/packagedescriptor.yml"), QByteArray("descriptor"));
        EXPECT_TRUE(QFileInfo::exists(zipPath));
        QStringList after = tree(target);
        if (row.reason.isEmpty()) {
            EXPECT_EQ(after, before); // nothing of the entry
        } else {
            // The ten bytes already written stay on disk after the error.
            EXPECT_EQ(QFileInfo(QDir(target).filePath(row.entry)).size(), 10); // never past the stated size
        }
        // Seen from the target folder, both "../x" and "a/../../x" lead to this path.
        EXPECT_FALSE(QFileInfo::exists(tmp.filePath("x")));
    }
}

class ValidatorTest : public vek::test::UpdateTest
{
protected:
    // Runs one validator to its end and returns the state it leaves behind. The handed-in value
    // matters as well as the folder, since it decides whether a package archive is opened.
    PackageState validate(UpdatePackage &package, PackageState handedIn)
    {
        // A local variable receives the result although the owned flag passed below is true, so
        // the validator must not delete the pointer; it has to stay valid until wait() returns.
        PackageState result = handedIn;
        PackageValidator validator(&package, &result, true);
        EXPECT_TRUE(validator.stateOwned());
        validator.start();
        EXPECT_TRUE(validator.wait(QDeadlineTimer(60000)));
        return result;
    }
};

TEST_F(ValidatorTest, StateByUpdateMethod)
{
    TestPackage archived;
    archived.addFile("a.txt", "alpha");
    // A copy of the archive package, switched to the "file" method so that both kinds describe the
    // same content.
    TestPackage files = archived;
    files.set("update_method", "file");
    files.files[0].url = "https://updates.invalid/a";
    TestPackage broken;
    broken.addFile("a.txt", QByteArray(100000, 'a'));

    const struct
    {
        const char *name;
        std::function<void(const QString &)> build;
        PackageState handedIn;
        PackageState expected;
    } rows[] = {
        { "no descriptor", [](const QString &) {}, PackageState::Downloaded, PackageState::DownloadFailed },
        { "archive, valid", [=](const QString &f) { archived.write(f); }, PackageState::TemporarilyFailed,
            PackageState::Downloaded },
        // Handed downloaded, the archive is not opened: here there is none.
        { "archive, already downloaded", [=](const QString &f) { archived.writeDescriptor(f, "x", {}); },
            PackageState::Downloaded, PackageState::Downloaded },
        { "archive, missing", [=](const QString &f) { archived.writeDescriptor(f, "x", {}); },
            PackageState::TemporarilyFailed, PackageState::DownloadFailed },
        { "files, valid", [=](const QString &f) { files.writeLooseFiles(f); }, PackageState::TemporarilyFailed,
            PackageState::Downloaded },
        { "files, one missing", [=](const QString &f) { files.writeDescriptor(f, {}, {}); }, PackageState::Downloaded,
            PackageState::DownloadFailed },
        // An entry whose content cannot be inflated makes the check throw.
        { "archive, unreadable entry",
            [=](const QString &f) {
                broken.write(f);
                const QByteArray bytes = vek::test::corruptFirstEntry(QDir(f).filePath("package.zip"));
                // The descriptor is written again from the damaged bytes, so that it fits the
                // archive as a whole and the check gets as far as the broken entry.
                broken.writeDescriptor(f, bytes, {});
            },
            PackageState::TemporarilyFailed, PackageState::DownloadFailed },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // A folder of its own for each row keeps package.zip or loose files of one row from
        // satisfying another.
        const QString folder = tmp.mkdir(QString::fromLatin1(row.name));
        row.build(folder);
        UpdatePackage package(QDir(folder), DescriptorName, false);
        // The casts make a mismatch print the states as plain numbers.
        EXPECT_EQ(qint32(validate(package, row.handedIn)), qint32(row.expected));
    }
}

// The road of an uploaded "file" package: the ZIP holds the files under their hashes beside the signed
// descriptor; unpacked, the folder validates.
TEST_F(ValidatorTest, ExtractedPackageValidates)
{
    TestPackage package;
    package.set("update_method", "file");
    package.addFile("bin/engine.so", "engine").addFile("defs.db", "definitions");
    // Needs addFile to have run, as the address ends in the name each file got there.
    for (TestPackage::File &file : package.files)
        file.url = "https://updates.invalid/" + file.name;
    const QString folder = tmp.mkdir("package");
    package.writeDescriptor(folder, {}, TestPackage::Signing::Signed);
    // The ZIP goes beside the descriptor because extraction unpacks into the archive's own folder.
    // Its entries are flat, so "bin/engine.so" needs no "bin" folder, which the extracter would
    // not create.
    vek::test::writeZip(QDir(folder).filePath("upload.zip"), package.archiveEntries());

    PackageState state = PackageState::Downloaded;
    PackageExtracter extracter(new QFile(QDir(folder).filePath("upload.zip")), &state);
    extracter.start();
    ASSERT_TRUE(extracter.wait(QDeadlineTimer(60000)));
    ASSERT_TRUE(extracter.succeeded());
    UpdatePackage extracted(QDir(extracter.targetFolder()), DescriptorName, false);
    // The state arrives as TemporarilyFailed from the extraction, so Downloaded here can only have
    // been set by the validator.
    EXPECT_EQ(validate(extracted, state), PackageState::Downloaded);
}

} // namespace
