#pragma once

#include "common/base/basethread.h"
#include "common/base/clock.h"
#include "common/base/folderhandle.h"
#include "common/update/package.h"

#include <QDir>
#include <QList>
#include <QString>
#include <QStringList>

class QFile;

namespace vek::update {

class UpdatePool;

// One export run on a thread of its own: copies the pool's downloaded engine packages into the export
// folder, rebuilds the archives of its downloaded database packages there (and, when asked, legacy database
// packages in its "KovrantV3" subfolder), and keeps the folder clean: interrupted copies, archives without a
// descriptor, packages that no longer check out and packages past their age go. A descriptor reaches its
// final name only after its archive is complete, so a reader never sees half a package. Others may write the
// folder too: it is held open for the run, every file is written there through a descriptor of a file created
// new, and what lies there is read without following a link or waiting.
class UpdateExporter : public BaseThread
{
    Q_OBJECT

public:
    enum class PackageKind { Engine, Database };

    // The pool is not owned and outlives the run; the clock gives the run's stamp and the age check's now.
    UpdateExporter(const QString &exportPath, UpdatePool *pool, bool saveUpdate, bool saveLegacyUpdate,
        qint64 exportedPackageMaxAge, const Clock *clock = Clock::system());

    // The whole run; on the exporter's thread.
    virtual void exportPackages();

    // Rebuilds a database package's archive from the loose files its descriptor lists, through archive: a
    // file created new for it, open for reading and writing. archivePath names it in messages.
    bool createDatabaseArchive(const QDir &packageFolder, QFile &archive, const QString &archivePath);
    // Writes the files as entries into a new archive at archivePath, created where nothing lies yet. On
    // failure, a stop request during the copy included, the archive file is removed.
    bool createArchive(const QStringList &files, const QString &archivePath);
    // Whether a legacy package of that archive lies in the export folder's legacy subfolder.
    bool legacyPackageExists(const QString &archiveName) const;

    static constexpr qint64 CopyChunkBytes = 1024 * 1024;

protected:
    void execute() override;
    virtual void removeOldPackages();
    // True when bytes is strictly less than the free space of the volume of path.
    virtual bool hasFreeSpace(qint64 bytes, const QString &path);
    // The INFO record of an exported package with the SHA-256 of its two files, each read through the file
    // given when the run wrote it and holds it, else opened by its name in the export folder. Tests derive to
    // change what lies at the names once the files are placed, before the hashes are read.
    virtual void logExported(quint64 msgid, quint64 hashFailureMsgid, const char *hashFailureText,
        const QString &packageDir, const QString &descriptor, QFile &descriptorFile, const QString &archive,
        QFile &archiveFile);

private:
    // The check's verdict; Unreadable when it could not be run just now.
    enum class CheckResult { Valid, Invalid, Unreadable };
    // What lies at a name, a link not followed.
    enum class Entry { Absent, Directory, Other };
    // A file to pack: its path, and the folder it is opened in by its name when it lies in the export
    // folder, where no link is followed.
    struct ArchiveFile
    {
        QString path;
        const FolderHandle *folder;
    };

    bool stopRequested() const { return isInterruptionRequested(); }
    qint64 nowMs() const;
    // Opens the export folder and, when it is a folder of its own, its legacy subfolder; false when the
    // folders the run writes cannot be held.
    bool openFolders();
    void releaseFolders();
    void cleanExportFolder();
    void removeIfOld(const FolderHandle &folder, const QString &name);
    void removeExportedPackage(const FolderHandle &folder, const QString &name);
    void exportEnginePackages(const QDir &exportFolder, const QString &stamp);
    void exportDatabasePackages(const QDir &exportFolder, const QString &stamp);
    // Handles one database package; false ends the database export of this run.
    bool exportDatabasePackage(
        const Package &package, const QDir &exportFolder, const QString &stamp, const QString &wrapperArchive);
    // False when it could not be placed (logged), which also ends the database export.
    bool exportLegacyPackage(const Package &package, const QString &archiveName, const QString &descriptorName,
        const QString &legacyTarget, const QString &wrapperArchive, qint64 archiveSize);
    // Adds the files as entries to the zip written through archive, a file the run created and holds open
    // for reading and writing: a new zip, or with add one whose own entries stay first.
    bool writeArchive(const QList<ArchiveFile> &files, QFile &archive, const QString &archivePath, bool add);
    QString findWrapperArchive() const;
    Entry legacyFolderEntry() const;
    // The package's folder below root, or empty when its folder cell is not a folder of its own there
    // (logged): checking or removing such a "package" would reach beyond it.
    QString packageFolder(const QDir &root, const Package &package) const;
    CheckResult checkPackage(const QString &folder, PackageKind kind) const;
    // Acts on the verdict: removes an invalid package through the pool; true only for a valid one.
    bool acceptPackage(const QString &folder, PackageKind kind);
    void removeInvalidPackage(const QString &folder);
    // Moves a finished temporary of folder to its final name there; on failure logs a warning and removes
    // the temporary.
    bool placeFile(
        const FolderHandle &folder, const QString &temporary, const QString &target, const QString &engineId);
    QString exportedHash(QFile &file, const QString &path) const;

    const QString m_exportPath;
    UpdatePool *const m_pool;
    const bool m_saveUpdate;
    const bool m_saveLegacyUpdate;
    // Off for a run whose legacy folder is not a directory of its own.
    bool m_writeLegacy;
    const qint64 m_exportedPackageMaxAge;
    const Clock *const m_clock;
    // Held for a run, on the exporter's thread: a name on the way swapped for a link meanwhile leads nothing
    // astray.
    FolderHandle m_folder;
    // Not open when the legacy subfolder is missing or not a folder of its own.
    FolderHandle m_legacyFolder;
};

} // namespace vek::update
