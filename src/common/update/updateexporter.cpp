/*
 * Carries out one export run from the package pool into a folder that other programs may also
 * write to. exportPackages opens the folder, cleans it, drops packages past their age, copies what
 * the pool holds as downloaded and cleans again; that last pass also reports the exported packages
 * that validate back to the pool as Ready. Each engine package is checked, copied under temporary
 * names and renamed, archive first and descriptor last. The folder handles are shared by all these
 * steps and must be open before any of them touches the export folder. A stop request is polled
 * between packages and files.
 */
#include "common/update/updateexporter.h"

#include "common/base/commonfunctions.h"
#include "common/base/copyfile.h"
#include "common/base/exception.h"
#include "common/base/httpdownloader.h"
#include "common/base/regularfile.h"
#include "common/log/log.h"
#include "common/update/exportfolder.h"
#include "common/update/packagedescriptor.h"
#include "common/update/packagevalidator.h"
#include "common/update/updatepackage.h"
#include "common/update/updatepool.h"

#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSet>

#include <cerrno>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vek::update {

using namespace exportfolder;

// Returns an empty string on success, else the error text. On success target stays open, so the
// caller can later read back the very file it wrote, even after a rename. When createFile fails
// nothing is removed, since whatever holds that name was not made by this call.
QString exportfolder::copyToNewFile(
    const QString &source, const FolderHandle &folder, const QString &name, QFile &target)
{
    struct stat status;
    QString error;
    const int in = openRegularFile(source, &status, &error);
    if (in < 0)
        return error;
    error = folder.createFile(name, S_IRUSR | S_IWUSR, target);
    // The copy is readable by its owner alone until it is complete, then takes the source's
    // permission bits: the mask turns a mode of 0100644 into 0644 and drops set-user-ID,
    // set-group-ID and sticky bits.
    if (error.isEmpty() && (!copyBytes(in, target.handle()) || ::fchmod(target.handle(), status.st_mode & 0777) != 0)) {
        // Read before close and remove, which may overwrite errno.
        error = qt_error_string(errno);
        target.close();
        folder.remove(name);
    }
    ::close(in);
    return error;
}

UpdateExporter::UpdateExporter(const QString &exportPath, UpdatePool *pool, bool saveUpdate, bool saveLegacyUpdate,
    qint64 exportedPackageMaxAge, const Clock *clock)
    : m_exportPath(exportPath)
    , m_pool(pool)
    , m_saveUpdate(saveUpdate)
    , m_saveLegacyUpdate(saveLegacyUpdate)
    , m_writeLegacy(saveLegacyUpdate)
    , m_exportedPackageMaxAge(exportedPackageMaxAge)
    , m_clock(clock)
{
}

void UpdateExporter::execute()
{
    exportPackages();
}

qint64 UpdateExporter::nowMs() const
{
    return m_clock->now().toMSecsSinceEpoch();
}

void UpdateExporter::exportPackages()
{
    if (stopRequested() || m_exportPath.isEmpty())
        return;
    VEK_LOG_INFO(801, Category, "Saving packages to external folder", { "path", m_exportPath },
        { "saveUpdate", boolText(m_saveUpdate) }, { "saveLegacyUpdate", boolText(m_saveLegacyUpdate) });
    // One stamp, in milliseconds since the epoch, serves the whole run. It becomes part of the
    // exported names, and removeIfOld later reads a package's age from it.
    const QString stamp = QString::number(nowMs());
    const QDir exportFolder(m_exportPath);
    if (legacyFolderEntry() == Entry::Other) {
        VEK_LOG_WARNING(4787, Category, "Legacy package folder is not a directory, left alone in this run",
            { "path", exportFolder.absoluteFilePath(LegacyFolder) });
        m_writeLegacy = false;
    }
    // The deepest folder the run needs: mkpath on the legacy subfolder creates the export folder
    // above it as well.
    const QDir required(m_writeLegacy ? exportFolder.filePath(LegacyFolder) : m_exportPath);
    // Held for the run only: between runs the folder may be replaced, and a shared one is not kept busy.
    const auto release = qScopeGuard([this] { releaseFolders(); });
    if ((!required.exists() && !QDir().mkpath(required.absolutePath())) || !openFolders()) {
        VEK_LOG_WARNING(802, Category, "Could not create path to save updates", { "path", required.absolutePath() });
        return;
    }
    // Both steps come before the copying because names matter to it: a leftover temporary would
    // occupy the name a new copy needs, and an archive still present makes exportEnginePackages
    // skip its package, so an aged one has to go first to be exported afresh.
    cleanExportFolder();
    removeOldPackages();
    if (m_saveUpdate)
        exportEnginePackages(exportFolder, stamp);
    if (m_saveUpdate || m_writeLegacy)
        exportDatabasePackages(exportFolder, stamp);
    // The second pass validates what was just written: a good package moves from Exporting to
    // Ready in the pool, a bad one is removed again.
    cleanExportFolder();
    VEK_LOG_DEBUG(805, Category, "Done saving packages", { "path", m_exportPath });
}

bool UpdateExporter::openFolders()
{
    // The export folder's own path is the administrator's setting, a link on it included; the legacy
    // subfolder is the exporter's, and only a folder of its own is one.
    m_folder = FolderHandle(QDir(m_exportPath).path(), Links::Follow);
    m_legacyFolder = m_folder.isOpen() ? m_folder.folder(LegacyFolder) : FolderHandle();
    // A legacy folder that could not be opened fails the run only when the run is to write there.
    return m_folder.isOpen() && (!m_writeLegacy || m_legacyFolder.isOpen());
}

void UpdateExporter::releaseFolders()
{
    m_folder = FolderHandle();
    m_legacyFolder = FolderHandle();
}

// Works in three passes: leftover temporaries, then archives without a descriptor, then a full
// check of each package that has one. It must not run while a copy is under way, because the first
// pass would delete that copy's temporary.
void UpdateExporter::cleanExportFolder()
{
    const QDir folder(m_exportPath);
    // Files, and links, which are removed as links and never looked through.
    const auto files = [this] {
        QStringList names;
        for (const FolderHandle::Entry &entry : m_folder.entries()) {
            if (entry.type == DT_REG || entry.type == DT_LNK)
                names.append(entry.name);
        }
        return names;
    };

    for (const QString &name : files()) {
        if (name.endsWith(TemporarySuffix)) {
            VEK_LOG_DEBUG(893, Category, "Remove leftover exported package file", { "removeableFile", name });
            m_folder.remove(name);
        }
    }

    Packages known;
    m_pool->knownPackages(&known);
    // The ids the pool knows decide which lone archives count as exported packages; a ZIP file
    // whose name starts with some other id is left where it is.
    QSet<QString> engineIds;
    for (const Package &package : qAsConst(known))
        engineIds.insert(package.engineId);

    // Listed anew, so that the temporaries just removed are not in it; both passes below work on
    // this one list.
    const QStringList entries = files();
    for (const QString &name : entries) {
        if (!name.endsWith(ArchiveSuffix))
            continue;
        if (stopRequested())
            return;
        // A descriptor is named after its archive, with a dash and the run's stamp in place of the
        // archive suffix. For an archive stem "7-a" the search is thus for names that begin with
        // "7-a-", and the id looked up in the pool is "7", the text before the first dash.
        const QString descriptorStem = QString(name).replace(ArchiveSuffix, QStringLiteral("-"));
        if (entriesMatching(m_folder, descriptorStem, DescriptorSuffix).isEmpty()
            && engineIds.contains(name.section(QLatin1Char('-'), 0, 0)))
            removeExportedPackage(m_folder, name);
    }

    for (const QString &name : entries) {
        if (!name.endsWith(DescriptorSuffix))
            continue;
        if (stopRequested())
            return;
        // A link is no exported package, whatever it leads to.
        if (!isRegularFile(m_folder, name))
            continue;
        const UpdatePackage exported(folder, name, false, Links::Refuse);
        PackageState state = PackageState::DownloadFailed;
        try {
            state = exported.validateArchive(UpdatePackage::Uploaded, QString(), Links::Refuse);
        } catch (const Exception &e) {
            // No verdict on the package: a later run checks it again.
            VEK_LOG_WARNING(4788, Category, "Exported package could not be checked, skipped in this run",
                { "packageDescriptor", name }, { "message", e.message() });
            continue;
        }
        // Only this verdict keeps the package. The pool tracks engine and database exports
        // separately, so the content type in the descriptor picks the call.
        if (state == PackageState::Downloaded) {
            const PackageDescriptor &descriptor = *exported.descriptor();
            if (descriptor.contentType() == ContentType::Database)
                m_pool->updateExportedDatabasePackages(descriptor.engineId(), PackageState::Ready);
            else
                m_pool->updateExportedEnginePackages(descriptor.engineId(), PackageState::Ready);
        } else {
            VEK_LOG_INFO(894, Category, "Remove corrupt exported package", { "packageDescriptor", name });
            removeExportedPackage(m_folder, name);
        }
    }
}

void UpdateExporter::removeOldPackages()
{
    // Called on its own too, outside a run: then the folders are held for this walk only.
    const bool ownWalk = !m_folder.isOpen();
    // The result is not needed: the loop below passes over a folder that is not open.
    if (ownWalk)
        openFolders();
    const auto release = qScopeGuard([this, ownWalk] {
        if (ownWalk)
            releaseFolders();
    });
    // Only where this exporter writes: other subfolders hold files that are not its own. Links are skipped.
    for (const FolderHandle *folder : { &m_folder, &m_legacyFolder }) {
        if (!folder->isOpen())
            continue;
        for (const FolderHandle::Entry &entry : folder->entries()) {
            if (entry.type != DT_REG)
                continue;
            if (stopRequested())
                return;
            removeIfOld(*folder, entry.name);
        }
    }
}

void UpdateExporter::removeIfOld(const FolderHandle &folder, const QString &name)
{
    const QString path = folder.filePath(name);
    VEK_LOG_DEBUG(895, Category, "Checking package if old", { "path", path }, { "fileName", name });
    // Names considered are descriptors, which stand for their archive too, and files that begin
    // with the legacy folder's name. A modern archive is not aged by itself but goes with its
    // descriptor.
    if (!name.endsWith(DescriptorSuffix) && !name.startsWith(LegacyFolder))
        return;
    // The stamp is what follows the last dash, less a four-character suffix: "KovrantV3-5000.zip"
    // gives "5000.zip" and then "5000". Without a dash lastIndexOf returns -1 and the whole name
    // is taken. If nothing is left after the cut, the file stays.
    QString stampText = name.mid(name.lastIndexOf(QLatin1Char('-')) + 1);
    stampText.chop(4);
    if (stampText.isEmpty())
        return;
    bool isNumber = false;
    qint64 stamp = stampText.toLongLong(&isNumber);
    // Text that is no number counts as stamp 0, the oldest possible, so such a file goes as soon
    // as the age limit is no greater than the current time in milliseconds.
    if (!isNumber)
        stamp = 0;
    // The limit itself is already too old: with a limit of 1000 and a current time of 6000, stamp
    // 5000 is removed and 5001 stays. The largest qint64 as limit removes nothing, since no stamp
    // read here is negative.
    if (nowMs() - stamp >= m_exportedPackageMaxAge)
        removeExportedPackage(folder, name);
}

void UpdateExporter::removeExportedPackage(const FolderHandle &folder, const QString &name)
{
    VEK_LOG_DEBUG(896, Category, "Removing package", { "path", folder.filePath(name) });
    // Cutting at the last dash drops the stamp and leads back to the archive: stem "7-a-5000"
    // belongs to archive stem "7-a". The archive goes first, so if the removal stops halfway, the
    // descriptor that remains lets a later cleaning find the package incomplete. For any other
    // name just that file is removed.
    if (name.endsWith(DescriptorSuffix)) {
        const qsizetype dash = name.lastIndexOf(QLatin1Char('-'));
        if (dash >= 0)
            folder.remove(name.left(dash) + ArchiveSuffix);
    }
    folder.remove(name);
}

// The tests that need no reading of the package come first and the full check last, right before
// the copying. A problem with one package skips that package; lack of space or a stop request ends
// the engine export, while exportPackages goes on to its next step.
void UpdateExporter::exportEnginePackages(const QDir &exportFolder, const QString &stamp)
{
    const Packages packages = m_pool->getEnginePackagesByState(PackageState::Downloaded);
    const QDir engines = m_pool->enginePackagesDir();
    for (const Package &package : packages) {
        if (stopRequested())
            return;
        VEK_LOG_DEBUG(806, Category, "Copying engine package", { "engine_id", package.engineId });
        const QString folder = packageFolder(engines, package);
        if (folder.isEmpty())
            continue;
        const QString archiveSource = engines.absoluteFilePath(package.arcPath);
        const QString archiveName = QFileInfo(archiveSource).fileName();
        if (!entriesMatching(m_folder, archiveName, QString()).isEmpty()) {
            VEK_LOG_DEBUG(807, Category, "Engine package already present, skipping", { "engine_id", package.engineId });
            continue;
        }
        // Its descriptor would be named like the archive and be overwritten by it.
        if (!archiveName.contains(ArchiveSuffix)) {
            VEK_LOG_WARNING(4764, Category, "Engine package archive is not a ZIP file name, skipping",
                { "engine_id", package.engineId }, { "archive", archiveName });
            continue;
        }
        const QString descriptorName = engineDescriptorName(archiveName, stamp);
        const QString descriptorTemporary = descriptorName + TemporarySuffix;
        const QString descriptorSource = engines.absoluteFilePath(package.descPath);
        // Both files must fit with room to spare: for 700 and 300 bytes the volume needs more than
        // 1000 bytes free. A missing file counts as 0 here and shows up in the check or the copy
        // instead.
        const qint64 needed = QFileInfo(archiveSource).size() + QFileInfo(descriptorSource).size();
        if (!hasFreeSpace(needed, exportFolder.absolutePath())) {
            VEK_LOG_WARNING(948, Category, "Not enough storage to export packages");
            return;
        }
        if (!acceptPackage(folder, PackageKind::Engine))
            continue;
        // Set only for a package that passed its check and is about to be copied;
        // cleanExportFolder changes it to Ready once the exported copy validates.
        m_pool->updateExportedEnginePackages(package.engineId, PackageState::Exporting);
        QFile descriptorFile;
        // On failure there is nothing to tidy up here, because copyToNewFile removes the
        // incomplete file it created.
        if (!copyToNewFile(descriptorSource, m_folder, descriptorTemporary, descriptorFile).isEmpty()) {
            VEK_LOG_WARNING(808, Category, "Engine package descriptor copy error", { "engine_id", package.engineId });
            continue;
        }
        // Under a temporary name as well: the archive shows under its own name only when complete.
        const QString archiveTemporary = archiveName + TemporarySuffix;
        // Declared outside the copy call so that the file stays open past the rename: logExported
        // then hashes what this run wrote, not whatever lies at the name by then.
        QFile archiveFile;
        const bool copied = copyToNewFile(archiveSource, m_folder, archiveTemporary, archiveFile).isEmpty();
        if (!copied || !m_folder.rename(archiveTemporary, archiveName)) {
            VEK_LOG_WARNING(809, Category, "Engine package archive copy error", { "engine_id", package.engineId });
            // A failed copy has already removed its own temporary; only a failed rename leaves one
            // behind.
            if (copied)
                m_folder.remove(archiveTemporary);
            m_folder.remove(descriptorTemporary);
            continue;
        }
        // The descriptor's rename is the last step and makes the package visible as complete. If
        // it fails, the archive is left without a descriptor, which is the case the second pass of
        // cleanExportFolder looks for.
        if (placeFile(m_folder, descriptorTemporary, descriptorName, package.engineId))
            logExported(2189, 2192, "Unable to check engine file hash", folder, exportFolder.filePath(descriptorName),
                descriptorFile, exportFolder.filePath(archiveName), archiveFile);
    }
}

// The verdict has consequences: acceptPackage deletes an Invalid package from the pool but keeps
// an Unreadable one. A folder whose descriptor cannot be had counts as Invalid.
UpdateExporter::CheckResult UpdateExporter::checkPackage(const QString &folder, PackageKind kind) const
{
    const UpdatePackage package(QDir(folder), DescriptorFileName, false);
    if (!package.descriptor())
        return CheckResult::Invalid;
    PackageState state = PackageState::DownloadFailed;
    try {
        // An engine package is judged by its archive, a database package by the hashes of its
        // loose files, from which its archive is rebuilt for the export.
        state = kind == PackageKind::Engine ? package.validateArchive(UpdatePackage::Downloaded, QString())
                                            : package.validateFiles(fileEntryHash, true, true, true);
    } catch (const Exception &e) {
        // Not the package's fault as far as is known: a later run checks it again.
        VEK_LOG_WARNING(4762, Category, "Package could not be checked, skipped in this export",
            { "packageDir", folder }, { "message", e.message() });
        return CheckResult::Unreadable;
    }
    return state == PackageState::Downloaded ? CheckResult::Valid : CheckResult::Invalid;
}

// Callers must skip the package on an empty result: the path is later handed to
// removeInvalidPackage, so a wrong one could delete something else. A link is refused even
// directly below root, because it may lead out of it.
QString UpdateExporter::packageFolder(const QDir &root, const Package &package) const
{
    const QString path = root.absoluteFilePath(package.folder);
    if (isPathComponent(package.folder) && !QFileInfo(path).isSymLink())
        return path;
    VEK_LOG_WARNING(4786, Category, "Package folder is not a folder of its own below the package root, skipped",
        { "engine_id", package.engineId }, { "folder", package.folder }, { "root", root.absolutePath() });
    return QString();
}

UpdateExporter::Entry UpdateExporter::legacyFolderEntry() const
{
    struct stat info;
    // lstat looks at the link itself, so a link to a directory comes out as Other and not as
    // Directory. Any failure reads as Absent, which leaves it to mkpath and openFolders to find
    // out whether the folder can be used.
    if (::lstat(QFile::encodeName(QDir(m_exportPath).filePath(LegacyFolder)).constData(), &info) != 0)
        return Entry::Absent;
    return S_ISDIR(info.st_mode) ? Entry::Directory : Entry::Other;
}

bool UpdateExporter::acceptPackage(const QString &folder, PackageKind kind)
{
    switch (checkPackage(folder, kind)) {
    case CheckResult::Valid:
        return true;
    case CheckResult::Invalid:
        removeInvalidPackage(folder);
        return false;
    // The package stays in the pool, so that a passing read error costs no more than its place in
    // this run.
    case CheckResult::Unreadable:
        return false;
    }
    return false;
}

void UpdateExporter::removeInvalidPackage(const QString &folder)
{
    VEK_LOG_ERROR(2194, Category, "Removing invalid update package", { "packageDir", folder });
    m_pool->removePackage(QDir(folder));
}

bool UpdateExporter::placeFile(
    const FolderHandle &folder, const QString &temporary, const QString &target, const QString &engineId)
{
    if (folder.rename(temporary, target))
        return true;
    VEK_LOG_WARNING(4761, Category, "Exported package file could not be moved into place", { "engine_id", engineId },
        { "path", folder.filePath(temporary) }, { "target", folder.filePath(target) });
    folder.remove(temporary);
    return false;
}

QString UpdateExporter::exportedHash(QFile &file, const QString &path) const
{
    // What the name holds now may be anyone's: no link is followed and no open waits.
    if (!file.isOpen() && !m_folder.openFile(QFileInfo(path).fileName(), file).isEmpty())
        throw Exception(QStringLiteral("File could not be open: ") + path);
    // Writing the copy left the position at the end of the file; without the rewind the hash would
    // not cover the content.
    if (!file.seek(0))
        throw Exception(QStringLiteral("Hash could not be calculated for file: ") + path);
    return hashOpenDevice(&file, path, QCryptographicHash::Sha256);
}

// Runs after the files are in place, so a hash that cannot be calculated costs only the INFO
// record and undoes nothing. That record needs both hashes; if either throws, the DEBUG message is
// written instead.
void UpdateExporter::logExported(quint64 msgid, quint64 hashFailureMsgid, const char *hashFailureText,
    const QString &packageDir, const QString &descriptor, QFile &descriptorFile, const QString &archive,
    QFile &archiveFile)
{
    try {
        const QString descriptorHash = exportedHash(descriptorFile, descriptor);
        const QString packageHash = exportedHash(archiveFile, archive);
        VEK_LOG_INFO(msgid, Category, "Package successfully exported, digital signature and checksums are ok",
            { "packageDir", packageDir }, { "descriptor", descriptor }, { "descriptorHash", descriptorHash },
            { "packageName", archive }, { "packageHash", packageHash });
    } catch (const Exception &e) {
        VEK_LOG_DEBUG(hashFailureMsgid, Category, hashFailureText, { "reason", e.message() });
    }
}

bool UpdateExporter::hasFreeSpace(qint64 bytes, const QString &path)
{
    // Negative sizes are raised to 0 first, since the cast would turn -1 into 18446744073709551615
    // and no volume would have room.
    return vek::hasFreeSpace(quint64(qMax<qint64>(bytes, 0)), path);
}

} // namespace vek::update
