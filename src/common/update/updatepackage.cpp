#include "common/update/updatepackage.h"

#include "common/base/commonfunctions.h"
#include "common/base/exception.h"
#include "common/base/regularfile.h"
#include "common/log/log.h"
#include "common/update/packagedescriptor.h"
#include "common/update/ziparchive.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/unzip.h>

namespace vek::update {

namespace {

const QString Category = QStringLiteral("common.update");
const QString LinkHash = QStringLiteral("link");

bool isDirectoryEntry(const QString &name)
{
    return name.endsWith(QLatin1Char('/')) || name.endsWith(QLatin1Char('\\'));
}

// Files of a "file" package travel in the archive under their SHA-256 text.
QString archiveEntryName(const PackageDescriptor &descriptor, const FileInfo &file)
{
    return descriptor.updateMethod() == UpdateMethod::File ? file.hash : file.name;
}

using EntryPositions = QHash<QString, unz64_file_pos>;

// The archive's file entries and where each is in the directory, in one pass over it; false when the
// directory cannot be read. A second entry of one name keeps the first one's position.
bool listFileEntries(QuaZip &zip, QStringList *names, EntryPositions *positions)
{
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        const QString name = zip.getCurrentFileName();
        if (isDirectoryEntry(name))
            continue;
        names->append(name);
        unz64_file_pos position;
        if (unzGetFilePos64(zip.getUnzFile(), &position) != UNZ_OK)
            return false;
        if (!positions->contains(name))
            positions->insert(name, position);
    }
    return zip.getZipError() == UNZ_OK;
}

// Makes the named entry current without QuaZip's scan of the whole directory per name, which would make a
// package of many entries quadratic.
bool goToEntry(QuaZip &zip, const EntryPositions &positions, const QString &name)
{
    const auto found = positions.constFind(name);
    // QuaZip's own "has a current file" flag is set by going to the first entry (once: the moves keep it);
    // the move itself is minizip's.
    return found != positions.constEnd() && (zip.hasCurrentFile() || zip.goToFirstFile())
        && unzGoToFilePos64(zip.getUnzFile(), &found.value()) == UNZ_OK;
}

} // namespace

UpdatePackage::UpdatePackage(
    const QDir &folder, const QString &descriptorFileName, bool skipSignature, Links descriptorLinks)
    : m_folder(folder)
    , m_skipSignature(skipSignature)
{
    try {
        auto descriptor = std::make_unique<PackageDescriptor>(folder.filePath(descriptorFileName), skipSignature, descriptorLinks);
        descriptor->parse();
        m_descriptor = std::move(descriptor);
    } catch (const Exception &e) {
        VEK_LOG_WARNING(
            474, Category, "Invalid package descriptor", { "path", folder.absolutePath() }, { "message", e.message() });
    }
}

UpdatePackage::~UpdatePackage() = default;

PackageState UpdatePackage::validateArchive(UpdateSource source, const QString &prefix, Links archiveLinks) const
{
    if (!m_descriptor)
        return PackageState::DownloadFailed;
    const QString packageDirectory = m_folder.absolutePath();
    const QString archivePath = m_folder.filePath(prefix + m_descriptor->archiveName());
    // Opened once, without waiting, and only a regular file: the archive may lie in a folder that others
    // write, and the name may lead to a FIFO or to another file by the time of a second open. Its size, hash
    // and entries are all read from this descriptor.
    QFile archive;
    if (!openRegularFile(archivePath, archive, QIODevice::ReadOnly, archiveLinks).isEmpty()) {
        VEK_LOG_WARNING(
            319, Category, "Downloading package archive failed (cannot open)", { "archiveFile", archivePath });
        return PackageState::DownloadFailed;
    }
    if (source == Downloaded) {
        if (archive.size() != m_descriptor->archiveSize()) {
            VEK_LOG_WARNING(303, Category, "Downloading package archive failed (size mismatch)",
                { "packageDirectory", packageDirectory },
                { "expectedSize", QString::number(m_descriptor->archiveSize()) },
                { "downloadedSize", QString::number(archive.size()) });
            return PackageState::DownloadFailed;
        }
        const QString actualHash = hashOpenDevice(&archive, archivePath, QCryptographicHash::Sha256);
        if (actualHash != m_descriptor->archiveHash()) {
            VEK_LOG_WARNING(304, Category, "Package archive hash mismatch", { "packageDirectory", packageDirectory },
                { "expectedHash", m_descriptor->archiveHash() }, { "actualHash", actualHash });
            return PackageState::ContentInvalid;
        }
    }

    QuaZip zip;
    QStringList archived;
    EntryPositions positions;
    const ZipOpenResult opened = openZipForReading(zip, archive);
    if (opened == ZipOpenResult::Failed
        || (opened == ZipOpenResult::Opened && !listFileEntries(zip, &archived, &positions))) {
        VEK_LOG_ERROR(1043, Category, "Error opening update archive", { "packageArchive.fileName()", archivePath });
        return PackageState::ContentInvalid;
    }

    // Every file entry must be a listed one, and once: a second entry of one name would never be checked.
    const FileInfos &files = m_descriptor->files();
    QSet<QString> listed;
    for (const FileInfo &file : files)
        listed.insert(archiveEntryName(*m_descriptor, file));
    const QSet<QString> archivedSet(archived.cbegin(), archived.cend());
    if (archivedSet.size() != archived.size() || archivedSet != listed) {
        VEK_LOG_WARNING(305, Category, "Package archive file count mismatch", { "packageDirectory", packageDirectory },
            { "expectedCount", QString::number(listed.size()) }, { "actualCount", QString::number(archived.size()) });
        return PackageState::ContentInvalid;
    }

    for (const FileInfo &file : files) {
        const QString name = archiveEntryName(*m_descriptor, file);
        if (!goToEntry(zip, positions, name)) {
            VEK_LOG_WARNING(306, Category, "Package file does not exist in archive",
                { "packageDirectory", packageDirectory }, { "fileName", file.name });
            return PackageState::ContentInvalid;
        }
        if (file.hash == LinkHash)
            continue;
        QuaZipFile entry(&zip);
        qint64 uncompressedSize = -1;
        if (entry.open(QIODevice::ReadOnly)) {
            uncompressedSize = entry.usize();
            entry.close();
        }
        if (uncompressedSize != file.size) {
            VEK_LOG_WARNING(307, Category, "Package archive uncompressed file size mismatch",
                { "packageDirectory", packageDirectory }, { "fileName", file.name },
                { "expectedSize", QString::number(file.size) },
                { "uncompressedSize", QString::number(uncompressedSize) });
            return PackageState::ContentInvalid;
        }
        const QString actualHash = hashDevice(&entry, name, QCryptographicHash::Sha256);
        if (actualHash != file.hash) {
            VEK_LOG_WARNING(308, Category, "Package archive uncompressed file hash mismatch",
                { "packageDirectory", packageDirectory }, { "fileName", file.name }, { "expectedHash", file.hash },
                { "actualHash", actualHash });
            return PackageState::ContentInvalid;
        }
    }
    if (zip.isOpen())
        zip.close();
    return PackageState::Downloaded;
}

PackageState UpdatePackage::validateFiles(
    const FilePath &path, bool checkExistence, bool checkSize, bool checkHash) const
{
    if (!m_descriptor)
        return PackageState::DownloadFailed;
    try {
        for (const FileInfo &file : m_descriptor->files()) {
            const QString relativePath = path(file);
            const QFileInfo found(m_folder.filePath(relativePath));
            if (checkExistence && !found.exists()) {
                VEK_LOG_WARNING(495, Category, "File not found during validation", { "fileName", relativePath });
                return PackageState::DownloadFailed;
            }
            if (file.hash == LinkHash)
                continue;
            if (checkSize && found.size() != file.size) {
                VEK_LOG_WARNING(496, Category, "File size mismatch during validation", { "fileName", relativePath },
                    { "found", QString::number(found.size()) }, { "expected", QString::number(file.size) });
                return PackageState::DownloadFailed;
            }
            if (checkHash) {
                const QString actualHash = hashFile(found.filePath(), QCryptographicHash::Sha256);
                if (actualHash != file.hash) {
                    VEK_LOG_WARNING(320, Category, "Package archive uncompressed file hash mismatch",
                        { "fileName", relativePath }, { "expectedHash", file.hash }, { "actualHash", actualHash });
                    return PackageState::DownloadFailed;
                }
            }
        }
    } catch (const Exception &e) {
        VEK_LOG_WARNING(628, Category, "Hash could not be calculated", { "message", e.message() });
        return PackageState::DownloadFailed;
    }
    return PackageState::Downloaded;
}

} // namespace vek::update
