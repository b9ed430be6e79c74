// The database half of the export run: archives rebuilt from the packages' loose files, and legacy
// packages made of the wrapper engine's archive with the exported archive and descriptor added.
#include "common/base/exception.h"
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
QString exportedDescriptor(const QDir &exportFolder, const QString &archiveName)
{
    const QString baseName = QFileInfo(archiveName).completeBaseName();
    const QRegularExpression stamped(
        QStringLiteral("\\A%1-[0-9]+%2\\z")
            .arg(QRegularExpression::escape(baseName), QRegularExpression::escape(DescriptorSuffix)));
    QString found;
    for (const QString &name : entriesMatching(exportFolder, baseName + QLatin1Char('-'), DescriptorSuffix)) {
        if (!stamped.match(name).hasMatch())
            continue;
        try {
            PackageDescriptor descriptor(exportFolder.filePath(name), false);
            descriptor.parse();
            if (descriptor.archiveName() == archiveName)
                found = name;
        } catch (const Exception &) {
            // Not this archive's: the clean-up judges it.
        }
    }
    return found;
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
    if (legacyFolderEntry() != Entry::Directory)
        return false;
    const QString core = archiveName.left(qMax<qsizetype>(archiveName.size() - 4, 0));
    const QDir legacy(m_exportPath + QDir::separator() + LegacyFolder);
    const QStringList names = legacy.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted);
    for (const QString &name : names) {
        if (name.contains(core))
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
    const QString reusable = exportedDescriptor(exportFolder, archiveName);
    const QString descriptorTarget = exportFolder.filePath(reusable.isEmpty()
            ? QFileInfo(archiveName).completeBaseName() + QLatin1Char('-') + stamp + DescriptorSuffix
            : reusable);
    const QString legacyTarget = QDir(exportFolder.filePath(LegacyFolder)).filePath(legacyName(archiveName, stamp));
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

    if (entriesMatching(exportFolder, archiveName, QString()).isEmpty()) {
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

        const QString descriptorTemporary = descriptorTarget + TemporarySuffix;
        const bool copyDescriptor = !QFileInfo::exists(descriptorTarget);
        if (copyDescriptor && !QFile::copy(descriptorSource, descriptorTemporary)) {
            VEK_LOG_WARNING(812, Category, "Database package descriptor copy error", { "engine_id", package.engineId });
            QFile::remove(descriptorTemporary);
            return true;
        }
        // Built under a temporary name: a reused descriptor must never stand beside half an archive.
        if (!QFileInfo::exists(archiveTarget)) {
            const QString archiveTemporary = archiveTarget + TemporarySuffix;
            if (!createDatabaseArchive(QDir(folder), archiveTemporary)) {
                VEK_LOG_WARNING(
                    813, Category, "Database package archive copy error", { "engine_id", package.engineId });
                QFile::remove(descriptorTemporary);
                return true;
            }
            if (!placeFile(archiveTemporary, archiveTarget, package.engineId)) {
                QFile::remove(descriptorTemporary);
                return true;
            }
        }
        if (copyDescriptor && !placeFile(descriptorTemporary, descriptorTarget, package.engineId))
            return true;
        logExported(2190, 2193, "Unable to check database file hash", folder, descriptorTarget, archiveTarget);
    }

    if (needLegacy && !QFileInfo::exists(legacyTarget)) {
        if (!exportLegacyPackage(
                package, archiveTarget, descriptorTarget, legacyTarget, wrapperArchive, descriptor.archiveSize()))
            return false;
    }
    return true;
}

bool UpdateExporter::exportLegacyPackage(const Package &package, const QString &archiveTarget,
    const QString &descriptorTarget, const QString &legacyTarget, const QString &wrapperArchive, qint64 archiveSize)
{
    const qint64 needed = archiveSize + QFileInfo(wrapperArchive).size();
    if (!hasFreeSpace(needed, QFileInfo(legacyTarget).absolutePath())) {
        VEK_LOG_WARNING(950, Category, "Not enough storage to export packages");
        return false;
    }
    const QString legacyTemporary = legacyTarget + TemporarySuffix;
    try {
        // Looked at again right before writing: it may have been replaced since the run began.
        if (legacyFolderEntry() != Entry::Directory)
            throw Exception(QStringLiteral("Legacy package folder is not a directory"));
        if (!QFile::copy(wrapperArchive, legacyTemporary)) {
            VEK_LOG_WARNING(843, Category, "Legacy database package copy error", { "engine_id", package.engineId });
            throw Exception(QStringLiteral("Failed to copy initial v3 package"));
        }
        if (!createArchive({ archiveTarget, descriptorTarget }, legacyTemporary)) {
            VEK_LOG_WARNING(844, Category, "Legacy database package creation error", { "engine_id", package.engineId });
            QFile::remove(legacyTemporary);
            throw Exception(QStringLiteral("Failed to export v3 package"));
        }
        if (!placeFile(legacyTemporary, legacyTarget, package.engineId))
            throw Exception(QStringLiteral("Failed to move v3 package into place"));
    } catch (const Exception &e) {
        VEK_LOG_WARNING(892, Category, "Legacy database package exporting error", { "engine_id", package.engineId },
            { "message", e.message() });
    }
    if (!m_saveUpdate) {
        QFile::remove(archiveTarget);
        QFile::remove(descriptorTarget);
    }
    return true;
}

bool UpdateExporter::createDatabaseArchive(const QDir &packageFolder, const QString &archivePath)
{
    QStringList files;
    try {
        PackageDescriptor descriptor(packageFolder.filePath(DescriptorFileName), false);
        descriptor.parse();
        for (const FileInfo &file : descriptor.files()) {
            if (stopRequested())
                break;
            files.append(packageFolder.absoluteFilePath(fileEntryHash(file)));
        }
    } catch (const Exception &e) {
        VEK_LOG_INFO(4743, Category,
            "Parsing metadescriptor unsuccessfully. Metadescriptor's download has not finished yet",
            { "message", e.message() });
        return false;
    }
    return createArchive(files, archivePath);
}

bool UpdateExporter::createArchive(const QStringList &files, const QString &archivePath)
{
    VEK_LOG_DEBUG(815, Category, "Creating database archive", { "path", archivePath });
    QuaZip zip(archivePath);
    if (!zip.open(QFileInfo::exists(archivePath) ? QuaZip::mdAdd : QuaZip::mdCreate)) {
        VEK_LOG_WARNING(816, Category, "Error creating database package archive", { "path", archivePath });
        return false;
    }
    QByteArray buffer(int(CopyChunkBytes), Qt::Uninitialized);
    bool complete = true;
    for (const QString &path : files) {
        if (stopRequested()) {
            VEK_LOG_DEBUG(872, Category, "Interruption requested, stopping");
            complete = false;
            break;
        }
        VEK_LOG_DEBUG(817, Category, "Adding file to archive", { "file", path }, { "path", archivePath });
        QFile source(path);
        if (!source.open(QIODevice::ReadOnly)) {
            VEK_LOG_DEBUG(818, Category, "Error opening file for compression", { "path", path });
            complete = false;
            break;
        }
        const qint64 size = source.size();
        QuaZipNewInfo info(QFileInfo(path).fileName(), path);
        info.setFilePermissions(path);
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
        return true;
    }
    VEK_LOG_DEBUG(821, Category, "Archive generation incomplete due to error", { "path", archivePath });
    zip.close();
    QFile::remove(archivePath);
    return false;
}

} // namespace vek::update
