/*
 * Keeps the folders of engine and database packages on disk in step with the rows of two package
 * databases, working from the event loop of one thread. A public method hands its arguments to a
 * matching slot, by direct call or through a blocking signal, so that callers on other threads get
 * a finished answer. Archives pass through extraction and then validation, one worker thread at a
 * time for each stage with later requests queued. The end of a validation records the package's
 * state and tells listeners through signals. Download lists are built from a metadescriptor, which
 * also clears out older packages and reserves rows for the new ones.
 */
#include "common/update/updatepool.h"

#include "common/audit/auditlog.h"
#include "common/base/commonfunctions.h"
#include "common/base/copyfile.h"
#include "common/base/exception.h"
#include "common/base/ownercall.h"
#include "common/log/log.h"
#include "common/update/descriptorcache.h"
#include "common/update/engineid.h"
#include "common/update/metadescriptor.h"
#include "common/update/packagedb.h"
#include "common/update/packagedescriptor.h"
#include "common/update/packageextracter.h"
#include "common/update/packagefolder.h"
#include "common/update/packagevalidator.h"
#include "common/update/updatepackage.h"

#include <QAbstractEventDispatcher>
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QReadLocker>
#include <QRegularExpression>
#include <QWriteLocker>

#include <memory>
#include <optional>
#include <utility>

namespace vek::update {

namespace {

const char *const Category = "common.update";
// The name under which a package folder holds its descriptor. An uploaded descriptor may be named
// otherwise and gets this name when copied; generateRemoteFile aims downloads at the same name, so
// the two must change together.
const QString DescriptorFileName = QStringLiteral("packagedescriptor.yml");

// Makes the types known to Qt's meta-type system for queued signal arguments. Pointer types are
// listed because results travel back through out arguments. Registering the same name again is
// harmless, so each pool constructed may run this.
void registerTypes()
{
    qRegisterMetaType<Packages *>("vek::update::Packages *");
    qRegisterMetaType<PackageState *>("vek::update::PackageState *");
    qRegisterMetaType<MetaDescriptor>("vek::update::MetaDescriptor");
    qRegisterMetaType<ContentType>("vek::update::ContentType");
    qRegisterMetaType<QFile *>();
}

// Whether the path lies below root: a bare text prefix would let "engines2/x" pass for "engines".
bool isBelow(const QString &path, const QDir &root)
{
    QString base = QDir::cleanPath(root.absolutePath());
    // cleanPath drops a trailing slash except for the file system root. Without this test "/"
    // would grow to "//", and no cleaned path would match it.
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    // Cleaning comes before the comparison so that ".." counts: with root "/p/engines", the path
    // "/p/engines/../x" becomes "/p/x" and fails. The root itself fails too, since it lacks the
    // closing slash. The test works on text alone and does not resolve symbolic links.
    return QDir::cleanPath(path).startsWith(base, Qt::CaseSensitive);
}

// Where the pickup wait stops: any other state may still change.
bool isSettled(PackageState state)
{
    // The switch runs on the number because -1, held as PackageState(-1), stands for "no state
    // known". It has to end the wait as well, or a query that can't be answered would be repeated
    // up to the time limit.
    switch (qint32(state)) {
    case -1:
    case qint32(PackageState::Downloaded):
    case qint32(PackageState::Staging):
    case qint32(PackageState::Production):
    case qint32(PackageState::TemporarilyFailed):
    case qint32(PackageState::PermanentlyFailed):
    case qint32(PackageState::Disabled):
        return true;
    default:
        return false;
    }
}

// Narrower than isSettled: -1 and the two failed states end the wait but are no success. Disabled
// counts as usable, since the package itself was taken in and merely belongs to an engine that is
// switched off.
bool isUsable(PackageState state)
{
    return state == PackageState::Downloaded || state == PackageState::Staging || state == PackageState::Production
        || state == PackageState::Disabled;
}

QString contentWord(ContentType type)
{
    // Every value but Engine is worded as a database, so a caller must know the type is one of the
    // two before it relies on the word.
    return type == ContentType::Engine ? QStringLiteral("engine") : QStringLiteral("database");
}

// Only a folder right below root goes: the slots are handed paths built from the module's rows, which must
// not reach the root or beyond. A refusal is a warning, a failed removal is not.
void removePackageFolder(const QDir &root, const QDir &packageDir, quint64 removedMsgid, quint64 failedMsgid)
{
    const QString path = packageDir.absolutePath();
    // The path is made relative to root first, so "/p/engines/a1" is passed as "a1", while a
    // folder outside shows up with a leading ".." and can be refused.
    const FolderRemoval removal = removeFolderBelow(root, root.relativeFilePath(path));
    // A folder that was already gone counts as removed, because the wanted end state holds. This
    // lets a package be removed whose folder was not created yet.
    if (removal == FolderRemoval::Removed || removal == FolderRemoval::Absent)
        VEK_LOG_INFO(removedMsgid, Category, "Package folder was removed", { "directory", path });
    else
        VEK_LOG(removal == FolderRemoval::Refused ? Log::Warning : Log::Info, failedMsgid, Category,
            "Package folder could not be removed", { "directory", path });
}

} // namespace

// The databases and the audit log are kept as plain pointers and the destructor doesn't delete
// them, so they have to outlive the pool. The two poll values are milliseconds and steer the wait
// in applyUploadedPackage.
UpdatePool::UpdatePool(const QDir &enginePackagesDir, const QDir &databasePackagesDir,
    const RemoteFile &metadescriptorFile, PackageDb *enginePackages, PackageDb *databasePackages,
    audit::AuditLog *auditLog, const QSet<QString> &engineIdFilter, int pickupPollMs, int pickupLimitMs)
    : m_enginePackagesDir(enginePackagesDir)
    , m_databasePackagesDir(databasePackagesDir)
    , m_metadescriptorFile(metadescriptorFile)
    , m_enginePackages(enginePackages)
    , m_databasePackages(databasePackages)
    , m_auditLog(auditLog)
    , m_engineIdFilter(engineIdFilter)
    , m_pickupPollMs(pickupPollMs)
    , m_pickupLimitMs(pickupLimitMs)
{
    registerTypes();
    // The public methods hop through these: without them a call from another thread would be lost.
    const auto blocking = Qt::BlockingQueuedConnection;
    // A blocking emit returns after the slot has run, which is what allows pointers and references
    // to the caller's locals as arguments. Emitted on the thread that has to serve it, it would
    // wait for itself; callOnPool therefore calls the slot directly there.
    connect(this, &UpdatePool::getEnginePackages_signal, this, &UpdatePool::getEnginePackages_slot, blocking);
    connect(this, &UpdatePool::getGlobalAVNames_signal, this, &UpdatePool::getGlobalAVNames_slot, blocking);
    connect(
        this, &UpdatePool::getEnginePackagesByState_signal, this, &UpdatePool::getEnginePackagesByState_slot, blocking);
    connect(this, &UpdatePool::getDatabasePackages_signal, this, &UpdatePool::getDatabasePackages_slot, blocking);
    connect(this, &UpdatePool::getDatabasePackagesByState_signal, this, &UpdatePool::getDatabasePackagesByState_slot,
        blocking);
    connect(this, &UpdatePool::getPackageDownloadList_signal, this, &UpdatePool::getPackageDownloadList_slot, blocking);
    // The signal and the slot both have two overloads, so each must be picked by its argument
    // list. The one with the extra bool says whether the pool has to free the state.
    connect(this, qOverload<const QDir &, PackageState *, bool>(&UpdatePool::packageDownloaded_signal), this,
        qOverload<const QDir &, PackageState *, bool>(&UpdatePool::packageDownloaded_slot), blocking);
    connect(this, qOverload<const QDir &, PackageState *>(&UpdatePool::packageDownloaded_signal), this,
        qOverload<const QDir &, PackageState *>(&UpdatePool::packageDownloaded_slot), blocking);
    connect(this, &UpdatePool::packageGenerated_signal, this, &UpdatePool::packageGenerated_slot, blocking);
    connect(this, &UpdatePool::updatePackageInfo_signal, this, &UpdatePool::updatePackageInfo_slot, blocking);
    connect(this, &UpdatePool::uploadPackage_signal, this, &UpdatePool::uploadPackage_slot, blocking);
    connect(this, &UpdatePool::extractNewPackage_signal, this, &UpdatePool::extractNewPackage_slot, blocking);
    connect(this, &UpdatePool::isBrandNewDbPackage_signal, this, &UpdatePool::isBrandNewDbPackage_slot, blocking);
    connect(
        this, &UpdatePool::getDbPackagesFolderById_signal, this, &UpdatePool::getDbPackagesFolderById_slot, blocking);
    connect(this, &UpdatePool::getEnginePackagesFolderById_signal, this, &UpdatePool::getEnginePackagesFolderById_slot,
        blocking);
    connect(this, &UpdatePool::getPackageState_signal, this, &UpdatePool::getPackageState_slot, blocking);
    connect(this, &UpdatePool::updateExportedEnginePackages_signal, this,
        &UpdatePool::updateExportedEnginePackages_slot, blocking);
    connect(this, &UpdatePool::updateExportedDatabasePackages_signal, this,
        &UpdatePool::updateExportedDatabasePackages_slot, blocking);
    connect(
        this, &UpdatePool::getEnginePackagesStatus_signal, this, &UpdatePool::getEnginePackagesStatus_slot, blocking);
    connect(this, &UpdatePool::getDatabasePackagesStatus_signal, this, &UpdatePool::getDatabasePackagesStatus_slot,
        blocking);
    connect(this, &UpdatePool::updateEngineDependencyInfo_signal, this, &UpdatePool::updateEngineDependencyInfo_slot,
        blocking);
    connect(this, &UpdatePool::errorPackage_signal, this, &UpdatePool::errorPackage_slot, blocking);
    connect(this, &UpdatePool::removePackage_signal, this, &UpdatePool::removePackage_slot, blocking);
    connect(this, &UpdatePool::disableEngine_signal, this, &UpdatePool::disableEngine_slot, blocking);
    connect(this, &UpdatePool::enableEngine_signal, this, &UpdatePool::enableEngine_slot, blocking);
    connect(this, &UpdatePool::copyFiles_signal, this, &UpdatePool::copyFiles_slot, blocking);
    connect(this, &UpdatePool::setPackagePinned_signal, this, &UpdatePool::setPackagePinned_slot, blocking);
    connect(this, &UpdatePool::isPackagePinned_signal, this, &UpdatePool::isPackagePinned_slot, blocking);
    connect(this, &UpdatePool::isPackageUpdatable_signal, this, &UpdatePool::isPackageUpdatable_slot, blocking);
    // Emitted on the ending thread itself: the calls still queued are served (and return at once) before
    // their callers would wait for ever.
    connect(this, &QThread::finished, this, &UpdatePool::threadFinished_slot, Qt::DirectConnection);
}

// Must not run while the pool thread is still working, since the queues and workers are read here
// without a lock. Worker objects may still be present, because their finished handlers need the
// pool's event loop to run.
UpdatePool::~UpdatePool()
{
    // The thread has ended: what it left running or queued is ended and freed here.
    if (m_extracter) {
        // The worker may still be writing to its state, and destroying a running QThread is fatal,
        // so the wait has to come before both deletes.
        m_extracter->wait();
        if (m_extracter->stateOwned())
            delete m_extracter->state();
        delete m_extracter;
    }
    // Only the file is freed for a queued extraction. Its state is either null or belongs to the
    // caller of extractNewPackage, so deleting it here would free someone else's object.
    for (const auto &request : qAsConst(m_extractionQueue))
        delete request.first;
    if (m_validator) {
        m_validator->wait();
        // The package is handed over by the validator and not freed with it; validateFinished_slot
        // takes it over in the same way. Each of the two places must free it exactly once.
        delete m_validator->package();
        if (m_validator->stateOwned())
            delete m_validator->state();
        delete m_validator;
    }
    // Validations that never started still hold the states given to the pool, such as those from
    // archiveDownloaded. A state without the flag is left to its caller.
    for (const Validation &request : qAsConst(m_validationQueue)) {
        if (request.stateOwned)
            delete request.state;
    }
}

void UpdatePool::initDatabases(Extension::ExtensionManager *manager)
{
    m_enginePackages->init(manager);
    m_databasePackages->init(manager);
}

// An entry allows an id either as a plain prefix or as a regular expression for the whole id. The
// entry "abc_1" lets "abc_12_x" pass by prefix, while "abc_.*_x" needs the pattern. An empty
// filter allows nothing.
bool UpdatePool::isEngineIdAllowed(const QString &engineId) const
{
    // The filter is read under a lock because this method may run on a thread other than the one
    // that replaces the set.
    const QReadLocker locker(&m_filterLock);
    // The wildcard counts when it is the sole entry. Next to other entries it goes through the
    // same tests as they do.
    if (m_engineIdFilter == QSet<QString> { QStringLiteral("*") })
        return true;
    for (const QString &entry : m_engineIdFilter) {
        if (engineId.startsWith(entry, Qt::CaseSensitive))
            return true;
        // The anchors make the pattern cover the id to its end. An entry that is no valid
        // expression is passed over here but has already had its chance as a prefix.
        const QRegularExpression whole(QLatin1Char('^') + entry + QLatin1Char('$'));
        if (whole.isValid() && whole.match(engineId).hasMatch())
            return true;
    }
    return false;
}

// Decides between a direct call and a blocking signal. On the pool's own thread a blocking signal
// would deadlock, and with the thread not running no event loop would answer it; in that second
// case the slot runs on the caller's thread.
bool UpdatePool::callDirectly() const
{
    return QThread::currentThread() == this || !isRunning();
}

// Slot and signal must take the same arguments, as either may be used. Both ways end after the
// slot has run, so the public methods may pass addresses of local variables and read them right
// after this call.
template <class Slot, class Signal, class... Args> void UpdatePool::callOnPool(Slot slot, Signal signal, Args &&...args)
{
    callOnOwner(this, callDirectly(), slot, signal, std::forward<Args>(args)...);
}

bool UpdatePool::event(QEvent *event)
{
    return ownerEvent(this, event, [this](QEvent *e) { return EventLoopThread::event(e); });
}

// The slot leaves the list untouched when the pool is stopping, so an empty result means either
// that nothing matched or that the pool has ended. The other getters built on local defaults
// behave alike.
Packages UpdatePool::getEnginePackagesByState(PackageState state)
{
    Packages packages;
    callOnPool(
        &UpdatePool::getEnginePackagesByState_slot, &UpdatePool::getEnginePackagesByState_signal, state, &packages);
    return packages;
}

Packages UpdatePool::getDatabasePackagesByState(PackageState state)
{
    Packages packages;
    callOnPool(
        &UpdatePool::getDatabasePackagesByState_slot, &UpdatePool::getDatabasePackagesByState_signal, state, &packages);
    return packages;
}

Packages UpdatePool::getGlobalAVNames()
{
    Packages packages;
    callOnPool(&UpdatePool::getGlobalAVNames_slot, &UpdatePool::getGlobalAVNames_signal, &packages);
    return packages;
}

QString UpdatePool::getDbPackagesFolderById(const QString &id)
{
    QString folder;
    callOnPool(&UpdatePool::getDbPackagesFolderById_slot, &UpdatePool::getDbPackagesFolderById_signal, id, &folder);
    return folder;
}

// More than a query: for each package it decides to fetch, it adds a database row and may remove
// older packages of that engine. Calling it twice is therefore not the same as calling it once.
RemoteFileList UpdatePool::getPackageDownloadList(const MetaDescriptor &metaDescriptor)
{
    RemoteFileList list;
    callOnPool(&UpdatePool::getPackageDownloadList_slot, &UpdatePool::getPackageDownloadList_signal, metaDescriptor,
        &list);
    return list;
}

bool UpdatePool::isBrandNewDbPackage(const QString &engineId)
{
    bool isNew = false;
    callOnPool(&UpdatePool::isBrandNewDbPackage_slot, &UpdatePool::isBrandNewDbPackage_signal, engineId, &isNew);
    return isNew;
}

void UpdatePool::updateExportedEnginePackages(const QString &packageId, PackageState state)
{
    callOnPool(&UpdatePool::updateExportedEnginePackages_slot, &UpdatePool::updateExportedEnginePackages_signal,
        packageId, state);
}

void UpdatePool::updateExportedDatabasePackages(const QString &packageId, PackageState state)
{
    callOnPool(&UpdatePool::updateExportedDatabasePackages_slot, &UpdatePool::updateExportedDatabasePackages_signal,
        packageId, state);
}

void UpdatePool::copyFiles(const QDir &sourceDir, const QDir &targetDir, const QStringList &files)
{
    callOnPool(&UpdatePool::copyFiles_slot, &UpdatePool::copyFiles_signal, sourceDir, targetDir, files);
}

void UpdatePool::errorPackage(const QDir &packageDir)
{
    callOnPool(&UpdatePool::errorPackage_slot, &UpdatePool::errorPackage_signal, packageDir);
}

void UpdatePool::removePackage(const QDir &packageDir)
{
    callOnPool(&UpdatePool::removePackage_slot, &UpdatePool::removePackage_signal, packageDir);
}

// Both flags start as false and stay so when the pool is stopping. The result is then false,
// because updatable is required, and no package is taken for applicable during shutdown.
bool UpdatePool::isPackageApplicable(const PackageDescriptor &descriptor)
{
    bool pinned = false;
    bool updatable = false;
    callOnPool(&UpdatePool::isPackagePinned_slot, &UpdatePool::isPackagePinned_signal, descriptor.engineId(),
        descriptor.contentType(), &pinned);
    callOnPool(&UpdatePool::isPackageUpdatable_slot, &UpdatePool::isPackageUpdatable_signal, descriptor.engineId(),
        descriptor.packageVersion(), descriptor.contentType(), &updatable);
    return !pinned && updatable;
}

// The pool takes over zipFile, which must come from new, and deletes it even when it is stopping.
// A state passed in stays with the caller and must live until extraction and the validation after
// it have ended; the return merely means that the job was started or queued.
void UpdatePool::extractNewPackage(QFile *zipFile, PackageState *state)
{
    callOnPool(&UpdatePool::extractNewPackage_slot, &UpdatePool::extractNewPackage_signal, zipFile, state);
}

void UpdatePool::updatePackageInfo(const QDir &packageDir, const PackageDescriptor &package)
{
    callOnPool(&UpdatePool::updatePackageInfo_slot, &UpdatePool::updatePackageInfo_signal, packageDir, package);
}

void UpdatePool::packageGenerated(const QDir &packageDir)
{
    callOnPool(&UpdatePool::packageGenerated_slot, &UpdatePool::packageGenerated_signal, packageDir);
}

void UpdatePool::archiveDownloaded(const QDir &packageDir)
{
    // Owned by the pool, so that the validation always runs and always ends with packageValidated_signal.
    callOnPool(qOverload<const QDir &, PackageState *, bool>(&UpdatePool::packageDownloaded_slot),
        qOverload<const QDir &, PackageState *, bool>(&UpdatePool::packageDownloaded_signal), packageDir,
        new PackageState(PackageState::Downloading), true);
}

// Returns a number instead of a ContentType so that -1 can report a descriptor that fails to
// parse. applyUploadedPackage then asks neither database for a state.
qint32 UpdatePool::descriptorContentType(const QString &filePath)
{
    try {
        PackageDescriptor descriptor(filePath, false);
        descriptor.parse();
        return qint32(descriptor.contentType());
    } catch (const Exception &) {
        return -1;
    }
}

// Starts the intake on the pool, then waits on the calling thread until the new package reaches a
// settled state or the limit passes. It must not be called on the pool's own thread: the sleeps
// would hold up the event loop that handles the end of extraction and validation.
bool UpdatePool::applyUploadedPackage(const QString &filePath, QStringList &filesHandled)
{
    // Read here as well as in the slot, because the slot doesn't hand back the content type and
    // the wait needs it to pick the database.
    const qint32 type = descriptorContentType(filePath);
    bool started = false;
    QString engineDir;
    callOnPool(
        &UpdatePool::uploadPackage_slot, &UpdatePool::uploadPackage_signal, filePath, started, engineDir, filesHandled);
    if (!started)
        return false;

    // The slot returns while extraction and validation are still to come, so the outcome is found
    // by polling the row's state. Starting from Downloading makes sure that at least one query is
    // made.
    QElapsedTimer timer;
    timer.start();
    PackageState last = PackageState::Downloading;
    do {
        if (isSettled(last))
            break;
        // Looks at the calling thread and not at the pool, so a caller asked to stop leaves after
        // at most about one poll interval instead of sitting out the limit.
        if (QThread::currentThread()->isInterruptionRequested())
            return false;
        // Stays -1 when the type is unknown or the pool is stopping. That value is settled, which
        // ends the wait on the next pass, and isUsable then turns it into false.
        PackageState state = PackageState(-1);
        if (type == qint32(ContentType::Engine) || type == qint32(ContentType::Database)) {
            callOnPool(&UpdatePool::getPackageState_slot, &UpdatePool::getPackageState_signal, ContentType(type),
                engineDir, &state);
        }
        last = state;
        // The state just read is tested after this sleep, at the top of the loop or, if the limit
        // has passed meanwhile, by the check behind it. A package that settles in the last
        // interval is thus not reported as timed out.
        QThread::msleep(m_pickupPollMs);
    } while (timer.elapsed() <= m_pickupLimitMs);

    if (!isSettled(last)) {
        VEK_LOG_INFO(
            1228, Category, "Applying update timed out, don't remove temporary update files", { "fileName", filePath });
        // The intake may still need the files, so the list is emptied to leave the caller with
        // nothing to clean up.
        filesHandled.clear();
        return false;
    }
    if (qint32(last) != -1)
        VEK_LOG_DEBUG(644, Category, "Update applied successfully", { "fileName", filePath });
    return isUsable(last);
}

void UpdatePool::knownPackages(Packages *out)
{
    Packages engines;
    callOnPool(&UpdatePool::getEnginePackages_slot, &UpdatePool::getEnginePackages_signal, &engines);
    Packages databases;
    callOnPool(&UpdatePool::getDatabasePackages_slot, &UpdatePool::getDatabasePackages_signal, &databases);
    *out = engines + databases;
}

// May be called from any thread without a hop to the pool; the lock keeps it apart from the
// inserts in the two update slots. The returned map is a copy, so later inserts don't show in it.
QMap<QString, PackageState> UpdatePool::exportedEnginePackages() const
{
    const QReadLocker locker(&m_exportedLock);
    return m_exportedEnginePackages;
}

QMap<QString, PackageState> UpdatePool::exportedDatabasePackages() const
{
    const QReadLocker locker(&m_exportedLock);
    return m_exportedDatabasePackages;
}

void UpdatePool::getEnginePackages_slot(Packages *packages)
{
    if (!stopRequested())
        *packages = m_enginePackages->fetchPackages();
}

void UpdatePool::getGlobalAVNames_slot(Packages *packages)
{
    if (!stopRequested())
        *packages = m_enginePackages->fetchGlobalAVNames();
}

void UpdatePool::getEnginePackagesByState_slot(PackageState state, Packages *packages)
{
    if (!stopRequested())
        *packages = m_enginePackages->fetchPackagesByState(state);
}

void UpdatePool::getDatabasePackages_slot(Packages *packages)
{
    if (!stopRequested())
        *packages = m_databasePackages->fetchPackages();
}

void UpdatePool::getDatabasePackagesByState_slot(PackageState state, Packages *packages)
{
    if (!stopRequested())
        *packages = m_databasePackages->fetchPackagesByState(state);
}

void UpdatePool::isBrandNewDbPackage_slot(const QString &engineId, bool *isNew)
{
    *isNew = !stopRequested() && m_databasePackages->isBrandNewPackage(engineId);
}

void UpdatePool::getDbPackagesFolderById_slot(const QString &id, QString *retval)
{
    if (!stopRequested())
        *retval = m_databasePackages->selectLatestFolderById(id, false);
}

void UpdatePool::getEnginePackagesFolderById_slot(const QString &id, QString *retval)
{
    if (!stopRequested())
        *retval = m_enginePackages->selectLatestFolderById(id, false);
}

// On stop the caller's value stays as it was, which is why applyUploadedPackage sets it to -1
// first. The databases are asked by bare folder name, not by full path.
void UpdatePool::getPackageState_slot(ContentType type, const QString &packageDir, PackageState *state)
{
    if (stopRequested())
        return;
    if (type == ContentType::Engine)
        *state = PackageState(m_enginePackages->fetchPackageStateByFolder(packageDir));
    else if (type == ContentType::Database)
        *state = PackageState(m_databasePackages->fetchPackageStateByFolder(packageDir));
    else
        *state = PackageState(-1);
}

void UpdatePool::updateExportedEnginePackages_slot(const QString &packageId, PackageState state)
{
    if (stopRequested())
        return;
    // The getters read this map from other threads without going through the pool, so running on
    // one thread is not enough and the write lock is needed. Inserting an id again replaces its
    // earlier state.
    const QWriteLocker locker(&m_exportedLock);
    m_exportedEnginePackages.insert(packageId, state);
}

void UpdatePool::updateExportedDatabasePackages_slot(const QString &packageId, PackageState state)
{
    if (stopRequested())
        return;
    const QWriteLocker locker(&m_exportedLock);
    m_exportedDatabasePackages.insert(packageId, state);
}

// Gives null for a value that is neither engine nor database, such as the -1 used elsewhere for
// both or unknown. uploadPackage_slot's intake and packageGenerated_slot stop on null before they
// change anything.
PackageDb *UpdatePool::packageDbFor(ContentType type) const
{
    if (type == ContentType::Engine)
        return m_enginePackages;
    if (type == ContentType::Database)
        return m_databasePackages;
    return nullptr;
}

// A null descriptor is allowed, for packages whose descriptor could not be read; label and type
// then say "unknown". The callers pass code 0 for success and 1 for failure.
void UpdatePool::auditPackage(const PackageDescriptor *descriptor, int code, const QString &text)
{
    QString label = QStringLiteral("unknown");
    QString type = QStringLiteral("unknown");
    if (descriptor) {
        // The last part of the id tells apart engines of the same name: "abc_3_linux" gives "Name
        // (linux)". An id without an underscore appears whole.
        label = QStringLiteral("%1 (%2)").arg(descriptor->engineName(), descriptor->engineId().split('_').last());
        type = contentWord(descriptor->contentType());
    }
    m_auditLog->insertLog(QStringLiteral("update"), label, type, code, text, QStringLiteral("localhost"));
}

bool UpdatePool::copyPackageFile(const QString &source, const QString &target)
{
    return copyFile(source, target);
}

// Starts an extraction or queues it behind the running one. The file belongs to the pool from here
// on, whichever way the call goes.
void UpdatePool::extractNewPackage_slot(QFile *zipFile, PackageState *state)
{
    if (stopRequested()) {
        delete zipFile;
        return;
    }
    if (m_extracter) {
        // m_extracter serves as the busy mark. extractFinished_slot clears it and takes the next
        // entry, so requests are served in the order they came.
        m_extractionQueue.enqueue({ zipFile, state });
        return;
    }
    m_extracter = new PackageExtracter(zipFile, state);
    // The signal is raised on the worker's thread. Queued delivery passes the handling to the
    // pool's event loop, so that m_extracter and the queue aren't changed from the worker.
    connect(m_extracter, &QThread::finished, this, &UpdatePool::extractFinished_slot, Qt::QueuedConnection);
    m_extracter->start(QThread::InheritPriority);
}

void UpdatePool::extractFinished_slot()
{
    // The member is cleared before anything else, since the code below may start the next
    // extraction and would otherwise queue it behind a worker that has already ended. A null
    // pointer means there is nothing left to handle.
    const std::unique_ptr<PackageExtracter> extracter(std::exchange(m_extracter, nullptr));
    if (!extracter)
        return;
    // QThread emits finished shortly before the thread has really ended. Without the wait, the
    // unique_ptr could destroy a thread that still runs.
    extracter->wait();
    const QDir folder(extracter->targetFolder());
    if (extracter->succeeded()) {
        // Responsibility for the state moves on to the validation together with its flag, so it
        // must not be freed in this branch.
        packageDownloaded_slot(folder, extracter->state(), extracter->stateOwned());
    } else {
        // A failed extraction leaves neither row nor folder behind. No validation follows, so
        // packageValidated_signal is not sent for it.
        removePackage_slot(folder);
        if (extracter->stateOwned())
            delete extracter->state();
    }
    // One entry per finished worker is enough, because the next one ends up here again. While the
    // pool is stopping the call deletes the entry's file, and the destructor frees the rest.
    if (!m_extractionQueue.isEmpty()) {
        const auto next = m_extractionQueue.dequeue();
        extractNewPackage_slot(next.first, next.second);
    }
}

// Starts a validation or queues it behind the running one. With isStateOwned set, the pool frees
// the state on every way out: here when stopping, after the result was handled, or in the
// destructor.
void UpdatePool::packageDownloaded_slot(const QDir &packageDir, PackageState *state, bool isStateOwned)
{
    if (stopRequested()) {
        if (isStateOwned)
            delete state;
        return;
    }
    // This stage has its own worker and queue, separate from extraction, so one archive can be
    // unpacked while another package is being checked.
    if (m_validator) {
        m_validationQueue.enqueue({ packageDir, state, isStateOwned });
        return;
    }
    m_validator = new PackageValidator(packageDir, DescriptorFileName, state, isStateOwned);
    connect(m_validator, &QThread::finished, this, &UpdatePool::validateFinished_slot, Qt::QueuedConnection);
    m_validator->start(QThread::InheritPriority);
}

// Here the state stays with the caller, who must keep it alive until the validation has ended and
// not just until this call returns.
void UpdatePool::packageDownloaded_slot(const QDir &packageDir, PackageState *state)
{
    packageDownloaded_slot(packageDir, state, false);
}

// Turns the result of a validation into a database state, audit entry and signals. A failed
// download loses its row and folder, invalid content keeps both under its own state, and a good
// package is announced as ready.
void UpdatePool::validateFinished_slot()
{
    const std::unique_ptr<PackageValidator> validator(std::exchange(m_validator, nullptr));
    if (!validator)
        return;
    validator->wait();
    // The descriptor points into this package, so the package has to live until the last signal
    // has been sent.
    const std::unique_ptr<UpdatePackage> package(validator->package());
    const PackageDescriptor *descriptor = package->descriptor();
    const QString packageDir = package->directory().absolutePath();
    // Copied, because the result may still change to Disabled and because the state object may be
    // freed before the next queued validation starts.
    PackageState result = *validator->state();
    // A missing descriptor is treated like a failed download: without it, neither the content type
    // nor the id is known, so no database could be chosen by type.
    if (result == PackageState::DownloadFailed || !descriptor) {
        auditPackage(descriptor, 1, QStringLiteral("Error in package download"));
        VEK_LOG_WARNING(670, Category, "Package download failed", { "packageDir", packageDir });
        removePackage_slot(package->directory());
    } else {
        PackageDb *const db = packageDbFor(descriptor->contentType());
        const QString version = descriptor->packageVersion();
        // Names and values alternate, so that the warning and the success message can show the
        // same details: fields[0] names the value in fields[1], and so on.
        const QStringList fields { QStringLiteral("packageDir"), package->directory().path(),
            QStringLiteral("descriptor"), descriptor->path(), QStringLiteral("packageName"), descriptor->engineId(),
            QStringLiteral("type"), contentWord(descriptor->contentType()), QStringLiteral("filesChecked"),
            QString::number(descriptor->files().size()) };
        if (result == PackageState::ContentInvalid) {
            // Invalid content is never recorded as a success, nor handed on; a disabled engine does not
            // hide it, or enabling the engine would turn it into a usable package.
            auditPackage(descriptor, 1, QStringLiteral("Invalid package content, version %1").arg(version));
            VEK_LOG_WARNING(4772, Category, "Checksum validation of package content failed", { fields[0], fields[1] },
                { fields[2], fields[3] }, { fields[4], fields[5] }, { fields[6], fields[7] }, { fields[8], fields[9] });
            db->updateState(package->directory().dirName(), result);
        } else {
            auditPackage(descriptor, 0, QStringLiteral("Successfully downloaded version %1").arg(version));
            // A new version must not switch a disabled engine back on. The disabled state is
            // looked up in the engine database alone, as databases are not switched off on their
            // own.
            if (descriptor->contentType() == ContentType::Engine && db->isPackageDisabled(descriptor->engineId()))
                result = PackageState::Disabled;
            VEK_LOG_INFO(671, Category, "Package successfully downloaded", { "packageDir", packageDir });
            VEK_LOG_INFO(2321, Category, "Checksum validation of package content is ok", { fields[0], fields[1] },
                { fields[2], fields[3] }, { fields[4], fields[5] }, { fields[6], fields[7] }, { fields[8], fields[9] });
            // The state is written before the signal goes out, so a listener that asks for the
            // package right away finds it as Downloaded or Disabled.
            db->updateState(package->directory().dirName(), result);
            emit packageReady_signal(descriptor->engineId(), descriptor->contentType());
        }
    }
    // Sent for good, invalid and failed packages alike, whereas packageReady_signal above is kept
    // for good ones. The value can be Disabled for a package that passed its checks.
    emit packageValidated_signal(result);
    if (validator->stateOwned())
        delete validator->state();
    if (!m_validationQueue.isEmpty()) {
        const Validation next = m_validationQueue.dequeue();
        packageDownloaded_slot(next.packageDir, next.state, next.stateOwned);
    }
}

// Takes in a package that was built locally. It is copied into a new folder and recorded at once,
// with neither extraction nor validator, so packageReady_signal is sent but
// packageValidated_signal is not.
void UpdatePool::packageGenerated_slot(const QDir &packageDir)
{
    if (stopRequested())
        return;
    const UpdatePackage package(packageDir, DescriptorFileName, true);
    const PackageDescriptor *descriptor = package.descriptor();
    // An unreadable descriptor ends the intake before any row or folder is made.
    if (!descriptor)
        return;
    PackageDb *const db = packageDbFor(descriptor->contentType());
    if (!db)
        return;
    // Recorded as generated: its unsigned descriptor is read without the signature check, no other is.
    const QString folder = db->insertPackage(
        QDir(m_databasePackagesDir.absolutePath()), descriptor->engineId(), descriptor->packageVersion(), true);
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    copyDirectory(packageDir.absolutePath(), folder);
    const QString name = QDir(folder).dirName();
    // The archive details go into the row before the state does, so the row is complete by the
    // time it counts as Downloaded. Rows are found by folder name.
    db->updateArchive(name, *descriptor);
    auditPackage(descriptor, 0, QStringLiteral("Successfully generated version %1").arg(descriptor->packageVersion()));
    PackageState state = PackageState::Downloaded;
    if (descriptor->contentType() == ContentType::Engine && db->isPackageDisabled(descriptor->engineId()))
        state = PackageState::Disabled;
    db->updateState(name, state);
    emit packageReady_signal(descriptor->engineId(), descriptor->contentType());
}

// Rows are addressed by the folder's last path component, so packageDir may be given as a full
// path. A package of another content type is ignored.
void UpdatePool::updatePackageInfo_slot(const QDir &packageDir, const PackageDescriptor &package)
{
    if (stopRequested())
        return;
    if (PackageDb *const db = packageDbFor(package.contentType()))
        db->updateArchive(packageDir.dirName(), package);
}

void UpdatePool::uploadPackage_slot(
    const QString &filePath, bool &state, QString &engineDir, QList<QString> &filesHandled)
{
    // Set first so that a stop or an exception reports "not started" without further code. The
    // outputs are references to the caller's variables, which stay valid because the emit blocks.
    state = false;
    if (stopRequested())
        return;
    try {
        state = uploadPackage(filePath, engineDir, filesHandled);
    } catch (const Exception &e) {
        // Exceptions must not travel through Qt's event handling, so this is where the ones
        // rethrown by uploadPackage end. What had to be undone has been undone by then.
        VEK_LOG_WARNING(330, Category, "Error parsing uploaded package", { "message", e.message() });
    }
}

// True once the intake started. The package it replaces goes only when the new one's files are
// in place, and a new package that fails on the way is removed again: a failed upload leaves the engine as
// it was.
bool UpdatePool::uploadPackage(const QString &filePath, QString &engineDir, QList<QString> &filesHandled)
{
    const QFileInfo descriptorFile(filePath);
    const UpdatePackage uploaded(descriptorFile.absoluteDir(), descriptorFile.fileName(), false);
    const PackageDescriptor *descriptor = uploaded.descriptor();
    // The archive is checked in the pickup folder first, so a broken upload is turned away before
    // a row, a folder or the present package is touched.
    if (!descriptor || uploaded.validateArchive(UpdatePackage::Uploaded, QString()) != PackageState::Downloaded)
        return false;
    PackageDb *const db = packageDbFor(descriptor->contentType());
    if (!db)
        return false;
    const QDir root(descriptor->contentType() == ContentType::Engine ? m_enginePackagesDir : m_databasePackagesDir);
    const QString archivePath = descriptorFile.absoluteDir().filePath(descriptor->archiveName());
    // Noted before the filter and version checks, so a valid package that is refused for one of
    // those reasons still has its files reported as handled.
    filesHandled.append(filePath);
    filesHandled.append(archivePath);
    const QString &engineId = descriptor->engineId();
    // A version that is already recorded as downloaded for this engine is not taken in a second
    // time.
    if (!isEngineIdAllowed(engineId) || db->fetchDownloaded(engineId, descriptor->packageVersion()))
        return false;

    // An optional keeps "nothing to replace" apart from a stored folder name that happens to be
    // empty; the latter is dealt with by the name check further down.
    std::optional<QString> replaced;
    // Goes through the rows in the order the database gives them. A row that is downloading or
    // staging refuses the upload, since that package is in use; the first Downloaded row becomes
    // the one to replace and ends the search.
    for (const auto &stored : db->fetchManualUpdatable(engineId)) {
        const PackageState storedState = PackageState(stored.first);
        if (storedState == PackageState::Downloading || storedState == PackageState::Staging) {
            VEK_LOG_INFO(617, Category, "Package to be updated is in staging or downloading state already.",
                { "engine", engineId });
            return false;
        }
        if (storedState == PackageState::Downloaded) {
            replaced = stored.second;
            break;
        }
    }

    // The row comes before the files because the database decides the folder. From here on each
    // failure has to go through removePackage_slot, which takes back both.
    const QString folder = db->insertPackage(QDir(root.absolutePath()), engineId, descriptor->packageVersion(), false);
    if (folder.isEmpty())
        return false;
    const QDir newDir(folder);
    QDir().mkpath(folder);
    try {
        // The slot is called directly, because this code is already running where slots run. Going
        // through callOnPool would gain nothing.
        updatePackageInfo_slot(newDir, *descriptor);
        const QString copiedArchive = newDir.filePath(descriptor->archiveName());
        // The descriptor gets its fixed name while the archive keeps the one the descriptor
        // states, since the validator and the checks below look for them that way.
        if (!copyPackageFile(filePath, newDir.filePath(DescriptorFileName))
            || !copyPackageFile(archivePath, copiedArchive)) {
            removePackage_slot(newDir);
            return false;
        }
        // The copies are what gets recorded and extracted, and the pickup folder's files may have changed
        // since their check: a validly signed older descriptor would be recorded under this version.
        const UpdatePackage copied(newDir, DescriptorFileName, false);
        // Equal hashes prove that the copied descriptor is the one checked before. Packages of the
        // File method also have their copied archive checked again, because that is the file that
        // will be extracted.
        if (!copied.descriptor() || copied.descriptor()->descriptorHash() != descriptor->descriptorHash()
            || (descriptor->updateMethod() == UpdateMethod::File
                && copied.validateArchive(UpdatePackage::Uploaded, QString()) != PackageState::Downloaded)) {
            removePackage_slot(newDir);
            return false;
        }
        if (replaced) {
            // The module's cell names the folder: anything but one folder name would reach other packages.
            if (isPathComponent(*replaced))
                removePackage_slot(QDir(root.absoluteFilePath(*replaced)));
            else
                VEK_LOG_WARNING(1789, Category, "Replaced package has no valid folder name, left in place",
                    { "engine", engineId }, { "folder", *replaced });
        }
        // Just the folder name is returned, as this is the key applyUploadedPackage uses to ask
        // for the state.
        engineDir = newDir.dirName();
        // A File package is unpacked first and reaches validation through extractFinished_slot.
        // Any other goes straight to validation with a state the pool owns. Ownership of the new
        // QFile passes to the extraction.
        if (descriptor->updateMethod() == UpdateMethod::File)
            extractNewPackage_slot(new QFile(copiedArchive), nullptr);
        else
            packageDownloaded_slot(newDir, new PackageState(PackageState::Downloading), true);
        return true;
    } catch (...) {
        // Catches everything so that no half-made row or folder stays behind, then passes the
        // exception on for uploadPackage_slot to report.
        removePackage_slot(newDir);
        throw;
    }
}

// Does nothing here. disableEngine_slot calls it after the database reported a change, and not for
// a request that had no effect.
void UpdatePool::engineDisabled(const QString &) { }

// Runs before a database file joins the download list. The result becomes the file's flag, and the
// pointer allows the entry itself to be adjusted; here neither is used.
bool UpdatePool::databaseDownloadHook(const MetaDescriptor::Entry &, RemoteFile *)
{
    return false;
}

// Returns true if newId has the larger API version, the first number between two underscores. For
// "abc_9_x" and "abc_10_x" it compares 9 with 10 as numbers, where text order would put 10 first.
// If either id lacks such a number, matched is false and equal is left unset, so matched must be
// read first.
bool UpdatePool::compareEngineIds(const QString &current, const QString &newId, bool *matched, bool *equal)
{
    static const QRegularExpression apiVersion(QStringLiteral("_(\\d+)_"));
    const QRegularExpressionMatch currentMatch = apiVersion.match(current);
    const QRegularExpressionMatch newMatch = apiVersion.match(newId);
    if (!currentMatch.hasMatch() || !newMatch.hasMatch()) {
        VEK_LOG_DEBUG(4399, Category, "Engine id does not match regex", { "current", current }, { "new", newId });
        *matched = false;
        return false;
    }
    *matched = true;
    *equal = false;
    // A run of digits too long for 64 bits converts to 0 and would count as the oldest version.
    const qulonglong currentVersion = currentMatch.captured(1).toULongLong();
    const qulonglong newVersion = newMatch.captured(1).toULongLong();
    if (currentVersion < newVersion) {
        VEK_LOG_DEBUG(4400, Category, "Old package has newer engine ID, not adding to list", { "current", current },
            { "new", newId });
        return true;
    }
    *equal = currentVersion == newVersion;
    return false;
}

void UpdatePool::getPackageDownloadList_slot(const MetaDescriptor &metaDescriptor, RemoteFileList *list)
{
    if (stopRequested())
        return;
    VEK_LOG_DEBUG(919, Category, "Checking what to update");
    // One entry per engine, the largest API version winning; QMap walks the keys in ascending order.
    QMap<QString, MetaDescriptor::Entry> kept;
    for (const MetaDescriptor::Entry &entry : metaDescriptor.entries()) {
        // Ids that share this generic form compete for one place. Replacing the entry below keeps
        // the key, so the map's order doesn't depend on which version wins.
        const QString key = genericEngineId(entry.engineId);
        const auto it = kept.find(key);
        bool matched = false;
        bool equal = false;
        if (it == kept.end())
            kept.insert(key, entry);
        else if (compareEngineIds(it->engineId, entry.engineId, &matched, &equal))
            *it = entry;
    }
    for (const MetaDescriptor::Entry &entry : qAsConst(kept)) {
        const bool disabled = m_enginePackages->isPackageDisabled(entry.engineId);
        VEK_LOG_DEBUG(920, Category, "Checking descriptor", { "engId", entry.engineId },
            { "engPckVer", entry.enginePackageVersion }, { "dbPckVer", entry.databasePackageVersion },
            { "isDisabled", disabled ? "true" : "false" });
        // Both parts are skipped together: an engine that is disabled or filtered out gets no
        // database update either.
        if (!isEngineIdAllowed(entry.engineId) || disabled)
            continue;
        addRemoteFile(entry, ContentType::Engine, list);
        addRemoteFile(entry, ContentType::Database, list);
    }
}

void UpdatePool::addRemoteFile(const MetaDescriptor::Entry &entry, ContentType type, RemoteFileList *list)
{
    const bool isEngine = type == ContentType::Engine;
    // Without an engine version there is no engine to fetch, and a database is fetched on its own
    // only if m_databaseWithoutEngine is set. With an engine version present, both types go on.
    if (entry.enginePackageVersion.isEmpty() && (isEngine || !m_databaseWithoutEngine))
        return;
    PackageDb *const db = isEngine ? m_enginePackages : m_databasePackages;
    const QString &version = isEngine ? entry.enginePackageVersion : entry.databasePackageVersion;
    // These checks must come before generateRemoteFile, which changes rows and folders. A pinned
    // engine or a version that is no update would otherwise lose its older packages.
    if (db->isPinned(entry.engineId) || !db->fetchUpdatable(entry.engineId, version))
        return;
    const QString packageType = QString::number(qint32(type));
    VEK_LOG_DEBUG(4397, Category, "Package updatable", { "engineId", entry.engineId }, { "packageType", packageType });
    RemoteFile file = generateRemoteFile(entry, type);
    // An empty path means that a newer package is stored or that no row could be made. Nothing is
    // downloaded then.
    if (file.path.isEmpty())
        return;
    if (!isEngine)
        file.flag = databaseDownloadHook(entry, &file);
    VEK_LOG_DEBUG(4398, Category, "Package will be downloaded", { "engineId", entry.engineId },
        { "packageType", packageType }, { "targetPath", file.path });
    list->append(file);
}

// Besides building the download entry, this clears away stored packages of the same engine and
// adds the row for the new one. The returned path is empty if there is nothing to download.
RemoteFile UpdatePool::generateRemoteFile(const MetaDescriptor::Entry &entry, ContentType type)
{
    VEK_LOG_DEBUG(910, Category, "Generating RemoteFile");
    const bool isEngine = type == ContentType::Engine;
    const QDir &root = isEngine ? m_enginePackagesDir : m_databasePackagesDir;
    PackageDb *const db = isEngine ? m_enginePackages : m_databasePackages;
    const QString &version = isEngine ? entry.enginePackageVersion : entry.databasePackageVersion;
    const QString &url = isEngine ? entry.engineUrl : entry.databaseUrl;
    const QString &hash = isEngine ? entry.engineDescriptorHash : entry.databaseDescriptorHash;
    QString rootText;
    // QDebug writes into the string and ends it with a space, which is why the text is trimmed
    // when logged. The temporary object is gone after this statement, so the string is complete.
    QDebug(&rootText) << root;
    VEK_LOG_DEBUG(911, Category, "RemoteFile details", { "url", url }, { "dir", rootText.trimmed() },
        { "version", version }, { "hash", hash });

    // Stored ids and the new id are compared by this pattern, which brings together packages of
    // one engine even when their API versions differ.
    const QString pattern = folderLikePattern(entry.engineId);
    for (const Package &stored : db->fetchPackages()) {
        if (folderLikePattern(stored.engineId) != pattern)
            continue;
        VEK_LOG_DEBUG(912, Category, "Found previous package with same engine id");
        bool matched = false;
        bool equal = false;
        // True means the stored version is lower, and the stored package is cleared below. With 5
        // stored and 6 offered the work goes on; equal versions go on too; with 6 stored and 5
        // offered the offer is dropped. A stored id without a version number is skipped.
        if (!compareEngineIds(stored.engineId, entry.engineId, &matched, &equal)) {
            if (!matched)
                continue;
            if (!equal) {
                VEK_LOG_DEBUG(2122, Category, "Old package has newer ID", { "current", entry.engineId },
                    { "db", stored.engineId });
                return RemoteFile();
            }
        }
        // These packages are in use, so their row and folder stay while the new version is fetched
        // beside them.
        if (stored.state == PackageState::Staging || stored.state == PackageState::Production)
            continue;
        // A package that never arrived completely leaves no trace, so its row goes as well. Any
        // other keeps its row, marked Removed, and has its cached descriptor dropped along with
        // the folder.
        if (stored.state == PackageState::Downloading || stored.state == PackageState::DownloadFailed) {
            VEK_LOG_DEBUG(913, Category, "Removing previous package with same engine id");
            db->removePackage(stored.folder);
        } else {
            VEK_LOG_DEBUG(914, Category, "Updating old package's state to Removed");
            db->updateState(stored.folder, PackageState::Removed);
            removeCachedDescriptor(root.absoluteFilePath(stored.descPath));
        }
        VEK_LOG_DEBUG(
            915, Category, "Safe removing old package folder", { "dir", root.path() }, { "folder", stored.folder });
        // The result is ignored on purpose of the flow: a folder that can't be removed is logged
        // there and doesn't keep the new version from being fetched.
        removeFolderSafely(root, stored.folder);
    }

    VEK_LOG_DEBUG(916, Category, "Creating new package folder");
    const QString folder = db->insertPackage(QDir(root.absolutePath()), entry.engineId, version, false);
    if (folder.isEmpty())
        return RemoteFile();
    VEK_LOG_DEBUG(917, Category, "RemoteFile created", { "url", url }, { "path", folder }, { "hash", hash });
    RemoteFile file;
    file.url = QUrl(url);
    // The descriptor is what gets downloaded first, into the folder reserved by the new row. The
    // file name has to equal DescriptorFileName, under which the validator looks for it.
    file.path = QDir(folder).absoluteFilePath(QStringLiteral("packagedescriptor.yml"));
    file.hash = hash;
    file.engineId = entry.engineId;
    file.version = version;
    file.contentType = type;
    return file;
}

PackageDb *UpdatePool::packageDbForDir(const QDir &dir) const
{
    // Whatever does not lie below the engine root counts as a database package. packageRootForDir
    // uses the same test and has to keep doing so, or a row would be changed in one database and a
    // folder removed under the other root.
    return isBelow(dir.absolutePath(), m_enginePackagesDir) ? m_enginePackages : m_databasePackages;
}

const QDir &UpdatePool::packageRootForDir(const QDir &dir) const
{
    return isBelow(dir.absolutePath(), m_enginePackagesDir) ? m_enginePackagesDir : m_databasePackagesDir;
}

// Returns true only if this call removed the folder. One that was already absent gives false but
// no warning, as nothing went wrong.
bool UpdatePool::removeFolderSafely(const QDir &root, const QString &folder)
{
    const FolderRemoval removal = removeFolderBelow(root, folder);
    if (removal == FolderRemoval::Removed)
        return true;
    if (removal != FolderRemoval::Absent)
        VEK_LOG_WARNING(
            1785, Category, "Removing folder failed", { "folder", QDir::cleanPath(root.absoluteFilePath(folder)) });
    return false;
}

// For type -1 both databases must say yes, and the second isn't asked after a no from the first. A
// type outside the three leaves the result as the caller set it.
template <class Ask> void UpdatePool::askByType(ContentType type, Ask ask, bool *result)
{
    if (type == ContentType::Engine)
        *result = ask(*m_enginePackages);
    else if (type == ContentType::Database)
        *result = ask(*m_databasePackages);
    else if (qint32(type) == -1)
        *result = ask(*m_enginePackages) && ask(*m_databasePackages);
}

void UpdatePool::errorPackage_slot(const QDir &packageDir)
{
    if (stopRequested())
        return;
    const QString folder = packageDir.dirName();
    // The row stays and is marked as failed, unlike in removePackage_slot, where it goes. In both
    // the row is dealt with before the folder, so a folder that can't be removed doesn't keep the
    // row from changing.
    packageDbForDir(packageDir)->setErrorPackage(folder);
    VEK_LOG_INFO(1097, Category, "Package has been marked failed", { "directory", folder });
    removePackageFolder(packageRootForDir(packageDir), packageDir, 1786, 1099);
}

void UpdatePool::removePackage_slot(const QDir &packageDir)
{
    if (stopRequested())
        return;
    const QString folder = packageDir.dirName();
    // The database is chosen from the path alone, so this also works for packages whose descriptor
    // can't be read, such as after a failed extraction.
    packageDbForDir(packageDir)->removePackage(folder);
    VEK_LOG_INFO(614, Category, "Package has been removed", { "directory", folder });
    removePackageFolder(packageRootForDir(packageDir), packageDir, 615, 616);
}

// A change count or flag of zero is reported as failure, so an engine unknown to the database
// gives false, as does a pool that is stopping.
void UpdatePool::disableEngine_slot(const QString &engineId, bool *ok)
{
    *ok = !stopRequested() && m_enginePackages->toggleEngineOff(engineId, PackageState::Disabled) != 0;
    if (*ok)
        engineDisabled(engineId);
}

void UpdatePool::enableEngine_slot(const QString &engineId, bool *ok)
{
    *ok = !stopRequested() && m_enginePackages->toggleEngineOn(engineId, PackageState::Downloaded) != 0;
}

void UpdatePool::copyFiles_slot(const QDir &sourceDir, const QDir &targetDir, const QStringList &files)
{
    if (stopRequested())
        return;
    QString madeFolder;
    for (const QString &file : files) {
        const QString target = targetDir.filePath(file);
        const QString folder = QFileInfo(target).absolutePath();
        // Remembers the last folder made, so files listed folder by folder cause one mkpath each:
        // "a/x", "a/y", "b/z" make two calls. An unsorted list still works, with more calls.
        if (folder != madeFolder) {
            QDir().mkpath(folder);
            madeFolder = folder;
        }
        copyFile(sourceDir.filePath(file), target);
    }
}

void UpdatePool::setPackagePinned_slot(const QString &engineId, ContentType type, bool state, bool *ok)
{
    if (stopRequested()) {
        *ok = false;
        return;
    }
    // Picks message id and text by the wanted pin state. It is called after success alone, so the
    // log shows no pin change that was refused.
    const auto log = [&](quint64 pinnedId, quint64 unpinnedId, const char *pinned, const char *unpinned) {
        VEK_LOG_INFO(state ? pinnedId : unpinnedId, Category, state ? pinned : unpinned, { "engineId", engineId });
    };
    if (type == ContentType::Engine) {
        *ok = m_enginePackages->pinEngine(engineId, state);
        if (*ok)
            log(3632, 3633, "Engine is pinned", "Engine is unpinned");
    } else if (type == ContentType::Database) {
        *ok = m_databasePackages->pinEngine(engineId, state);
        if (*ok)
            log(3630, 3631, "Database is pinned", "Database is unpinned");
    } else if (qint32(type) == -1) {
        // An engine pin that succeeded stays when the database refuses.
        *ok = m_enginePackages->pinEngine(engineId, state) && m_databasePackages->pinEngine(engineId, state);
        if (*ok)
            log(3634, 3635, "Engine and database are pinned", "Engine and database are unpinned");
    }
}

// With type -1 the answer is true only if both engine and database are pinned; a single pin gives
// false.
void UpdatePool::isPackagePinned_slot(const QString &engineId, ContentType type, bool *pinned)
{
    if (stopRequested()) {
        *pinned = false;
        return;
    }
    askByType(
        type, [&](PackageDb &db) { return db.isPinned(engineId); }, pinned);
}

void UpdatePool::isPackageUpdatable_slot(
    const QString &engineId, const QString &packageVersion, ContentType type, bool *updatable)
{
    if (stopRequested()) {
        *updatable = false;
        return;
    }
    // For type -1 the version must be an update for both databases at once. The same version text
    // is put to each of them.
    askByType(
        type, [&](PackageDb &db) { return db.fetchUpdatable(engineId, packageVersion); }, updatable);
}

// Clears the mark that threadFinished_slot leaves, so that the pool can be started again after it
// has ended.
void UpdatePool::prepare()
{
    m_ended.store(false);
}

void UpdatePool::threadFinished_slot()
{
    // Must come before the events are processed: the slots still waiting then see the stop and
    // return at once, which releases callers blocked in an emit, instead of doing database work on
    // an ending thread.
    m_ended.store(true);
    VEK_LOG_DEBUG(4758, Category, "Update pool thread stop triggered");
    // The event loop has already been left at this point, so the waiting events are delivered by
    // hand through the dispatcher, if the thread still has one.
    if (QAbstractEventDispatcher *dispatcher = eventDispatcher())
        dispatcher->processEvents(QEventLoop::AllEvents);
}

void UpdatePool::getEnginePackagesStatus_slot(Packages *packages)
{
    if (!stopRequested())
        *packages = m_enginePackages->fetchPackagesStatus();
}

void UpdatePool::getDatabasePackagesStatus_slot(Packages *packages)
{
    if (!stopRequested())
        *packages = m_databasePackages->fetchPackagesStatus();
}

void UpdatePool::updateEngineDependencyInfo_slot(
    const QString &engineId, const QString &packageVersion, const QString &engineDependencyInfo)
{
    if (!stopRequested())
        m_enginePackages->updateEngineDependencyInfoById(engineId, packageVersion, engineDependencyInfo);
}

} // namespace vek::update
