#pragma once

#include "common/base/eventloopthread.h"
#include "common/update/enginepackagelist.h"
#include "common/update/metadescriptor.h"
#include "common/update/package.h"
#include "common/update/packagetypes.h"
#include "common/update/remotefile.h"

#include <QDir>
#include <QList>
#include <QMap>
#include <QPair>
#include <QQueue>
#include <QReadWriteLock>
#include <QSet>
#include <QString>

#include <atomic>

class QFile;

namespace vek::Extension {
class ExtensionManager;
}

namespace vek::audit {
class AuditLog;
}

namespace vek::update {

class PackageDb;
class PackageDescriptor;
class PackageExtracter;
class PackageValidator;

// The one owner of every package row and package folder: all reads and changes run on this thread. Other
// threads call the public methods, which hop onto it and wait; on the thread itself, and before it runs,
// they call the slot directly.
class UpdatePool : public EventLoopThread, public EnginePackageList
{
    Q_OBJECT

public:
    // The package databases and the audit log outlive the pool.
    UpdatePool(const QDir &enginePackagesDir, const QDir &databasePackagesDir, const RemoteFile &metadescriptorFile,
        PackageDb *enginePackages, PackageDb *databasePackages, audit::AuditLog *auditLog,
        const QSet<QString> &engineIdFilter = { QStringLiteral("*") }, int pickupPollMs = 50,
        int pickupLimitMs = 300000);
    ~UpdatePool() override;

    const QDir &enginePackagesDir() const { return m_enginePackagesDir; }
    const QDir &databasePackagesDir() const { return m_databasePackagesDir; }
    const RemoteFile &metadescriptorFile() const { return m_metadescriptorFile; }
    // Whether an entry's database package is fetched even when the entry names no engine package version.
    void setDatabaseWithoutEngine(bool value) { m_databaseWithoutEngine = value; }
    // Engine first, then database.
    void initDatabases(Extension::ExtensionManager *manager);
    // Any thread.
    bool isEngineIdAllowed(const QString &engineId) const;

    Packages getEnginePackagesByState(PackageState state);
    Packages getDatabasePackagesByState(PackageState state);
    Packages getGlobalAVNames();
    QString getDbPackagesFolderById(const QString &id);
    // Prepares a folder and a row for every package to fetch; one descriptor download per package.
    RemoteFileList getPackageDownloadList(const MetaDescriptor &metaDescriptor);
    bool isBrandNewDbPackage(const QString &engineId);
    void updateExportedEnginePackages(const QString &packageId, PackageState state);
    void updateExportedDatabasePackages(const QString &packageId, PackageState state);

    void copyFiles(const QDir &sourceDir, const QDir &targetDir, const QStringList &files);
    void errorPackage(const QDir &packageDir);
    void removePackage(const QDir &packageDir);
    // Not pinned and updatable.
    bool isPackageApplicable(const PackageDescriptor &descriptor);
    // Takes the archive.
    void extractNewPackage(QFile *zipFile, PackageState *state);
    void updatePackageInfo(const QDir &packageDir, const PackageDescriptor &package);
    void packageGenerated(const QDir &packageDir);
    // Takes over the package whose descriptor file lies beside its archive and waits until it settled: true
    // once it is downloaded, staging, production or disabled. On a time-out filesHandled is emptied, so that
    // the caller keeps the files.
    bool applyUploadedPackage(const QString &filePath, QStringList &filesHandled);

    // Every engine and every database package record, engines first. Any thread.
    void knownPackages(Packages *out) override;

    // Copies of the exported states, for those who read them.
    QMap<QString, PackageState> exportedEnginePackages() const;
    QMap<QString, PackageState> exportedDatabasePackages() const;

signals:
    void getEnginePackages_signal(vek::update::Packages *packages);
    void getGlobalAVNames_signal(vek::update::Packages *packages);
    void getEnginePackagesByState_signal(vek::update::PackageState state, vek::update::Packages *packages);
    void getDatabasePackages_signal(vek::update::Packages *packages);
    void getDatabasePackagesByState_signal(vek::update::PackageState state, vek::update::Packages *packages);
    void getPackageDownloadList_signal(
        const vek::update::MetaDescriptor &metaDescriptor, vek::update::RemoteFileList *list);
    void packageDownloaded_signal(const QDir &packageDir, vek::update::PackageState *state, bool isStateOwned);
    void packageDownloaded_signal(const QDir &packageDir, vek::update::PackageState *state);
    void packageGenerated_signal(const QDir &packageDir);
    void updatePackageInfo_signal(const QDir &packageDir, const vek::update::PackageDescriptor &package);
    void isBrandNewDbPackage_signal(const QString &engineId, bool *ok);
    void getDbPackagesFolderById_signal(const QString &id, QString *retval);
    void getEnginePackagesFolderById_signal(const QString &id, QString *retval);
    void getPackageState_signal(
        vek::update::ContentType type, const QString &packageDir, vek::update::PackageState *state);
    void uploadPackage_signal(const QString &filePath, bool &state, QString &engineDir, QList<QString> &filesHandled);
    void extractNewPackage_signal(QFile *zipFile, vek::update::PackageState *state);
    // Outgoing: a validation ended with this state.
    void packageValidated_signal(vek::update::PackageState state);
    // Outgoing: a package was recorded.
    void packageReady_signal(const QString &engineId, vek::update::ContentType content);
    void updateExportedEnginePackages_signal(const QString &packageId, vek::update::PackageState state);
    void updateExportedDatabasePackages_signal(const QString &packageId, vek::update::PackageState state);
    void errorPackage_signal(const QDir &packageDir);
    void removePackage_signal(const QDir &packageDir);
    void disableEngine_signal(const QString &engineId, bool *ok);
    void enableEngine_signal(const QString &engineId, bool *ok);
    void copyFiles_signal(const QDir &sourceDir, const QDir &targetDir, const QStringList &files);
    void setPackagePinned_signal(const QString &engineId, vek::update::ContentType type, bool state, bool *ok);
    void isPackagePinned_signal(const QString &engineId, vek::update::ContentType type, bool *pinned);
    void isPackageUpdatable_signal(
        const QString &engineId, const QString &packageVersion, vek::update::ContentType type, bool *updatable);
    void getEnginePackagesStatus_signal(vek::update::Packages *packages);
    void getDatabasePackagesStatus_signal(vek::update::Packages *packages);
    void updateEngineDependencyInfo_signal(
        const QString &engineId, const QString &packageVersion, const QString &engineDependencyInfo);

public slots:
    void getEnginePackages_slot(vek::update::Packages *packages);
    void getGlobalAVNames_slot(vek::update::Packages *packages);
    void getEnginePackagesByState_slot(vek::update::PackageState state, vek::update::Packages *packages);
    void getDatabasePackages_slot(vek::update::Packages *packages);
    void getDatabasePackagesByState_slot(vek::update::PackageState state, vek::update::Packages *packages);
    // Prepares a folder and a row for every package to fetch and appends its descriptor's download.
    void getPackageDownloadList_slot(
        const vek::update::MetaDescriptor &metaDescriptor, vek::update::RemoteFileList *list);
    // Validates the folder now, or after the validations before it; an owned state is freed afterwards.
    void packageDownloaded_slot(const QDir &packageDir, vek::update::PackageState *state, bool isStateOwned);
    void packageDownloaded_slot(const QDir &packageDir, vek::update::PackageState *state);
    // Records a package built here (unsigned descriptor) under the database-package root.
    void packageGenerated_slot(const QDir &packageDir);
    void updatePackageInfo_slot(const QDir &packageDir, const vek::update::PackageDescriptor &package);
    void isBrandNewDbPackage_slot(const QString &engineId, bool *isNew);
    void getDbPackagesFolderById_slot(const QString &id, QString *retval);
    void getEnginePackagesFolderById_slot(const QString &id, QString *retval);
    void getPackageState_slot(
        vek::update::ContentType type, const QString &packageDir, vek::update::PackageState *state);
    // filePath names a descriptor file lying beside its archive; state is true when the intake started.
    void uploadPackage_slot(const QString &filePath, bool &state, QString &engineDir, QList<QString> &filesHandled);
    // Takes the archive; extracts it now, or after the extractions before it.
    void extractNewPackage_slot(QFile *zipFile, vek::update::PackageState *state);
    void extractFinished_slot();
    void validateFinished_slot();
    void updateExportedEnginePackages_slot(const QString &packageId, vek::update::PackageState state);
    void updateExportedDatabasePackages_slot(const QString &packageId, vek::update::PackageState state);
    void errorPackage_slot(const QDir &packageDir);
    void removePackage_slot(const QDir &packageDir);
    void disableEngine_slot(const QString &engineId, bool *ok);
    void enableEngine_slot(const QString &engineId, bool *ok);
    void copyFiles_slot(const QDir &sourceDir, const QDir &targetDir, const QStringList &files);
    // A content type of -1 addresses both package databases, engine first.
    void setPackagePinned_slot(const QString &engineId, vek::update::ContentType type, bool state, bool *ok);
    void isPackagePinned_slot(const QString &engineId, vek::update::ContentType type, bool *pinned);
    void isPackageUpdatable_slot(
        const QString &engineId, const QString &packageVersion, vek::update::ContentType type, bool *updatable);
    void threadFinished_slot();
    void getEnginePackagesStatus_slot(vek::update::Packages *packages);
    void getDatabasePackagesStatus_slot(vek::update::Packages *packages);
    void updateEngineDependencyInfo_slot(
        const QString &engineId, const QString &packageVersion, const QString &engineDependencyInfo);

public:
    // A downloaded package folder is complete: it is validated and recorded, and packageValidated_signal
    // ends the downloader's wait. Any thread.
    virtual void archiveDownloaded(const QDir &packageDir);

protected:
    // Called after an engine was disabled; deriving pools act on it.
    virtual void engineDisabled(const QString &engineId);
    // Decides the flag of a database descriptor put on a download list.
    virtual bool databaseDownloadHook(const MetaDescriptor::Entry &entry, RemoteFile *file);
    // Copies one file of an uploaded package into its new folder.
    virtual bool copyPackageFile(const QString &source, const QString &target);

    bool event(QEvent *event) override;
    PackageDb *enginePackages() const { return m_enginePackages; }
    PackageDb *databasePackages() const { return m_databasePackages; }
    audit::AuditLog *auditLog() const { return m_auditLog; }
    // The package database whose root holds the folder; the database one for any other folder.
    PackageDb *packageDbForDir(const QDir &dir) const;
    // The root of that package database's folders.
    const QDir &packageRootForDir(const QDir &dir) const;
    // Removes the folder of that name below root, never root itself nor anything outside it: anything but one
    // folder name is refused with a WARNING.
    static bool removeFolderSafely(const QDir &root, const QString &folder);
    // The caller is the pool thread, or the pool thread does not run: slots are called directly.
    bool callDirectly() const;
    // Also after the thread ended: QThread forgets the interruption request once it finishes.
    bool stopRequested() const { return isInterruptionRequested() || m_ended.load(); }
    void prepare() override;

private:
    // Engine, database, or both (-1: true only when both are, the database asked only then); any other
    // type leaves the result unwritten.
    template <class Ask> void askByType(ContentType type, Ask ask, bool *result);
    // True when the new id's API version is larger than the current one's.
    static bool compareEngineIds(const QString &current, const QString &newId, bool *matched, bool *equal);
    void addRemoteFile(const MetaDescriptor::Entry &entry, ContentType type, RemoteFileList *list);
    RemoteFile generateRemoteFile(const MetaDescriptor::Entry &entry, ContentType type);
    template <class Slot, class Signal, class... Args> void callOnPool(Slot slot, Signal signal, Args &&...args);
    // The content type the descriptor file names (its signature checked), or -1.
    static qint32 descriptorContentType(const QString &filePath);
    // One "update" audit record for the package; "unknown" without a descriptor.
    void auditPackage(const PackageDescriptor *descriptor, int code, const QString &text);
    PackageDb *packageDbFor(ContentType type) const;
    bool uploadPackage(const QString &filePath, QString &engineDir, QList<QString> &filesHandled);

    struct Validation
    {
        QDir packageDir;
        PackageState *state;
        bool stateOwned;
    };

    const QDir m_enginePackagesDir;
    const QDir m_databasePackagesDir;
    const RemoteFile m_metadescriptorFile;
    PackageDb *const m_enginePackages;
    PackageDb *const m_databasePackages;
    bool m_databaseWithoutEngine = false;
    audit::AuditLog *const m_auditLog;
    mutable QReadWriteLock m_filterLock;
    QSet<QString> m_engineIdFilter;
    mutable QReadWriteLock m_exportedLock;
    QMap<QString, PackageState> m_exportedEnginePackages;
    QMap<QString, PackageState> m_exportedDatabasePackages;
    QQueue<QPair<QFile *, PackageState *>> m_extractionQueue;
    PackageExtracter *m_extracter = nullptr;
    QQueue<Validation> m_validationQueue;
    PackageValidator *m_validator = nullptr;
    const int m_pickupPollMs;
    const int m_pickupLimitMs;
    std::atomic<bool> m_ended { false };
};

} // namespace vek::update

Q_DECLARE_METATYPE(vek::update::Packages *)
Q_DECLARE_METATYPE(vek::update::PackageState *)
Q_DECLARE_METATYPE(vek::update::ContentType)
