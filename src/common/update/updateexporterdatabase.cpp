// The database half of the export run: archives rebuilt from the packages' loose files, and legacy
// packages made of the wrapper engine's archive with the exported archive and descriptor added.
#include "common/base/exception.h"
#include "common/base/regularfile.h"
#include "common/log/log.h"
#include "common/update/exportfolder.h"
#include "common/update/packagedescriptor.h"
#include "common/update/packagevalidator.h"
#include "common/update/updateexporter.h"
#include "common/update/updatepool.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <zlib.h>

#include <dirent.h>
#include <sys/stat.h>

namespace vek::update {

using namespace exportfolder;

namespace {

const QString WrapperPrefix = QStringLiteral("v3wrapper_");

// The legacy package of an archive: "KovrantV3_" and the archive's name, stamped before each ".zip".
QString legacyName(const QString &archiveName, const QString &stamp)
{
    QString name = LegacyFolder + QLatin1Char('_') + archiveName;
    return name.replace(ArchiveSuffix, QLatin1Char('-') + stamp + ArchiveSuffix);
}

// The descriptor an earlier run exported this archive with: "<base name>-<stamp>.yml" that names the archive.
// The base name alone is a prefix of other archives' descriptors ("avdb" of "avdb_x64-<stamp>.yml").
QString exportedDescriptor(const FolderHandle &exportFolder, const QString &archiveName)
{
    const QString baseName = QFileInfo(archiveName).completeBaseName();
    const QRegularExpression stamped(
        QStringLiteral("\\A%1-[0-9]+%2\\z")
            .arg(QRegularExpression::escape(baseName), QRegularExpression::escape(DescriptorSuffix)));
    QString found;
    for (const QString &name : entriesMatching(exportFolder, baseName + QLatin1Char('-'), DescriptorSuffix)) {
        if (!stamped.match(name).hasMatch() || !isRegularFile(exportFolder, name))
            continue;
        try {
            PackageDescriptor descriptor(exportFolder.filePath(name), false, Links::Refuse);
            descriptor.parse();
            if (descriptor.archiveName() == archiveName)
                found = name;
        } catch (const Exception &) {
            // Not this archive's: the clean-up judges it.
        }
    }
    return found;
}

// The permission bits of a file's mode as QFile gives them.
QFile::Permissions permissionsOf(mode_t mode)
{
    QFile::Permissions permissions;
    const std::pair<mode_t, QFile::Permission> bits[]
        = { { S_IRUSR, QFile::ReadOwner }, { S_IWUSR, QFile::WriteOwner }, { S_IXUSR, QFile::ExeOwner },
              { S_IRGRP, QFile::ReadGroup }, { S_IWGRP, QFile::WriteGroup }, { S_IXGRP, QFile::ExeGroup },
              { S_IROTH, QFile::ReadOther }, { S_IWOTH, QFile::WriteOther }, { S_IXOTH, QFile::ExeOther } };
    for (const auto &[bit, permission] : bits) {
        if ((mode & bit) != 0)
            permissions |= permission;
    }
    return permissions;
}

} // namespace

QString UpdateExporter::findWrapperArchive() const
{
    const Packages engines = m_pool->getEnginePackagesByState(PackageState::Downloaded);
    for (const Package &package : engines) {
        if (package.engineId.startsWith(WrapperPrefix))
            return m_pool->enginePackagesDir().absoluteFilePath(package.arcPath);
    }
    return QString();
}

bool UpdateExporter::legacyPackageExists(const QString &archiveName) const
{
    // Outside a run the folder is looked at as it is now.
    FolderHandle own;
    const FolderHandle *legacy = &m_legacyFolder;
    if (!legacy->isOpen()) {
        own = FolderHandle(QDir(m_exportPath).path(), Links::Follow).folder(LegacyFolder);
        legacy = &own;
    }
    const QString core = archiveName.left(qMax<qsizetype>(archiveName.size() - 4, 0));
    for (const FolderHandle::Entry &entry : legacy->entries()) {
        if (entry.type != DT_DIR && entry.name.contains(core))
            return true;
    }
    return false;
}

void UpdateExporter::exportDatabasePackages(const QDir &exportFolder, const QString &stamp)
{
    QString wrapperArchive;
    if (m_writeLegacy) {
        wrapperArchive = findWrapperArchive();
        if (wrapperArchive.isEmpty())
            VEK_LOG_WARNING(854, Category, "Legacy database wrapper is not found");
    }
    const Packages packages = m_pool->getDatabasePackagesByState(PackageState::Downloaded);
    for (const Package &package : packages) {
        if (stopRequested() || !exportDatabasePackage(package, exportFolder, stamp, wrapperArchive))
            return;
    }
}

bool UpdateExporter::exportDatabasePackage(
    const Package &package, const QDir &exportFolder, const QString &stamp, const QString &wrapperArchive)
{
    // Made here with an unsigned descriptor: only the pool's record tells, and such a package is not passed on.
    if (package.generated) {
        VEK_LOG_DEBUG(4763, Category, "Generated package is not exported", { "engine_id", package.engineId });
        return true;
    }
    const QDir databases = m_pool->databasePackagesDir();
    const QString folder = packageFolder(databases, package);
    if (folder.isEmpty())
        return true;
    const QString archiveName = QFileInfo(package.arcPath).fileName();
    const QString archiveTarget = exportFolder.filePath(archiveName);
    const QString reusable = exportedDescriptor(m_folder, archiveName);
    const QString descriptorName = reusable.isEmpty()
        ? QFileInfo(archiveName).completeBaseName() + QLatin1Char('-') + stamp + DescriptorSuffix
        : reusable;
    const QString descriptorTarget = exportFolder.filePath(descriptorName);
    const QString legacyFileName = legacyName(archiveName, stamp);
    const QString legacyTarget = QDir(exportFolder.filePath(LegacyFolder)).filePath(legacyFileName);
    const bool needLegacy = !wrapperArchive.isEmpty() && package.type == QLatin1String("av")
        && package.engineId.endsWith(QLatin1String("_windows")) && !legacyPackageExists(archiveName);
    VEK_LOG_DEBUG(810, Category, "Saving database package", { "engine_id", package.engineId },
        { "needToCreatePackage", boolText(m_saveUpdate) }, { "needToCreateLegacyPackage", boolText(needLegacy) });

    const QString descriptorSource = databases.absoluteFilePath(package.descPath);
    PackageDescriptor descriptor;
    try {
        descriptor = PackageDescriptor(descriptorSource, false);
        descriptor.parse();
    } catch (const Exception &e) {
        VEK_LOG_INFO(4742, Category,
            "Parsing metadescriptor unsuccessfully. Metadescriptor's download has not finished yet",
            { "message", e.message() });
        return false;
    }

    if (entriesMatching(m_folder, archiveName, QString()).isEmpty()) {
        if (!m_saveUpdate && !needLegacy)
            return true;
        const qint64 needed = descriptor.archiveSize() + QFileInfo(descriptorSource).size();
        if (!hasFreeSpace(needed, exportFolder.absolutePath())) {
            VEK_LOG_WARNING(949, Category, "Not enough storage to export packages");
            return false;
        }
        if (!acceptPackage(folder, PackageKind::Database))
            return true;
        m_pool->updateExportedDatabasePackages(package.engineId, PackageState::Exporting);

        const QString descriptorTemporary = descriptorName + TemporarySuffix;
        // Only a regular file is an earlier run's descriptor: a link or a FIFO under the name is none.
        const bool copyDescriptor = !isRegularFile(m_folder, descriptorName);
        QFile descriptorFile;
        if (copyDescriptor
            && !copyToNewFile(descriptorSource, m_folder, descriptorTemporary, descriptorFile).isEmpty()) {
            VEK_LOG_WARNING(812, Category, "Database package descriptor copy error", { "engine_id", package.engineId });
            m_folder.remove(descriptorTemporary);
            return true;
        }
        // Built under a temporary name: a reused descriptor must never stand beside half an archive.
        QFile archiveFile;
        if (!isRegularFile(m_folder, archiveName)) {
            const QString archiveTemporary = archiveName + TemporarySuffix;
            // Made new: whatever lies at the name, a link included, goes first and is never written through.
            m_folder.remove(archiveTemporary);
            m_folder.createFile(archiveTemporary, 0666, archiveFile);
            if (!createDatabaseArchive(QDir(folder), archiveFile, exportFolder.filePath(archiveTemporary))) {
                VEK_LOG_WARNING(
                    813, Category, "Database package archive copy error", { "engine_id", package.engineId });
                if (archiveFile.isOpen()) {
                    archiveFile.close();
                    m_folder.remove(archiveTemporary);
                }
                m_folder.remove(descriptorTemporary);
                return true;
            }
            if (!placeFile(m_folder, archiveTemporary, archiveName, package.engineId)) {
                m_folder.remove(descriptorTemporary);
                return true;
            }
        }
        if (copyDescriptor && !placeFile(m_folder, descriptorTemporary, descriptorName, package.engineId))
            return true;
        logExported(2190, 2193, "Unable to check database file hash", folder, descriptorTarget, descriptorFile,
            archiveTarget, archiveFile);
    }

    if (needLegacy && !isRegularFile(m_legacyFolder, legacyFileName)) {
        if (!exportLegacyPackage(
                package, archiveName, descriptorName, legacyTarget, wrapperArchive, descriptor.archiveSize()))
            return false;
    }
    return true;
}

bool UpdateExporter::exportLegacyPackage(const Package &package, const QString &archiveName,
    const QString &descriptorName, const QString &legacyTarget, const QString &wrapperArchive, qint64 archiveSize)
{
    const qint64 needed = archiveSize + QFileInfo(wrapperArchive).size();
    if (!hasFreeSpace(needed, QFileInfo(legacyTarget).absolutePath())) {
        VEK_LOG_WARNING(950, Category, "Not enough storage to export packages");
        return false;
    }
    const QString legacyTemporary = QFileInfo(legacyTarget).fileName() + TemporarySuffix;
    try {
        // Written in the subfolder held since the run began, through the copy's own descriptor: a link put in
        // the place of either meanwhile leads nowhere.
        QFile legacy;
        if (!copyToNewFile(wrapperArchive, m_legacyFolder, legacyTemporary, legacy).isEmpty()) {
            VEK_LOG_WARNING(843, Category, "Legacy database package copy error", { "engine_id", package.engineId });
            throw Exception(QStringLiteral("Failed to copy initial v3 package"));
        }
        // Whatever lies under these names now is read as it is, no link followed: anyone may have put it there.
        const QList<ArchiveFile> files { { m_folder.filePath(archiveName), &m_folder },
            { m_folder.filePath(descriptorName), &m_folder } };
        if (!writeArchive(files, legacy, m_legacyFolder.filePath(legacyTemporary), true)) {
            VEK_LOG_WARNING(844, Category, "Legacy database package creation error", { "engine_id", package.engineId });
            legacy.close();
            m_legacyFolder.remove(legacyTemporary);
            throw Exception(QStringLiteral("Failed to export v3 package"));
        }
        legacy.close();
        if (!placeFile(m_legacyFolder, legacyTemporary, QFileInfo(legacyTarget).fileName(), package.engineId))
            throw Exception(QStringLiteral("Failed to move v3 package into place"));
    } catch (const Exception &e) {
        VEK_LOG_WARNING(892, Category, "Legacy database package exporting error", { "engine_id", package.engineId },
            { "message", e.message() });
    }
    if (!m_saveUpdate) {
        m_folder.remove(archiveName);
        m_folder.remove(descriptorName);
    }
    return true;
}

bool UpdateExporter::createDatabaseArchive(const QDir &packageFolder, QFile &archive, const QString &archivePath)
{
    QList<ArchiveFile> files;
    try {
        PackageDescriptor descriptor(packageFolder.filePath(DescriptorFileName), false);
        descriptor.parse();
        for (const FileInfo &file : descriptor.files()) {
            if (stopRequested())
                break;
            files.append({ packageFolder.absoluteFilePath(fileEntryHash(file)), nullptr });
        }
    } catch (const Exception &e) {
        VEK_LOG_INFO(4743, Category,
            "Parsing metadescriptor unsuccessfully. Metadescriptor's download has not finished yet",
            { "message", e.message() });
        return false;
    }
    return writeArchive(files, archive, archivePath, false);
}

bool UpdateExporter::createArchive(const QStringList &files, const QString &archivePath)
{
    const QFileInfo target(archivePath);
    const FolderHandle folder(target.path(), Links::Follow);
    QFile archive;
    if (folder.isOpen())
        folder.createFile(target.fileName(), 0666, archive);
    QList<ArchiveFile> sources;
    for (const QString &path : files)
        sources.append({ path, nullptr });
    if (writeArchive(sources, archive, archivePath, false))
        return true;
    // Only what was made here goes.
    if (archive.isOpen()) {
        archive.close();
        folder.remove(target.fileName());
    }
    return false;
}

bool UpdateExporter::writeArchive(const QList<ArchiveFile> &files, QFile &archive, const QString &archivePath, bool add)
{
    VEK_LOG_DEBUG(815, Category, "Creating database archive", { "path", archivePath });
    QuaZip zip(&archive);
    // The file stays the caller's, to be hashed and moved into place.
    zip.setAutoClose(false);
    if (!archive.isOpen() || !zip.open(add ? QuaZip::mdAdd : QuaZip::mdCreate)) {
        VEK_LOG_WARNING(816, Category, "Error creating database package archive", { "path", archivePath });
        return false;
    }
    QByteArray buffer(int(CopyChunkBytes), Qt::Uninitialized);
    bool complete = true;
    for (const ArchiveFile &file : files) {
        const QString &path = file.path;
        if (stopRequested()) {
            VEK_LOG_DEBUG(872, Category, "Interruption requested, stopping");
            complete = false;
            break;
        }
        VEK_LOG_DEBUG(817, Category, "Adding file to archive", { "file", path }, { "path", archivePath });
        // Without waiting and only a regular file. The entry's bytes, time and permissions all come from the
        // file opened, never from a second look at the name.
        const QString name = QFileInfo(path).fileName();
        struct stat status;
        const int fd = file.folder ? file.folder->openFile(name, &status) : openRegularFile(path, &status, nullptr);
        QFile source;
        if (fd < 0 || !adoptDescriptor(fd, source, QIODevice::ReadOnly).isEmpty()) {
            VEK_LOG_DEBUG(818, Category, "Error opening file for compression", { "path", path });
            complete = false;
            break;
        }
        const qint64 size = status.st_size;
        QuaZipNewInfo info(name);
        info.dateTime
            = QDateTime::fromMSecsSinceEpoch(qint64(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000);
        info.setPermissions(permissionsOf(status.st_mode));
        QuaZipFile entry(&zip);
        if (!entry.open(QIODevice::WriteOnly, info, nullptr, 0, Z_DEFLATED, Z_DEFAULT_COMPRESSION, false, -MAX_WBITS, 8,
                Z_DEFAULT_STRATEGY)) {
            VEK_LOG_WARNING(819, Category, "Error writing archive", { "path", archivePath });
            complete = false;
            break;
        }
        qint64 copied = 0;
        while (!stopRequested()) {
            const qint64 read = source.read(buffer.data(), buffer.size());
            if (read <= 0)
                break;
            if (entry.write(buffer.constData(), read) != read) {
                VEK_LOG_WARNING(820, Category, "Error writing archive", { "path", archivePath });
                complete = false;
                break;
            }
            copied += read;
        }
        entry.close();
        // A short read leaves a truncated entry, which must not pass for the file.
        if (complete && copied < size)
            complete = false;
        if (!complete)
            break;
    }
    // A stop during the last file truncates it too; one during an earlier file ended at the check above.
    if (complete && stopRequested())
        complete = false;
    if (complete) {
        VEK_LOG_DEBUG(822, Category, "Archive generated", { "path", archivePath });
        zip.close();
        archive.flush();
        return true;
    }
    VEK_LOG_DEBUG(821, Category, "Archive generation incomplete due to error", { "path", archivePath });
    zip.close();
    return false;
}

} // namespace vek::update
