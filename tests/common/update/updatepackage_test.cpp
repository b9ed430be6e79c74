/*
 * Validates packages in real folders and compares the state that comes back with the warnings
 * logged on the way. Most cases are table rows: a row's build function fills a folder of its own,
 * checkRows opens an UpdatePackage on it, calls the check it was given and compares state, message
 * ids and texts. The rows of a test share one log, so checkRows settles and clears it between
 * building a folder and checking it. The other tests call the checks directly, to pin the
 * parameters of single warnings, the exception an undecodable archive entry raises, and the
 * answers given without a valid descriptor or with the checks switched off.
 */
#include "common/update/packagedescriptor.h"
#include "common/update/packagevalidator.h"
#include "common/update/updatepackage.h"
#include "heldfile.h"
#include "packagefixture.h"
#include "updatetestutil.h"

#include <QDir>
#include <QFile>

#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

namespace {

using namespace vek::update;
using vek::test::TestPackage;
using vek::test::ZipEntry;
using Signing = TestPackage::Signing;

// Handed to each UpdatePackage here, so it has to match the name under which TestPackage writes
// its descriptor.
const QString DescriptorName = QStringLiteral("packagedescriptor.yml");

// The warning texts of the checks, by message id.
const QMap<quint64, QString> &checkMessages()
{
    // Ids 308 and 320 share one text, for archive entries and for loose files, so a failed check
    // is told by its id and not by its message.
    static const QMap<quint64, QString> messages {
        { 303, "Downloading package archive failed (size mismatch)" },
        { 304, "Package archive hash mismatch" },
        { 305, "Package archive file count mismatch" },
        { 306, "Package file does not exist in archive" },
        { 307, "Package archive uncompressed file size mismatch" },
        { 308, "Package archive uncompressed file hash mismatch" },
        { 319, "Downloading package archive failed (cannot open)" },
        { 320, "Package archive uncompressed file hash mismatch" },
        { 474, "Invalid package descriptor" },
        { 495, "File not found during validation" },
        { 496, "File size mismatch during validation" },
        { 628, "Hash could not be calculated" },
        { 1043, "Error opening update archive" },
    };
    return messages;
}

// Two files of 5 and 5000 bytes. The tests index them, 0 for a.txt and 1 for bin/b.so, and count
// on there being two, so a change of order or number breaks their expectations.
TestPackage archivePackage()
{
    TestPackage package;
    package.addFile("a.txt", "alpha").addFile("bin/b.so", QByteArray(5000, 'b'));
    return package;
}

// The files of archivePackage, offered one by one. Names under .invalid are reserved and do not
// resolve, so no test can reach a server through these URLs.
TestPackage filePackage()
{
    TestPackage package = archivePackage();
    package.set("update_method", "file");
    // By reference, so that the URL lands in the package's own list and not in a copy.
    for (TestPackage::File &file : package.files)
        file.url = "https://updates.invalid/" + file.name;
    return package;
}

// Replaces whatever the file held. A failing ASSERT returns from this helper only: the test is
// marked failed but runs on with the file as it then is.
void writeBytes(const QString &path, const QByteArray &content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(content), content.size());
}

// An unreadable file gives the same empty array as an empty one.
QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Adds the table runner to the shared fixture, which provides the scratch folder, the recorded log
// and problemIds.
class UpdatePackageTest : public vek::test::UpdateTest
{
protected:
    // One folder to build and the outcome expected of it.
    struct Row
    {
        // Also the name of the row's folder, so it has to be unique within its table.
        const char *name;
        // Runs before the UpdatePackage is made, and may leave the folder empty.
        std::function<void(const QString &folder)> build;
        UpdatePackage::UpdateSource source;
        PackageState state;
        // Compared as a whole: an empty list demands that no problem is logged at all.
        QList<quint64> ids; // problems logged, in order
    };

    // Builds each row's folder and checks the answer, the warnings and their texts.
    template <typename Check> void checkRows(const QList<Row> &rows, Check check)
    {
        for (const Row &row : rows) {
            SCOPED_TRACE(row.name);
            const QString folder = tmp.mkdir(QString::fromLatin1(row.name));
            row.build(folder);
            // Settling comes before clearing, so that a late record of the row before is not
            // counted for this one.
            ASSERT_TRUE(log->settle());
            log->clear();
            UpdatePackage package(QDir(folder), DescriptorName, false);
            // As integers, differing states show up in the failure text as plain numbers.
            EXPECT_EQ(qint32(check(package, row)), qint32(row.state));
            EXPECT_EQ(problemIds(), row.ids);
            for (const Log::log_info_ptr &record : log->records()) {
                // Records with other ids are not compared by text; for problems the id list above
                // has already decided.
                if (checkMessages().contains(record->msgid)) {
                    EXPECT_EQ(record->message, checkMessages().value(record->msgid)) << record->msgid;
                }
            }
        }
    }
};

// A package that did not arrive whole (no descriptor, no archive, wrong length) gives
// DownloadFailed, and one that arrived but disagrees with its descriptor gives ContentInvalid. The
// archive's own size and hash count for Downloaded alone, which is why the uploaded row with an
// empty hash and a size of 1 passes.
TEST_F(UpdatePackageTest, ArchiveChecks)
{
    // The package is copied into the builder it returns, so a row keeps it as it was when the
    // table was filled.
    const auto write = [](TestPackage package) { return [=](const QString &f) { package.write(f); }; };
    // Writes the package's descriptor beside an archive of the given entries, so that the two can
    // disagree.
    const auto entries
        = [](TestPackage package, QList<ZipEntry> list) { return [=](const QString &f) { package.write(f, list); }; };
    const auto archiveOf = [](const QString &f) { return QDir(f).filePath("package.zip"); };
    // Lists a.txt twice. Paired with an archive that holds a.txt twice, counts and names agree,
    // and the row fails only because a repeated entry is refused.
    TestPackage twiceListed = archivePackage();
    twiceListed.files.removeLast();
    twiceListed.files.append(twiceListed.files.first());
    // The entry really has 5000 bytes and another hash, so the row passes only if neither is
    // compared for a link.
    TestPackage linked = archivePackage();
    linked.files[1].hash = "link";
    linked.files[1].size = 1;
    // The right digest in other letters: the 308 expected of it shows that hashes are compared
    // case-sensitively.
    TestPackage upperCase = archivePackage();
    upperCase.files[0].hash = vek::test::sha256Hex("alpha").toUpper();
    // One less than the 5000 bytes in the archive.
    TestPackage wrongSize = archivePackage();
    wrongSize.files[1].size = 4999;
    // The listed size stays 5, so the size check passes and the hash check is the one to answer.
    TestPackage wrongHash = archivePackage();
    wrongHash.files[0].hash = vek::test::sha256Hex("alpha!");
    // The trailing slash makes this a directory entry.
    ZipEntry folder { "bin/", QByteArray() };
    ZipEntry capital { "A.txt", "alpha" };
    ZipEntry extra { "c.txt", "gamma" };
    ZipEntry evil { "a.txt", "evil" };
    const QList<ZipEntry> standard = archivePackage().archiveEntries();
    TestPackage byName = filePackage();
    // Holds the open of one row's archive while another file is renamed over its name.
    std::unique_ptr<vek::test::HeldFile> held;
    // Lives outside the row's builder because it has to run on while checkRows validates; it is
    // joined below.
    std::thread swapper;

    // Filling the table writes nothing yet: a folder is built when checkRows reaches its row.
    const QList<Row> rows {
        { "valid, downloaded", write(archivePackage()), UpdatePackage::Downloaded, PackageState::Downloaded, {} },
        { "valid, uploaded", write(archivePackage()), UpdatePackage::Uploaded, PackageState::Downloaded, {} },
        { "no descriptor", [](const QString &) {}, UpdatePackage::Downloaded, PackageState::DownloadFailed, { 474 } },
        { "no archive",
            [=](const QString &f) {
                archivePackage().write(f);
                QFile::remove(archiveOf(f));
            },
            UpdatePackage::Uploaded, PackageState::DownloadFailed, { 319 } },
        { "one byte short, downloaded",
            [=](const QString &f) {
                archivePackage().write(f);
                // The descriptor still gives the full length, so the size check answers before the
                // hash is compared.
                writeBytes(archiveOf(f), readBytes(archiveOf(f)).chopped(1));
            },
            UpdatePackage::Downloaded, PackageState::DownloadFailed, { 303 } },
        { "one byte changed, downloaded",
            [=](const QString &f) {
                archivePackage().write(f);
                QByteArray bytes = readBytes(archiveOf(f));
                // Flipping one bit keeps the length, which gets the archive past the size check
                // and makes the hash check answer with 304.
                bytes[10] = char(bytes[10] ^ 1);
                writeBytes(archiveOf(f), bytes);
            },
            UpdatePackage::Downloaded, PackageState::ContentInvalid, { 304 } },
        { "null hash and placeholder size, uploaded",
            write(archivePackage().set("archive.hash", "").set("archive.size", "1")), UpdatePackage::Uploaded,
            PackageState::Downloaded, {} },
        { "not a ZIP, uploaded",
            [=](const QString &f) {
                archivePackage().write(f);
                // An upload skips the archive's size and hash, so these bytes get as far as the
                // ZIP reader.
                writeBytes(archiveOf(f), "not a zip archive");
            },
            UpdatePackage::Uploaded, PackageState::ContentInvalid, { 1043 } },
        { "one file more", entries(archivePackage(), standard + QList<ZipEntry> { extra }), UpdatePackage::Uploaded,
            PackageState::ContentInvalid, { 305 } },
        { "directory entries do not count", entries(archivePackage(), QList<ZipEntry> { folder } + standard),
            UpdatePackage::Downloaded, PackageState::Downloaded, {} },
        { "method file, entries by hash", write(filePackage()), UpdatePackage::Downloaded, PackageState::Downloaded,
            {} },
        { "method file, entries by name", entries(filePackage(), standard), UpdatePackage::Uploaded,
            PackageState::ContentInvalid, { 305 } },
        { "link entry is only looked up", write(linked), UpdatePackage::Uploaded, PackageState::Downloaded, {} },
        { "hash in capitals", write(upperCase), UpdatePackage::Uploaded, PackageState::ContentInvalid, { 308 } },
        { "uncompressed size differs", write(wrongSize), UpdatePackage::Uploaded, PackageState::ContentInvalid,
            { 307 } },
        { "uncompressed hash differs", write(wrongHash), UpdatePackage::Uploaded, PackageState::ContentInvalid,
            { 308 } },
        { "name differs in case", entries(archivePackage(), QList<ZipEntry> { capital, standard.at(1) }),
            UpdatePackage::Uploaded, PackageState::ContentInvalid, { 305 } },
        { "empty archive, nothing listed", write(TestPackage()), UpdatePackage::Downloaded, PackageState::Downloaded,
            {} },
        // Every archive file entry is a listed one, once.
        { "listed file missing, count equal", entries(archivePackage(), QList<ZipEntry> { standard.at(0), extra }),
            UpdatePackage::Uploaded, PackageState::ContentInvalid, { 305 } },
        { "second entry of a listed name", entries(twiceListed, QList<ZipEntry> { standard.at(0), evil }),
            UpdatePackage::Uploaded, PackageState::ContentInvalid, { 305 } },
        // Size, hash and entries all come from the file first opened, whatever the name leads to afterwards.
        { "name taken over after the open",
            [&](const QString &f) {
                archivePackage().write(f);
                const QString other = QDir(f).filePath("other.zip");
                // No ZIP, so a second open by name would turn the expected success into a failure.
                writeBytes(other, "not a zip archive");
                held = std::make_unique<vek::test::HeldFile>(archiveOf(f), vek::test::HeldFile::Opens);
                // Without a working hold no thread starts; the row then runs undisturbed and the
                // test ends as skipped.
                if (held->holds()) {
                    // The paths go in by value because the builder returns while the thread still
                    // needs them; held belongs to the test and outlives the thread.
                    swapper = std::thread([&held, other, archive = archiveOf(f)] {
                        // A rename before the open has arrived would hand the replacement to the
                        // validation from the start.
                        EXPECT_TRUE(held->waitForArrival());
                        // Unlike QFile::rename, this call replaces an existing file on POSIX
                        // systems, so the name is taken over in one step.
                        EXPECT_EQ(
                            std::rename(QFile::encodeName(other).constData(), QFile::encodeName(archive).constData()),
                            0);
                        // Reached even when an expectation above failed, since the validation
                        // waits for this release.
                        held->release();
                    });
                }
            },
            UpdatePackage::Downloaded, PackageState::Downloaded, {} },
    };
    checkRows(rows,
        [](const UpdatePackage &package, const Row &row) { return package.validateArchive(row.source, QString()); });
    // Has to precede the skip, which returns from the test: destroying a joinable thread ends the
    // program.
    if (swapper.joinable())
        swapper.join();
    // Comes last, so that failures of the other rows are still reported.
    if (held && !held->holds())
        GTEST_SKIP() << held->skipReason();
}

// Three calls on one object fail in three different checks, which also shows that the archive is
// looked at afresh in each call.
TEST_F(UpdatePackageTest, ArchiveWarningsNameTheFailure)
{
    // With the extra entry the archive holds three files against two listed.
    TestPackage package = archivePackage();
    package.write(tmp.path(), package.archiveEntries() + QList<ZipEntry> { { "c.txt", "gamma" } });
    UpdatePackage counted(QDir(tmp.path()), DescriptorName, false);
    EXPECT_EQ(counted.validateArchive(UpdatePackage::Uploaded, QString()), PackageState::ContentInvalid);
    const QString archive = tmp.filePath("package.zip");
    // One byte more than the descriptor gives, hence the expected size of the current length minus
    // one further down.
    writeBytes(archive, readBytes(archive) + "x");
    EXPECT_EQ(counted.validateArchive(UpdatePackage::Downloaded, QString()), PackageState::DownloadFailed);
    // The prefix is put before the archive's name, giving other-package.zip, which does not exist.
    EXPECT_EQ(counted.validateArchive(UpdatePackage::Downloaded, "other-"), PackageState::DownloadFailed);

    ASSERT_TRUE(log->settle());
    const QString folder = QDir(tmp.path()).absolutePath();
    EXPECT_EQ(log->find(305)->params,
        (Log::LogParams { { "packageDirectory", folder }, { "expectedCount", "2" }, { "actualCount", "3" } }));
    EXPECT_EQ(log->find(303)->params,
        (Log::LogParams { { "packageDirectory", folder },
            { "expectedSize", QString::number(readBytes(archive).size() - 1) },
            { "downloadedSize", QString::number(readBytes(archive).size()) } }));
    EXPECT_EQ(log->find(319)->params, (Log::LogParams { { "archiveFile", tmp.filePath("other-package.zip") } }));
    EXPECT_EQ(log->find(305)->category, QStringLiteral("common.update"));
}

// A damaged entry is not turned into a state: the exception leaves validateArchive and names the
// entry.
TEST_F(UpdatePackageTest, UnreadableEntryThrowsFromTheHash)
{
    TestPackage package;
    package.addFile("a.txt", QByteArray(100000, 'a'));
    package.write(tmp.path());
    vek::test::corruptFirstEntry(tmp.filePath("package.zip"));
    UpdatePackage broken(QDir(tmp.path()), DescriptorName, false);
    // Checked as an upload, because for a download the archive's own hash would differ and end the
    // check before an entry is read.
    EXPECT_EQ(vek::test::thrownBy([&] { broken.validateArchive(UpdatePackage::Uploaded, QString()); }),
        "Hash could not be calculated for file: a.txt");
}

// Here differing content gives DownloadFailed too, where an archive would give ContentInvalid.
TEST_F(UpdatePackageTest, FileChecks)
{
    // Loose files are stored under their listed hash, not under their name.
    const auto write = [](TestPackage package) { return [=](const QString &f) { package.writeLooseFiles(f); }; };
    // Digest of a.txt and, at the same time, its file name on disk.
    const QString alphaHash = vek::test::sha256Hex("alpha");
    TestPackage upperCase = filePackage();
    upperCase.files[0].hash = alphaHash.toUpper();
    TestPackage linked = filePackage();
    linked.files[1].hash = "link";

    const QList<Row> rows {
        { "valid", write(filePackage()), UpdatePackage::Downloaded, PackageState::Downloaded, {} },
        { "no descriptor", [](const QString &) {}, UpdatePackage::Downloaded, PackageState::DownloadFailed, { 474 } },
        { "file missing",
            [=](const QString &f) {
                filePackage().writeLooseFiles(f);
                QFile::remove(QDir(f).filePath(alphaHash));
            },
            UpdatePackage::Downloaded, PackageState::DownloadFailed, { 495 } },
        { "size differs",
            [=](const QString &f) {
                filePackage().writeLooseFiles(f);
                // Six bytes against the five listed.
                writeBytes(QDir(f).filePath(alphaHash), "alpha!");
            },
            UpdatePackage::Downloaded, PackageState::DownloadFailed, { 496 } },
        { "hash differs",
            [=](const QString &f) {
                filePackage().writeLooseFiles(f);
                // Five bytes as listed, so the size check passes and the hash check answers.
                writeBytes(QDir(f).filePath(alphaHash), "alphA");
            },
            UpdatePackage::Downloaded, PackageState::DownloadFailed, { 320 } },
        // Stored under the upper-case name, the file is found and sized, and the hash comparison is exact.
        { "hash in capitals", write(upperCase), UpdatePackage::Downloaded, PackageState::DownloadFailed, { 320 } },
        { "link entry only has to exist",
            [=](const QString &f) {
                linked.writeLooseFiles(f);
                // Eight bytes against 5000 listed: neither size nor hash is compared for a link.
                writeBytes(QDir(f).filePath("link"), "anything");
            },
            UpdatePackage::Downloaded, PackageState::Downloaded, {} },
        { "file cannot be hashed",
            [=](const QString &f) {
                filePackage().writeDescriptor(f, {}, Signing::Signed);
                // A directory under the file's name passes the existence check but cannot be read.
                // The row leaves out the size check, which could otherwise answer first.
                QDir(f).mkpath(alphaHash);
                writeBytes(QDir(f).filePath(filePackage().files[1].listedHash()), QByteArray(5000, 'b'));
            },
            UpdatePackage::Uploaded, PackageState::DownloadFailed, { 628 } },
    };
    // The source field picks the checks: all three, or (Uploaded) existence and hash only.
    checkRows(rows, [](const UpdatePackage &package, const Row &row) {
        return package.validateFiles(fileEntryHash, true, row.source == UpdatePackage::Downloaded, true);
    });
}

TEST_F(UpdatePackageTest, FileWarningsNameTheFailure)
{
    TestPackage package = filePackage();
    package.writeLooseFiles(tmp.path());
    const QString alphaHash = vek::test::sha256Hex("alpha");
    // Replaces the content of a.txt; the three checks below each stop at a different property of
    // this one file.
    writeBytes(tmp.filePath(alphaHash), "alpha!");
    UpdatePackage checked(QDir(tmp.path()), DescriptorName, false);
    // Validation ends at the first problem, here the size, so this call adds no hash warning.
    EXPECT_EQ(checked.validateFiles(fileEntryHash, true, true, true), PackageState::DownloadFailed);
    // With existence and size switched off, the same file gets as far as the hash comparison.
    EXPECT_EQ(checked.validateFiles(fileEntryHash, false, false, true), PackageState::DownloadFailed);
    // The first argument chooses the name looked for on disk. By its plain name a.txt is missing,
    // since it is stored by hash.
    EXPECT_EQ(checked.validateFiles([](const FileInfo &f) { return f.name; }, true, false, false),
        PackageState::DownloadFailed);
    ASSERT_TRUE(log->settle());
    EXPECT_EQ(
        log->find(496)->params, (Log::LogParams { { "fileName", alphaHash }, { "found", "6" }, { "expected", "5" } }));
    EXPECT_EQ(log->find(320)->params,
        (Log::LogParams { { "fileName", alphaHash }, { "expectedHash", alphaHash },
            { "actualHash", vek::test::sha256Hex("alpha!") } }));
    EXPECT_EQ(log->find(495)->params, (Log::LogParams { { "fileName", "a.txt" } }));
}

// The folder holds a descriptor and none of the listed files, and still passes once the three
// checks are off.
TEST_F(UpdatePackageTest, NoChecksPassAnyFolderWithADescriptor)
{
    filePackage().writeDescriptor(tmp.path(), {}, Signing::Signed);
    UpdatePackage package(QDir(tmp.path()), DescriptorName, false);
    EXPECT_EQ(package.validateFiles(fileEntryHash, false, false, false), PackageState::Downloaded);
}

// Three calls ask for the descriptor and one warning is logged, so the failed read is remembered
// and not repeated. Even with the checks off, a package without a valid descriptor fails.
TEST_F(UpdatePackageTest, InvalidDescriptorIsLoggedOnce)
{
    // The bare document goes to disk, and the message expected below is about its signature.
    const QString path = tmp.writeFile(DescriptorName, archivePackage().document());
    UpdatePackage package(QDir(tmp.path()), DescriptorName, false);
    EXPECT_EQ(package.descriptor(), nullptr);
    EXPECT_EQ(package.validateArchive(UpdatePackage::Uploaded, QString()), PackageState::DownloadFailed);
    EXPECT_EQ(package.validateFiles(fileEntryHash, false, false, false), PackageState::DownloadFailed);
    ASSERT_TRUE(log->settle());
    EXPECT_EQ(problemIds(), QList<quint64> { 474 });
    EXPECT_EQ(log->find(474)->params,
        (Log::LogParams { { "path", QDir(tmp.path()).absolutePath() },
            { "message", "Descriptor signature invalid: " + vek::test::quotedDescriptor(readBytes(path)) } }));
}

} // namespace
