/*
 * Unpacks one ZIP file into the folder that holds it and removes the ZIP file at the end. work()
 * runs extract(), which moves the QuaZip cursor from entry to entry; extractEntry() copies the
 * entry under the cursor once destinationOf() has accepted its name. Failures travel as exceptions
 * up to work(), which logs them, so the first bad entry ends the run. Files written by then stay
 * in place, and so does the ZIP file.
 */
#include "common/update/packageextracter.h"

#include "common/base/exception.h"
#include "common/base/httpdownloader.h"
#include "common/log/debugtext.h"
#include "common/log/log.h"
#include "common/update/ziparchive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>

#include <sys/stat.h>

namespace vek::update {

namespace {

const QString Category = QStringLiteral("common.update");
const QString DescriptorFileName = QStringLiteral("packagedescriptor.yml");
constexpr qint64 ChunkSize = 1024 * 1024;
// Never group- or other-writable, whatever the archive says.
constexpr QFileDevice::Permissions WritableByOthers = QFileDevice::WriteGroup | QFileDevice::WriteOther;

// lstat() examines the link itself, where stat() would examine its target. A path that does not
// exist yet gives false, so new files pass.
bool isLink(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Matches a letter and colon at the start or right after a separator: "C:x" and "a/C:x" match,
// "ab:c" does not.
bool hasDriveColon(const QString &name)
{
    static const QRegularExpression drive(QStringLiteral("(^|[/\\\\])[A-Za-z]:"));
    return drive.match(name).hasMatch();
}

Exception refused(const QString &name, const QString &zipName)
{
    return Exception(QStringLiteral("Archive entry refused; filename='%1', archive_name='%2'").arg(name, zipName));
}

Exception copyFailed(const QString &name, const QString &destination)
{
    return Exception(QStringLiteral("Error during extraction of file; archive_filename='%1', target_filename='%2'")
                         .arg(name, destination));
}

} // namespace

PackageExtracter::PackageExtracter(QFile *archive, PackageState *state)
    : m_archive(archive)
    , m_state(state)
{
}

PackageExtracter::~PackageExtracter()
{
    delete m_archive;
}

bool PackageExtracter::hasFreeSpace(qint64 bytes, const QString &path)
{
    // The qualifier is needed: the bare name would find this member function, which would then
    // call itself without end.
    return vek::hasFreeSpace(quint64(bytes), path);
}

void PackageExtracter::work()
{
    // Taken while the archive object still exists, and before anything can fail, so the owner can
    // read the folder after a failed run too.
    m_targetFolder = QFileInfo(m_archive->fileName()).absolutePath();
    if (!m_state) {
        m_state = new PackageState;
        m_stateOwned = true;
    }
    *m_state = PackageState::TemporarilyFailed;
    // extract() leaves the state alone, so TemporarilyFailed stays even after a complete run;
    // m_succeeded tells the outcome.
    try {
        extract();
    } catch (const Exception &e) {
        VEK_LOG_WARNING(613, Category, "Error during extracting package", { "reason", e.message() });
    } catch (...) {
        VEK_LOG_WARNING(613, Category, "Error during extracting package", { "reason", "Unknown exception" });
    }
    // The QuaZip that reads from this device is a local of extract() and is gone by now, also
    // after a throw. The null pointer below keeps the destructor from deleting the object twice.
    delete m_archive;
    m_archive = nullptr;
}

void PackageExtracter::extract()
{
    const QString zipName = m_archive->fileName();
    QuaZip zip(m_archive);
    const ZipOpenResult opened = openZipForReading(zip, zipName);
    if (opened == ZipOpenResult::Failed)
        throw Exception(QStringLiteral("Archive could not be opened; archive_name='%1'").arg(zipName));
    VEK_LOG_DEBUG(607, Category, "Archive file open", { "zipFile->fileName()", zipName });

    if (opened == ZipOpenResult::Opened) {
        QByteArray buffer(ChunkSize, Qt::Uninitialized);
        // goToNextFile() gives false at the end of the directory and on an error alike; only
        // getZipError() after the loop tells them apart.
        for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile())
            extractEntry(zip, zipName, &buffer);
        // A directory that breaks off is not a complete extraction.
        if (zip.getZipError() != UNZ_OK)
            throw Exception(QStringLiteral("Archive could not be opened; archive_name='%1'").arg(zipName));
        zip.close();
    }
    VEK_LOG_DEBUG(610, Category, "Archive currentFileInZip closed", { "zipFile->fileName()", zipName });

    // Reached only when no entry threw. A ZIP file that cannot be deleted is logged and does not
    // undo the success.
    if (m_archive->remove())
        VEK_LOG_DEBUG(612, Category, "File was removed", { "zipFile->fileName()", zipName });
    else
        VEK_LOG_WARNING(611, Category, "File could not be removed", { "zipFile->fileName()", zipName });
    m_succeeded = true;
}

void PackageExtracter::extractEntry(QuaZip &zip, const QString &zipName, QByteArray *buffer)
{
    QuaZipFile entry(&zip);
    QuaZipFileInfo64 info;
    if (!entry.open(QIODevice::ReadOnly) || !entry.getFileInfo(&info))
        throw Exception(QStringLiteral("Can't query attributes of file in archive; filename='%1', archive_name='%2'")
                            .arg(info.name, zipName));
    const QFileDevice::Permissions permissions = info.getPermissions();
    VEK_LOG_DUMP(608, Category, "File attribs of ", { "currentFileInfo.name", info.name },
        { "currentFileInfo.getPermissions()", Log::debugText(permissions) });

    const QString destination = destinationOf(info, zipName);
    // Tested per entry against its unpacked size, and before the output is opened, so a refusal
    // here leaves no empty or truncated file.
    if (!hasFreeSpace(qint64(info.uncompressedSize), m_targetFolder))
        throw Exception(QStringLiteral("Not enough free disk space to apply update package"));
    QFile output(destination);
    if (!output.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw Exception(QStringLiteral("File could not be opened for writing; filename='%1'").arg(destination));

    // Exactly the stated size: an entry that runs short, or would inflate past it, is not the one listed.
    for (quint64 remaining = info.uncompressedSize; remaining > 0;) {
        // An entry of 2.5 MiB takes at least three reads, of at most 1 MiB, 1 MiB and 0.5 MiB; a
        // shorter read just adds a round.
        const qint64 read = entry.read(buffer->data(), qint64(qMin<quint64>(remaining, quint64(ChunkSize))));
        if (read <= 0 || output.write(buffer->constData(), read) != read)
            throw copyFailed(info.name, destination);
        remaining -= quint64(read);
    }
    // Probes for one byte past the stated size: 0 means the data ends there, while 1 (more data)
    // or -1 (error) rejects the entry. An empty entry skips the loop but is still probed.
    char beyond;
    if (entry.read(&beyond, 1) != 0)
        throw copyFailed(info.name, destination);
    // The ZIP library compares the checksum when an entry that was read to its end is closed, so
    // the error code must be looked at after close().
    entry.close();
    if (entry.getZipError() != UNZ_OK)
        throw copyFailed(info.name, destination);

    output.close();
    // An entry without recorded permissions keeps those the file was created with; applying the
    // empty set would take away all access. Otherwise 0775 becomes 0755.
    if (permissions != QFileDevice::Permissions())
        output.setPermissions(permissions & ~WritableByOthers);
    VEK_LOG_DUMP(609, Category, "File has been extracted", { "dstFile.fileName()", output.fileName() });
}

// The target folder's path of an entry; throws for an entry that must not be written at all.
QString PackageExtracter::destinationOf(const QuaZipFileInfo64 &info, const QString &zipName) const
{
    const QString &name = info.name;
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.startsWith(QLatin1Char('\\')) || hasDriveColon(name)
        || info.isSymbolicLink())
        throw refused(name, zipName);
    // Resolves inner dots before the tests: "a/../b" becomes "b" and passes, "a/../../b" becomes
    // "../b" and is refused, and "./packagedescriptor.yml" cannot slip past the name comparison.
    const QString relative = QDir::cleanPath(name);
    if (relative == QLatin1String(".") || relative == QLatin1String("..") || relative.startsWith(QLatin1String("../"))
        || relative == DescriptorFileName || relative == QFileInfo(zipName).fileName())
        throw refused(name, zipName);
    // An existing link below the target would carry the write elsewhere.
    for (qsizetype slash = relative.indexOf(QLatin1Char('/')); slash >= 0;
         slash = relative.indexOf(QLatin1Char('/'), slash + 1)) {
        // For "a/b/c" this tests "a" and then "a/b"; the last part is tested separately below.
        if (isLink(m_targetFolder + QLatin1Char('/') + relative.left(slash)))
            throw refused(name, zipName);
    }
    const QString destination = m_targetFolder + QLatin1Char('/') + relative;
    if (isLink(destination))
        throw refused(name, zipName);
    // A directory entry keeps its trailing separator, so that opening it for writing fails as before.
    return name.endsWith(QLatin1Char('/')) ? destination + QLatin1Char('/') : destination;
}

} // namespace vek::update
