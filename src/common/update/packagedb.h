#pragma once

#include "common/base/clock.h"
#include "common/base/dbprivate.h"
#include "common/log/loginfo.h"
#include "common/update/package.h"
#include "common/update/packagetypes.h"

#include <QDir>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <atomic>

namespace vek::update {

class PackageDescriptor;

// The package rows, engine configurations, preference schemas and scan-result templates of one content
// type, reached through the named commands of the "engine" schema; also creates and removes the package
// folders below the packages directory. Used on the thread of the package pool that owns it. No operation
// throws: a failed command is logged once and read as the operation's failure value.
class PackageDb : public sql::DbPrivate
{
public:
    // A new folder under a random name, removed again unless autoRemove is cleared. A folder that it did
    // not create (the name was taken) is never removed.
    class TempDir
    {
    public:
        // Every "_XXXXXX" of the pattern becomes "_" and six random letters or digits.
        explicit TempDir(const QString &pattern);
        virtual ~TempDir();

        QDir dir;
        bool autoRemove = true;
        bool valid = false;

    private:
        Q_DISABLE_COPY(TempDir)
    };

    PackageDb(const QString &packagesDir, ContentType contentType, const Clock *clock = Clock::system());

    const QString &packagesDir() const { return m_packagesDir; }
    ContentType contentType() const { return m_contentType; }
    // 1 once a command changed package rows; never cleared here.
    int modified() const { return m_modified.load(); }

    bool addBlankConfiguration(const QString &engineId);
    // The absolute path of the new package folder, or an empty text.
    QString insertPackage(const QDir &baseDir, const QString &engineId, const QString &packageVersion, bool generated);
    void setErrorPackage(const QString &folder);
    QString getConfiguration(const QString &engineId);
    QStringList getEngineIdsByState(PackageState state);
    // "invalid" when there is no schema.
    QString getSchema(const QString &engineId);
    Packages fetchGlobalAVNames();
    QString selectLatestFolderById(const QString &id, bool exactId);
    QStringList getOldFolderFromDownloadTime(const QString &engineId, quint64 downloadTime);
    Package fetchPackageOfEngine(const QString &engineId, PackageState state, const QString &packageVersion);
    // (state, folder) per row.
    QList<QPair<qint32, QString>> fetchManualUpdatable(const QString &engineId);
    Packages fetchPackages();
    Packages fetchPackagesByState(PackageState state);
    Packages fetchPackagesStatus();
    QString getResultTemplate(const QString &hash);
    // -1 when the folder has no row.
    qint32 fetchPackageStateByFolder(const QString &folder);
    bool isPinned(const QString &engineId);
    // Removes the version's rows of invalid content and their folders first.
    bool fetchUpdatable(const QString &engineId, const QString &packageVersion);
    // Removes the row and the folder the module names; the answer must be one folder name below packagesDir.
    void removePackage(const QString &folder);
    bool saveResultTemplate(const QString &hash, const QString &templ);
    bool updateConfiguration(const QString &engineId, const QString &configuration);
    bool pinEngine(const QString &engineId, bool pinned);
    bool updateEngineSchema(const QString &engineId, const QString &schema);
    qint32 toggleEngineOff(const QString &engineId, PackageState targetState);
    qint32 toggleEngineOn(const QString &engineId, PackageState targetState);
    void updateEngineDependencyInfoById(
        const QString &engineId, const QString &packageVersion, const QString &engineDependencyInfo);
    void updateArchive(const QString &folder, const PackageDescriptor &descriptor);
    bool updateState(const QString &folder, PackageState state);
    bool fetchDownloaded(const QString &engineId, const QString &packageVersion);

    bool isBrandNewPackage(const QString &id);
    bool isPackageDisabled(const QString &engineId);
    bool setStateByEngineId(const QString &engineId, PackageState state, bool exactId);
    // As removePackage's folder: one folder name below packagesDir, refused otherwise.
    void removeDownloadFolder(const QString &folder);

    // Cell 0 of every row that has cells, in row order.
    static QStringList firstColumn(const QVariant &rows);

private:
    // Runs the command; on failure logs `message` with the error first, then the further fields.
    bool run(const QString &command, const QVariantList &arguments, QVariantList *rows, qint32 level, quint64 msgid,
        const char *message, Log::LogParams fields = {}, const char *category = nullptr);
    QVariant instance() const;
    QVariant type() const;
    QVariantList packageRows(const QString &command, const QVariantList &arguments, quint64 msgid, const char *message);
    void setModified() { m_modified.exchange(1); }
    void removeContentInvalid(const QString &engineId, const QString &packageVersion);
    // Removes the folder of that name below packagesDir; false when the name is not one folder name or the
    // removal failed, true also when there was nothing to remove.
    bool removeFolder(const QString &folder) const;

    const QString m_packagesDir;
    const ContentType m_contentType;
    const Clock *const m_clock;
    std::atomic<int> m_modified { 0 };
};

} // namespace vek::update
