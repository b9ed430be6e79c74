/*
 * Keeps package records of one content type by sending named commands to a database module, and
 * keeps the package folders on disk in step with them. Methods lay out their arguments by position
 * and send them through run(), which logs a failure; the rows that come back become packages,
 * strings or flags. Configuration, schema and pin commands take the generic engine id, while
 * package commands may take the full id or a folder name. A new package gets its folder before its
 * record, and a removed one loses its folder only after the module has answered. Methods that
 * change a package's state call setModified().
 */
#include "common/update/packagedb.h"

#include "common/base/commonfunctions.h"
#include "common/log/log.h"
#include "common/update/engineid.h"
#include "common/update/packagedescriptor.h"
#include "common/update/packagefolder.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <memory>

namespace vek::update {

namespace {

const char *const Category = "common.update";
const char *const TemplateCategory = "common.result_preference";

// The variant must hold an unsigned byte, not an int: its stored type goes to the module along
// with the value. A value outside 0 to 255 would wrap, so 256 would become 0.
QVariant byte(qint32 value)
{
    return QVariant::fromValue(static_cast<quint8>(value));
}

QVariant stateByte(PackageState state)
{
    return byte(qint32(state));
}

// A set of states as the module takes it: "1, 2, 3".
QString stateList(std::initializer_list<PackageState> states)
{
    QStringList numbers;
    for (const PackageState state : states)
        numbers.append(QString::number(qint32(state)));
    return numbers.join(QStringLiteral(", "));
}

// Far more than drawing a free random name takes; a module that calls every name taken must not hold the
// pool thread for ever.
constexpr int MaxFolderNameAttempts = 100;

QVariantList firstRow(const QVariantList &rows)
{
    // value(0) on an empty list gives an invalid variant, whose list is empty too. Callers can
    // therefore chain firstRow(rows).value(0) without checking for rows first; they then read an
    // empty string, 0 or false.
    return rows.value(0).toList();
}

void logWith(qint32 level, quint64 msgid, const char *category, const char *message, Log::LogParams &&fields)
{
    // The level is a runtime value here, and the logger is asked before the category and message
    // are converted, so a message that is not admitted costs no string building.
    Log::Logger *const logger = Log::Logger::instance();
    if (logger->admits(msgid, level))
        logger->log(level, msgid, QString::fromLatin1(category), QString::fromLatin1(message), std::move(fields));
}

} // namespace

PackageDb::TempDir::TempDir(const QString &pattern)
{
    QString path = pattern;
    // Puts six random characters in place of the placeholder: "eng_3_linux_XXXXXX" becomes
    // "eng_3_linux_" and those six characters.
    path.replace(QStringLiteral("_XXXXXX"), QStringLiteral("_%1").arg(randomString(6)));
    dir.setPath(path);
    // QDir::mkdir fails for a directory that exists already, so valid says that this object made it.
    valid = QDir().mkdir(path);
}

PackageDb::TempDir::~TempDir()
{
    // Without valid, a directory that existed before and belongs to another package would be
    // deleted with all its content.
    if (autoRemove && valid)
        dir.removeRecursively();
}

// A null clock selects the system clock for the download times written by insertPackage.
// packagesDir is where folders are removed; new ones are made below the directory given to
// insertPackage.
PackageDb::PackageDb(const QString &packagesDir, ContentType contentType, const Clock *clock)
    : sql::DbPrivate(QStringLiteral("engine"), 10, clock)
    , m_packagesDir(packagesDir)
    , m_contentType(contentType)
    , m_clock(clock ? clock : Clock::system())
{
}

QVariant PackageDb::instance() const
{
    // The instance id travels as a signed 16-bit value, so it has to fit that range.
    return QVariant::fromValue(static_cast<qint16>(instanceId()));
}

QVariant PackageDb::type() const
{
    return byte(qint32(m_contentType));
}

bool PackageDb::run(const QString &command, const QVariantList &arguments, QVariantList *rows, qint32 level,
    quint64 msgid, const char *message, Log::LogParams fields, const char *category)
{
    QVariant results;
    QString error;
    // On failure the caller's rows stay untouched, which is why callers that ignore the result
    // start with an empty list. The error text goes in front of the caller's own log fields.
    if (!invoke(command, arguments, &results, &error)) {
        fields.prepend({ QStringLiteral("error"), error });
        logWith(level, msgid, category ? category : Category, message, std::move(fields));
        return false;
    }
    // Commands whose answer does not matter pass null for rows.
    if (rows)
        *rows = results.toList();
    return true;
}

QVariantList PackageDb::packageRows(
    const QString &command, const QVariantList &arguments, quint64 msgid, const char *message)
{
    QVariantList rows;
    // The result is dropped on purpose: after a failure rows is still empty, so callers see a
    // failed command and an answer without rows alike.
    run(command, arguments, &rows, Log::Error, msgid, message);
    return rows;
}

QStringList PackageDb::firstColumn(const QVariant &rows)
{
    QStringList column;
    for (const QVariant &row : rows.toList()) {
        const QVariantList cells = row.toList();
        // A row without cells is skipped, so the column can be shorter than the row list. A null
        // cell is kept as a null string, which getConfiguration and getSchema tell apart from
        // empty text.
        if (!cells.isEmpty())
            column.append(cells.first().toString());
    }
    return column;
}

bool PackageDb::addBlankConfiguration(const QString &engineId)
{
    // The row is keyed by the generic id, so "eng_3_linux" and "eng_4_linux" share the
    // configuration of "eng_linux". The log keeps the full id.
    return run(QStringLiteral("engine.addBlankConfiguration"), { instance(), genericEngineId(engineId) }, nullptr,
        Log::Warning, 3045, "Creating configuration for engine failed", { { "engineId", engineId } });
}

QString PackageDb::insertPackage(
    const QDir &baseDir, const QString &engineId, const QString &packageVersion, bool generated)
{
    const auto giveUpFolder = [&baseDir] {
        VEK_LOG_WARNING(862, Category, "Can't create folder for new package", { "basePath", baseDir.path() });
        return QString();
    };
    // The id becomes the start of a folder name. One with a path separator in it would make the
    // folder somewhere other than directly below baseDir.
    if (!isPathComponent(engineId))
        return giveUpFolder();

    const QString pattern = baseDir.absoluteFilePath(QStringLiteral("%1_XXXXXX").arg(engineId));
    std::unique_ptr<TempDir> temp;
    QString folderName;
    for (int attempt = 1;; ++attempt) {
        // Attempts count from 1, so 100 names are tried and the 101st pass gives up. The folder of
        // the last attempt is still owned by temp and is deleted on return.
        if (attempt > MaxFolderNameAttempts) {
            VEK_LOG_WARNING(863, Category, "No free folder name for new package", { "basePath", baseDir.path() },
                { "attempts", QString::number(MaxFolderNameAttempts) });
            return QString();
        }
        // Replacing the previous attempt's TempDir removes that attempt's folder.
        temp = std::make_unique<TempDir>(pattern);
        // mkdir makes one level only, so a missing baseDir ends here as well. A folder that cannot
        // be made ends the whole call; only a name the module reports as taken leads to another
        // attempt.
        const QString path = temp->valid ? temp->dir.absolutePath() : QString();
        VEK_LOG_DEBUG(930, Category, "Generated folder name for new package", { "folder", path });
        if (path.isEmpty())
            return giveUpFolder();
        // The database stores just the last path component, which is also what later commands and
        // removeFolder expect as the folder.
        folderName = QFileInfo(path).fileName();
        QVariantList rows;
        if (!run(QStringLiteral("engine.isUniqueEngineFolder"),
                { instance(), type(), folderName, stateByte(PackageState::Removed),
                    stateByte(PackageState::DownloadFailed) },
                &rows, Log::Warning, 255, "Checking folder uniqueness failed"))
            return QString();
        // No row means that no record holds this name. A failed check has already returned above,
        // so it cannot be mistaken for a free name.
        if (rows.isEmpty())
            break;
    }

    // The record starts as Downloading with the current time in milliseconds since the epoch. If
    // the insert fails, temp goes out of scope and takes the new folder with it, so no folder is
    // left without a record.
    QVariantList rows;
    if (!run(QStringLiteral("engine.insertPackage"),
            { instance(), genericEngineId(engineId), engineId, type(), packageVersion, folderName,
                stateByte(PackageState::Downloading), QVariant::fromValue(m_clock->now().toMSecsSinceEpoch()),
                byte(generated ? 1 : 0) },
            &rows, Log::Warning, 256, "Creating new package in database failed"))
        return QString();
    // An answer without text in its first cell, or without rows, makes a blank configuration for
    // the engine. Should that fail, it is logged and the package still counts as inserted.
    if (firstRow(rows).value(0).toString().isEmpty())
        addBlankConfiguration(engineId);
    setModified();
    // From here on the record refers to the folder, so the destructor must no longer delete it.
    // Clearing the flag any earlier would leave a stray folder behind a failed insert.
    temp->autoRemove = false;
    return temp->dir.absolutePath();
}

void PackageDb::setErrorPackage(const QString &folder)
{
    run(QStringLiteral("engine.setErrorPackage"),
        { instance(), type(), folder, stateByte(PackageState::DownloadFailed) }, nullptr, Log::Error, 1100,
        "Failing package failed");
    // Called whether or not the command succeeded, unlike in updateState.
    setModified();
}

QString PackageDb::getConfiguration(const QString &engineId)
{
    QVariantList rows;
    if (!run(QStringLiteral("engine.getConfiguration"), { instance(), genericEngineId(engineId) }, &rows, Log::Error,
            4099, "Failed to get engine configuration", { { "engineId", engineId } }))
        return QString();
    // Three answers are told apart: no row creates a blank configuration, a null cell is
    // overwritten with empty text, and anything else is returned as it stands. The first two give
    // the caller a null string.
    const QStringList column = firstColumn(rows);
    if (column.isEmpty()) {
        addBlankConfiguration(engineId);
        return QString();
    }
    if (column.first().isNull()) {
        updateConfiguration(engineId, QStringLiteral(""));
        return QString();
    }
    return column.first();
}

QStringList PackageDb::getEngineIdsByState(PackageState state)
{
    QVariantList rows;
    run(QStringLiteral("engine.getEngineIdsByState"), { instance(), type(), stateByte(state) }, &rows, Log::Error, 4098,
        "Failed get engine by state", { { "state", QString::number(qint32(state)) } });
    return firstColumn(rows);
}

QString PackageDb::getSchema(const QString &engineId)
{
    static const QString invalid = QStringLiteral("invalid");
    QVariantList rows;
    if (!run(QStringLiteral("engine.getSchema"), { instance(), genericEngineId(engineId) }, &rows, Log::Error, 4100,
            "Get engine schema failed", { { "engineId", engineId } }))
        return invalid;
    const QStringList column = firstColumn(rows);
    // A failed command, a missing row and a null cell all read as "invalid". A schema that is
    // empty but not null is returned as empty text.
    if (column.isEmpty() || column.first().isNull())
        return invalid;
    return column.first();
}

Packages PackageDb::fetchGlobalAVNames()
{
    Packages packages;
    const QVariantList rows = packageRows(QStringLiteral("engine.fetchGlobalAVNames"),
        { type(), stateByte(PackageState::Removed) }, 4345, "Getting all AVs name failed");
    for (const QVariant &row : rows) {
        const QVariantList cells = row.toList();
        // Cells here are name and then engine id, not the layout packageFromRow reads. The other
        // fields keep their defaults, so the state of these packages says Downloading whatever the
        // record holds.
        Package package;
        package.name = cells.value(0).toString();
        package.engineId = cells.value(1).toString();
        packages.append(package);
    }
    return packages;
}

QString PackageDb::selectLatestFolderById(const QString &id, bool exactId)
{
    QVariantList rows;
    // With exactId the id is sent unchanged. Otherwise "eng_3_linux" is sent as "eng\_%\_linux",
    // which also finds the folders of the engine's other API versions. The state list leaves out
    // Downloading, DownloadFailed, ContentInvalid and Removed.
    run(QStringLiteral("engine.selectLatestFolderById"),
        { instance(), type(), exactId ? id : folderLikePattern(id),
            stateList({ PackageState::Downloaded, PackageState::Staging, PackageState::Production,
                PackageState::TemporarilyFailed, PackageState::PermanentlyFailed, PackageState::Disabled }) },
        &rows, Log::Error, 642, "Check package status failed");
    return firstRow(rows).value(0).toString();
}

QStringList PackageDb::getOldFolderFromDownloadTime(const QString &engineId, quint64 downloadTime)
{
    QVariantList rows;
    // This command takes the generic engine id before the instance, unlike its neighbours; since
    // arguments are matched by position, the order must stay.
    run(QStringLiteral("engine.getOldFolderFromDownloadTime"),
        { genericEngineId(engineId), instance(), type(), QVariant::fromValue(downloadTime) }, &rows, Log::Warning, 4837,
        "Failed to get old folder from downloaded time", {}, "common.rest.db");
    return firstColumn(rows);
}

Package PackageDb::fetchPackageOfEngine(const QString &engineId, PackageState state, const QString &packageVersion)
{
    VEK_LOG_DEBUG(
        926, Category, "Getting package", { "engineId", engineId }, { "state", QString::number(qint32(state)) });
    const QVariantList rows = packageRows(QStringLiteral("engine.fetchPackageOfEngine"),
        { instance(), type(), genericEngineId(engineId), stateByte(state), packageVersion }, 342,
        "Getting update package information failed");
    // Only the first row counts. Without one the caller gets a default Package, recognisable by
    // its empty engineId, as isPackageDisabled relies on.
    return rows.isEmpty() ? Package() : packageFromRow(rows.first().toList());
}

QList<QPair<qint32, QString>> PackageDb::fetchManualUpdatable(const QString &engineId)
{
    QList<QPair<qint32, QString>> pairs;
    // Takes the full engine id, so the API version matters here. Each pair holds the first cell as
    // a number and the second as text; a first cell that is not a number becomes 0.
    const QVariantList rows = packageRows(QStringLiteral("engine.fetchManualUpdatable"),
        { instance(), type(), engineId,
            stateList({ PackageState::Staging, PackageState::Downloaded, PackageState::Downloading,
                PackageState::DownloadFailed }) },
        641, "Getting package state information failed");
    for (const QVariant &row : rows) {
        const QVariantList cells = row.toList();
        pairs.append({ cells.value(0).toInt(), cells.value(1).toString() });
    }
    return pairs;
}

namespace {

Packages packagesOf(const QVariantList &rows)
{
    Packages packages;
    packages.reserve(rows.size());
    // Keeps the module's row order and needs rows in the cell layout of packageFromRow, so it does
    // not suit fetchGlobalAVNames.
    for (const QVariant &row : rows)
        packages.append(packageFromRow(row.toList()));
    return packages;
}

} // namespace

Packages PackageDb::fetchPackages()
{
    // The two states are passed by position as separate bytes, not as a state list; swapping them
    // would change what the module is asked.
    return packagesOf(packageRows(QStringLiteral("engine.fetchPackages"),
        { instance(), type(), stateByte(PackageState::Production), stateByte(PackageState::Removed) }, 341,
        "Getting update package information failed"));
}

Packages PackageDb::fetchPackagesByState(PackageState state)
{
    return packagesOf(packageRows(QStringLiteral("engine.fetchPackagesByState"),
        { instance(), type(), stateByte(state) }, 945, "Getting update package information based on state failed"));
}

Packages PackageDb::fetchPackagesStatus()
{
    return packagesOf(packageRows(QStringLiteral("engine.fetchPackagesStatus"),
        { instance(), type(), stateByte(PackageState::Production), stateByte(PackageState::Removed),
            stateByte(PackageState::Disabled) },
        4835, "Getting update package information failed"));
}

QString PackageDb::getResultTemplate(const QString &hash)
{
    QVariantList result;
    if (!run(QStringLiteral("engine.getResultTemplate"), { hash }, &result, Log::Error, 5067,
            "Can not get scanning result preference", {}, TemplateCategory))
        return QString();
    // This command answers the template itself as the first element, not as a row.
    const QString text = result.value(0).toString();
    if (text.isEmpty())
        VEK_LOG_INFO(5068, TemplateCategory, "Got result template but empty!", { "hash", hash });
    return text;
}

qint32 PackageDb::fetchPackageStateByFolder(const QString &folder)
{
    QVariantList rows;
    if (!run(QStringLiteral("engine.fetchPackageStateByFolder"), { instance(), type(), folder }, &rows, Log::Error,
            1227, "Check package status failed"))
        return -1;
    const QVariantList cells = firstRow(rows);
    bool ok = false;
    // ok stays false for an empty answer and for a cell that is not a number, so both give -1, as
    // a failed command does. A cell of "3" gives 3.
    const qint32 state = cells.isEmpty() ? -1 : cells.first().toInt(&ok);
    return ok ? state : -1;
}

bool PackageDb::isPinned(const QString &engineId)
{
    QVariantList rows;
    run(QStringLiteral("engine.isPinned"), { instance(), type(), genericEngineId(engineId) }, &rows, Log::Error, 3414,
        "Checking package pinned state has failed");
    // A failed command leaves no rows and reads as not pinned.
    return firstRow(rows).value(0).toBool();
}

bool PackageDb::fetchUpdatable(const QString &engineId, const QString &packageVersion)
{
    VEK_LOG_DEBUG(928, Category, "Checking if package is updatable", { "engineId", engineId },
        { "packageVersion", packageVersion });
    // Must come first: otherwise a damaged download of this very version could still be counted as
    // present by the queries below, and the version would not be fetched again.
    removeContentInvalid(engineId, packageVersion);
    // A version already present needs no further query.
    if (fetchDownloaded(engineId, packageVersion))
        return false;
    QVariantList rows;
    if (!run(QStringLiteral("engine.fetchUpdatable"),
            { instance(), type(), engineId, packageVersion, stateByte(PackageState::DownloadFailed),
                stateByte(PackageState::Staging) },
            &rows, Log::Error, 254, "Check package updatable status failed",
            { { "engineId", engineId }, { "packageVersion", packageVersion } }))
        return false;
    // The answer is inverted: rows are records that stand against the update, so an empty list
    // means the version may be fetched. A failed command has returned false above, so it never
    // starts a download.
    return rows.isEmpty();
}

// A download that arrived damaged holds no version: it goes as a failed one does, so that the version is
// fetched again whichever states the module's queries count as present.
void PackageDb::removeContentInvalid(const QString &engineId, const QString &packageVersion)
{
    // The loop runs over a list fetched beforehand, so removing packages inside it does not
    // disturb the iteration.
    for (const Package &damaged : fetchPackagesByState(PackageState::ContentInvalid)) {
        // Both the full engine id and the version have to match; damaged packages of other engines
        // or versions are left alone.
        if (damaged.engineId != engineId || damaged.version != packageVersion)
            continue;
        VEK_LOG_WARNING(5321, Category, "Removing package of invalid content, so that its version is taken in again",
            { "engineId", engineId }, { "packageVersion", packageVersion }, { "folder", damaged.folder });
        removePackage(damaged.folder);
    }
}

void PackageDb::removePackage(const QString &folder)
{
    const QVariantList rows = packageRows(
        QStringLiteral("engine.removePackage"), { instance(), type(), folder }, 343, "Removing package failed");
    // Covers a failed command as well as a folder the module does not know. In both cases nothing
    // on disk is touched.
    if (rows.isEmpty()) {
        VEK_LOG_INFO(4343, Category, "Returned result list is empty");
        return;
    }
    const QString removed = firstRow(rows).value(0).toString();
    // The answer names the folder; a path or "..", whatever the module's rows hold, must not reach outside
    // the packages directory.
    if (!removeFolder(removed))
        VEK_LOG_WARNING(4344, Category, "Removing download folder failed", { "folder", removed });
    // Reached even when the folder could not be deleted, because the module has already answered
    // for the record by then.
    setModified();
}

bool PackageDb::saveResultTemplate(const QString &hash, const QString &templ)
{
    static const QRegularExpression hashPattern(QStringLiteral("[0-9a-fA-F]{64}"));
    VEK_LOG_DEBUG(5062, TemplateCategory, "Start saving result template", { "hash", hash }, { "template", templ });
    if (!hashPattern.match(hash).hasMatch()) {
        VEK_LOG_WARNING(5063, TemplateCategory, "Invalid template hash", { "hash", hash });
        return false;
    }
    // Empty text is refused because getResultTemplate returns an empty string for a failed
    // command, and its callers could not tell the two apart.
    if (templ.isEmpty()) {
        VEK_LOG_WARNING(5064, TemplateCategory, "Template is empty", { "hash", hash });
        return false;
    }
    if (!run(QStringLiteral("engine.saveResultTemplate"), { hash, templ }, nullptr, Log::Error, 5065,
            "Can not save scanning result preference", { { "hash", hash }, { "templ", templ } }, TemplateCategory))
        return false;
    VEK_LOG_DEBUG(5066, TemplateCategory, "Save result template successfully", { "hash", hash }, { "template", templ });
    return true;
}

bool PackageDb::updateConfiguration(const QString &engineId, const QString &configuration)
{
    // Replaces the configuration for all API versions of the engine, since the generic id is the
    // key.
    return run(QStringLiteral("engine.updateConfiguration"), { instance(), genericEngineId(engineId), configuration },
        nullptr, Log::Error, 1836, "Updating engine configuration failed",
        { { "engineId", engineId }, { "configuration", configuration } });
}

bool PackageDb::pinEngine(const QString &engineId, bool pinned)
{
    QVariantList rows;
    if (!run(QStringLiteral("engine.pinEngine"),
            { instance(), genericEngineId(engineId), type(), byte(pinned ? 1 : 0) }, &rows, Log::Error, 3415,
            "Set engine pinned state has failed"))
        return false;
    // The command can succeed and still not pin or unpin anything; only text in the first cell of
    // the answer counts as done.
    return !firstRow(rows).value(0).toString().isEmpty();
}

bool PackageDb::updateEngineSchema(const QString &engineId, const QString &schema)
{
    return run(QStringLiteral("engine.updateEngineSchema"), { instance(), genericEngineId(engineId), schema }, nullptr,
        Log::Error, 3044, "Updating engine schema failed", { { "schema", schema } });
}

qint32 PackageDb::toggleEngineOff(const QString &engineId, PackageState targetState)
{
    QVariantList rows;
    // The state list comes before the engine id here, while toggleEngineOn has the engine id in
    // that place. Disabled is not in the list of states to switch off.
    if (!run(QStringLiteral("engine.toggleEngineOff"),
            { instance(), type(),
                stateList({ PackageState::Downloaded, PackageState::Staging, PackageState::Production,
                    PackageState::TemporarilyFailed, PackageState::PermanentlyFailed }),
                genericEngineId(engineId), stateByte(targetState) },
            &rows, Log::Error, 1603, "Disabling engine failed", { { "engineId", engineId } }))
        return 0;
    setModified();
    // The first cell is read as a number. A result of 0 can mean a failed command, an answer
    // without rows or a real 0; only the first is logged.
    return firstRow(rows).value(0).toInt();
}

qint32 PackageDb::toggleEngineOn(const QString &engineId, PackageState targetState)
{
    QVariantList rows;
    if (!run(QStringLiteral("engine.toggleEngineOn"),
            { instance(), type(), genericEngineId(engineId), stateByte(targetState),
                stateByte(PackageState::Disabled) },
            &rows, Log::Error, 4834, "Enabling engine failed", { { "engineId", engineId } }))
        return 0;
    // Set after every successful command, even if the number returned is 0.
    setModified();
    return firstRow(rows).value(0).toInt();
}

void PackageDb::updateEngineDependencyInfoById(
    const QString &engineId, const QString &packageVersion, const QString &engineDependencyInfo)
{
    // Engine id and version lead the arguments, with instance and type at the end. The id is the
    // full one, because dependency information belongs to one particular package version.
    run(QStringLiteral("engine.updateEngineDependencyInfoById"),
        { engineId, packageVersion, engineDependencyInfo, instance(), type() }, nullptr, Log::Error, 5118,
        "Updating engine's dependency information failed", { { "engineId", engineId } });
}

void PackageDb::updateArchive(const QString &folder, const PackageDescriptor &descriptor)
{
    // Archive name, engine name and engine type come from the descriptor, so it has to be parsed
    // before this call. The folder identifies the record and goes last.
    run(QStringLiteral("engine.updateArchive"),
        { instance(), type(), descriptor.archiveName(), descriptor.engineName(), descriptor.engineType(), folder },
        nullptr, Log::Error, 253, "Updating package archive failed", { { "packageFolder", folder } });
}

bool PackageDb::updateState(const QString &folder, PackageState state)
{
    if (!run(QStringLiteral("engine.updateState"), { instance(), type(), stateByte(state), folder }, nullptr,
            Log::Error, 252, "Updating package state failed", { { "packageFolder", folder } }))
        return false;
    // Skipped after a failure, so a state that was not written does not mark the data as modified.
    setModified();
    return true;
}

bool PackageDb::fetchDownloaded(const QString &engineId, const QString &packageVersion)
{
    QVariantList rows;
    run(QStringLiteral("engine.fetchDownloaded"),
        { instance(), type(), engineId, packageVersion, stateByte(PackageState::Downloading),
            stateByte(PackageState::ContentInvalid), stateByte(PackageState::DownloadFailed) },
        &rows, Log::Error, 428, "Check package was downloaded status failed");
    // A failed query also reads as not present. fetchUpdatable then goes on to its own command,
    // which answers false if it fails too.
    return !rows.isEmpty();
}

bool PackageDb::isBrandNewPackage(const QString &id)
{
    // Looks across all API versions: with a folder of "eng_3_linux" in one of the listed states,
    // "eng_4_linux" is not brand new.
    return selectLatestFolderById(id, false).isEmpty();
}

bool PackageDb::isPackageDisabled(const QString &engineId)
{
    VEK_LOG_DEBUG(929, Category, "Checking if package is disabled", { "engineId", engineId });
    // No version is given, and a missing record shows as an empty engineId in the default Package.
    return !fetchPackageOfEngine(engineId, PackageState::Disabled, QString()).engineId.isEmpty();
}

bool PackageDb::setStateByEngineId(const QString &engineId, PackageState state, bool exactId)
{
    const QString folder = selectLatestFolderById(engineId, exactId);
    // Without a matching folder no command is sent and the result is false. Only the one folder
    // found is updated, even if the engine has several packages.
    return !folder.isEmpty() && updateState(folder, state);
}

void PackageDb::removeDownloadFolder(const QString &folder)
{
    if (!removeFolder(folder))
        VEK_LOG_WARNING(4838, Category, "Removing download folder failed", { "folder", folder });
}

bool PackageDb::removeFolder(const QString &folder) const
{
    // A folder that is already gone counts as success, so removing twice raises no warning. The
    // name is resolved below the packages directory.
    const FolderRemoval removal = removeFolderBelow(QDir(m_packagesDir), folder);
    return removal == FolderRemoval::Removed || removal == FolderRemoval::Absent;
}

} // namespace vek::update
