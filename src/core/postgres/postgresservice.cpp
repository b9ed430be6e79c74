#include "core/postgres/postgresservice.h"

#include "common/base/commonfunctions.h"
#include "common/base/exception.h"
#include "common/base/folderhandle.h"
#include "common/config/coreconfigloader.h"
#include "common/log/log.h"
#include "common/platform/serveraccount.h"
#include "common/platform/servicecontrol.h"
#include "core/postgres/deploymentid.h"
#include "core/postgres/postgresinfofile.h"

#include <QAtomicInteger>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QTimeZone>
#include <QUuid>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace vek::core {

const QString PostgresService::ServiceName = QStringLiteral("tarvex-postgresql");

namespace {

const QString ProbeConnectionName = QStringLiteral("svcore_connection");
const QString ConfigFileName = QStringLiteral("postgresql.conf");
const QString PidFileName = QStringLiteral("postmaster.pid");
const QString LogFolderName = QStringLiteral("log");
const int ProcessWaitMs = 30000;
// The server's PID file holds a few short lines.
constexpr qint64 PidFileMaxBytes = 4096;

// Keeps connection names unique even within one millisecond.
QAtomicInteger<quint64> connectionCounter;

QString percentEncode(const QString &text)
{
    return QString::fromLatin1(text.toUtf8().toPercentEncoding());
}

QString randomPassword()
{
    return QString::fromLatin1(QUuid::createUuid().toRfc4122().toHex());
}

// The probe and the user connections hand the driver the same settings.
void configure(QSqlDatabase &db, const PostgresInfo &info, const QString &dbName)
{
    db.setHostName(info.host);
    db.setPort(info.port);
    db.setDatabaseName(dbName);
    db.setUserName(info.user);
    db.setPassword(QString::fromLocal8Bit(info.password.toUtf8()));
    // libpq waits for ever by default, and the thread that starts the core waits with it.
    db.setConnectOptions(QStringLiteral("connect_timeout=%1").arg(PostgresService::ConnectTimeoutSeconds));
}

} // namespace

PostgresService::PostgresService(
    CoreConfigLoader *loader, bool useLogger, bool stopOnExit, std::unique_ptr<platform::ServiceControl> control)
    : m_loader(loader)
    , m_useLogger(useLogger)
    , m_stopOnExit(stopOnExit)
    , m_control(std::move(control))
{
    if (m_loader) {
        const int mode = m_loader->dbMode();
        m_sharedMode = mode == 2 || mode == 4;
    }
}

PostgresService::~PostgresService()
{
    releaseCheckedConnection();
    if (!m_startedByThis && !m_stopOnExit)
        return;
    // Nothing may leave a destructor: a stop that cannot even be set up is logged and the object goes.
    try {
        if (!m_sharedMode)
            stopService();
        if (m_stopAlsoWhenShared)
            stopService();
    } catch (const Exception &e) {
        log(QStringLiteral("Could not stop postgres service"), e.message(), Error);
    } catch (const std::exception &e) {
        log(QStringLiteral("Could not stop postgres service"), QString::fromLocal8Bit(e.what()), Error);
    }
}

platform::ServiceControl &PostgresService::control()
{
    if (!m_control)
        m_control = platform::ServiceControl::createDefault(m_loader ? m_loader->runtimeDirectory() : QDir::tempPath());
    return *m_control;
}

int PostgresService::locationType(const QString &type)
{
    return type == QLatin1String("1") || type == QLatin1String("local") ? 1 : 2;
}

void PostgresService::log(const QString &message, const QString &detail, int level) const
{
    if (m_useLogger) {
        if (level == Error)
            VEK_LOG(Log::Error, 4084, "core.postgres", "Postgres issue", { "error", message }, { "param", detail });
        else if (level == Debug)
            VEK_LOG(Log::Debug, 4465, "core.postgres", "Postgres debug", { "info", message }, { "param", detail });
        else
            VEK_LOG(Log::Info, 4085, "core.postgres", "Postgres info", { "info", message }, { "param", detail });
        return;
    }
    if (!m_consoleOutput)
        return;
    const char *tag = level == Error ? "Postgres error: " : level == Debug ? "Postgres debug: " : "Postgres info: ";
    const QByteArray line = tag + message.toUtf8() + ", " + detail.toUtf8() + '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fflush(stdout);
}

bool PostgresService::loadInfo(bool preferShared, QVariantMap *decoded)
{
    const PostgresInfoFile::LoadResult result = PostgresInfoFile::load(m_cipher, m_loader->postgresInfoFilePath(),
        m_loader->postgresSharedInfoFilePath(), m_loader->postgresKeyFilePath(), preferShared);
    m_infoPath = result.path;
    m_infoFileUnreadable = result.existsUnusable;
    m_infoReadError = result.ok ? QString() : result.error + QStringLiteral(", ") + result.detail;
    *decoded = result.map;
    m_info = result.info;
    if (!result.ok)
        log(result.error, result.detail, Error);
    return result.ok;
}

bool PostgresService::writeInfoFile(const QString &path)
{
    QString error;
    if (PostgresInfoFile::write(m_cipher, m_info, path, &error))
        return true;
    // A file that was there but could not be read is kept: say so, with the reason the read gave.
    if (m_infoFileUnreadable && path == m_infoPath)
        log(error, path + QStringLiteral(": ") + m_infoReadError, Error);
    else
        log(QStringLiteral("Could not open file for write"),
            error.isEmpty() ? path : path + QStringLiteral(": ") + error, Error);
    return false;
}

void PostgresService::resolvePaths()
{
    m_postgresDirectory = m_loader->postgresDirectory();
    m_binDirectory = QDir(m_postgresDirectory).filePath(QStringLiteral("bin"));
    m_pgCtlPath = QDir(m_binDirectory).filePath(QStringLiteral("pg_ctl"));
    m_initdbPath = QDir(m_binDirectory).filePath(QStringLiteral("initdb"));
    m_dataDirectory = QDir(m_loader->dataDirectory()).absoluteFilePath(QStringLiteral("pg_data"));
}

bool PostgresService::start(bool regenerateConfig, bool preferSharedInfo, bool consoleOutput)
{
    QVariantMap decoded;
    takeRecord(preferSharedInfo, consoleOutput, &decoded);
    takeConnectionCount();
    fillIdentifiers();
    if (!ensureDatabaseName())
        return false;
    resolvePaths();
    if (m_location == 1 && !bringUpLocalServer(regenerateConfig))
        return false;
    decideUpgrade(decoded);
    return true;
}

// Steps 1 to 4: the record as read (defaults when it could not be), and the flags taken from it.
void PostgresService::takeRecord(bool preferShared, bool consoleOutput, QVariantMap *decoded)
{
    loadInfo(preferShared, decoded);
    m_consoleOutput = consoleOutput;
    m_workingDatabaseName = m_info.dbname;
    m_firstSetup = decoded->value(QStringLiteral("postgres_first_setup")).toBool();
    m_upgradeV2Ready = m_info.upgrade_v2_status;
    m_location = locationType(m_info.type);
}

// Step 5.
void PostgresService::takeConnectionCount()
{
    m_info.db_connection = m_loader->dbConnectionCount();
    if (m_info.db_connection < 1)
        throw InvalidValueException(
            QStringLiteral("Invalid total database connections value: %1").arg(m_info.db_connection));
}

// Steps 6 to 8: deployment id, instance name and the private user's name.
void PostgresService::fillIdentifiers()
{
    const QString identity = installationIdentity(m_loader->dataDirectory());
    const QString installationId = identity.mid(deploymentIdPrefixString().size(), 6).toLower();
    if (m_info.deployment_id.isEmpty())
        m_info.deployment_id = installationId;
    if (m_info.instance_name.isEmpty())
        m_info.instance_name = installationId;

    if (m_sharedMode) {
        if (m_loader->instanceName().isEmpty())
            m_loader->setInstanceName(m_info.instance_name);
        m_info.instance_name = m_loader->instanceName();
    }

    m_privateUser = !m_info.private_username.isEmpty()
        ? percentEncode(m_info.private_username)
        : QStringLiteral("usr_%1").arg(QString::fromLatin1(
            QCryptographicHash::hash(m_info.instance_name.toUtf8(), QCryptographicHash::Sha1).toHex()));
}

// Step 9: a first set-up generates the database name and the private password and stores them.
bool PostgresService::ensureDatabaseName()
{
    if (m_workingDatabaseName.isEmpty()) {
        m_workingDatabaseName
            = m_sharedMode ? QStringLiteral("sentavia_core") : QStringLiteral("sentavia_core_") + m_info.instance_name;
        m_info.dbname = m_workingDatabaseName;
        if (m_info.private_password.isEmpty())
            m_info.private_password = randomPassword();
        log(QStringLiteral("Generating database name for the first time"), m_info.dbname, Info);
        return writeInfoFile(m_infoPath);
    }
    log(QStringLiteral("Database name"), m_workingDatabaseName, Info);
    if (!m_info.private_password.isEmpty())
        return true;
    m_info.private_password = randomPassword();
    log(QStringLiteral("Generating private password for the first time"), m_info.dbname, Info);
    return writeInfoFile(m_infoPath);
}

// Step 11: the cluster and its configuration, the service running, and the server answering.
bool PostgresService::bringUpLocalServer(bool regenerateConfig)
{
    if (!QFileInfo::exists(m_dataDirectory) || isDirectoryEmpty(m_dataDirectory)) {
        QString error;
        if (!removeDirectory(m_dataDirectory, &error))
            log(QStringLiteral("Could not cleanup postgres data folder"), m_dataDirectory, Info);
        if (!initCluster())
            return false;
    }
    if (regenerateConfig) {
        QString error;
        const FolderHandle folder = openDataFolder(&error);
        if (!replaceConfig(folder, error))
            return false;
    }
    // A server that answers needs neither the status command nor the wait: both only matter when it
    // does not. Asked through the working database, the answer is also the session that the upgrade
    // check and the first user take, so a run opens one session instead of two.
    if (keepWorkingConnection() || testConnection(QStringLiteral("postgres"))) {
        log(QStringLiteral("Postgresql server is ready"), QString(), Info);
        return true;
    }
    return ensureServiceRunning() && waitUntilReady();
}

// Step 11.3 and 11.4.
bool PostgresService::ensureServiceRunning()
{
    const platform::ServiceCommandResult status = control().status(m_pgCtlPath, m_dataDirectory, ProcessWaitMs);
    QString statusText = status.output;
    statusText.replace(QStringLiteral("\r\n"), QStringLiteral(". "));
    log(QStringLiteral("Postgres service status: %1").arg(statusText), QString(), Info);
    if (status.exitCode == 0)
        return true;
    if (status.exitCode != 3)
        return false;
    if (control().exists(ServiceName)) {
        log(QStringLiteral("Unregistering old postgres service..."), QString(), Info);
        unregisterService();
    }
    registerService();
    return startService();
}

// Step 11.5 and 11.6: probes for a bounded time, then one restart of the service.
bool PostgresService::waitUntilReady()
{
    QElapsedTimer timer;
    timer.start();
    int tries = 0;
    while (!testConnection(QStringLiteral("postgres"))) {
        if (tries >= m_timing.readyTries || timer.elapsed() > m_timing.readyLimitMs)
            break;
        QThread::msleep(static_cast<unsigned long>(m_timing.readyIntervalMs));
        ++tries;
        log(QStringLiteral("Trying to connect to database, try count: %1").arg(tries), QString(), Info);
    }
    if (testConnection(QStringLiteral("postgres"))) {
        log(QStringLiteral("Postgresql server is ready"), QString(), Info);
        return true;
    }
    log(QStringLiteral("Failed to connect to postgres server, trying to restart the service..."), QString(), Info);
    stopService();
    // The stop removed the registration; the start needs it back.
    registerService();
    return startService();
}

// Steps 12 to 14.
void PostgresService::decideUpgrade(const QVariantMap &decoded)
{
    if (decoded.value(QStringLiteral("is_need_db_upgrade")).toBool())
        m_needUpgrade = true;
    else
        checkDatabaseUpgrade();
    log(QStringLiteral("Upgrade database status: %1").arg(m_needUpgrade ? 1 : 0), QString(), Info);
    if (m_needUpgrade)
        m_upgradeV2Ready = true;
}

bool PostgresService::connect(QSqlDatabase *db, const QString &dbName, QString *connectionName, bool reportFailure)
{
    // The upgrade check's connection to this database is handed on rather than a second one opened: each
    // costs an authentication and a server process.
    if (!m_checkedConnection.isEmpty() && m_checkedDatabase == dbName && m_checkedThread == QThread::currentThread()) {
        const QString name = std::exchange(m_checkedConnection, QString());
        *db = QSqlDatabase::database(name, false);
        if (db->isOpen()) {
            if (connectionName)
                *connectionName = name;
            return true;
        }
        *db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
    }
    const QString name = QStringLiteral("svcore_connection_%1_%2")
                             .arg(QDateTime::currentMSecsSinceEpoch())
                             .arg(connectionCounter.fetchAndAddRelaxed(1));
    if (connectionName)
        *connectionName = name;
    *db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
    configure(*db, m_info, dbName);
    if (db->open())
        return true;
    if (reportFailure)
        log(QStringLiteral("Could not connecting to postgres server, dbname = %1").arg(dbName), m_info.host, Error);
    return false;
}

bool PostgresService::testConnection(const QString &dbName)
{
    bool open = false;
    try {
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), ProbeConnectionName);
            configure(db, m_info, dbName);
            open = db.open();
            db.close();
        }
        QSqlDatabase::removeDatabase(ProbeConnectionName);
    } catch (const std::exception &e) {
        log(QStringLiteral("Error when checking connection, dbname = %1, error = ").arg(dbName)
                + QString::fromLocal8Bit(e.what()),
            m_info.host, Error);
        return false;
    } catch (...) {
        log(QStringLiteral("Error when checking connection, unknow error"), m_info.host, Error);
        return false;
    }
    return open;
}

// QPSQL prepares a statement on the server and drops it again: three round trips. The table test is
// prepared once for every schema; statements that carry only constants and an integer are sent as they are.
bool PostgresService::tableExists(QSqlQuery &check, const QString &schema, const QString &table)
{
    check.bindValue(0, schema);
    check.bindValue(1, table);
    if (!check.exec())
        throw Exception(QStringLiteral("Error while checking table existence. Table: %1.%2 Detail: %3")
                            .arg(schema, table, check.lastError().text()));
    return check.next() && check.value(0).toBool();
}

void PostgresService::runUpgradeCheck(const QString &connectionName)
{
    QSqlDatabase db = QSqlDatabase::database(connectionName, false);
    QSqlQuery query(db);
    query.prepare(QStringLiteral("SELECT instance_id FROM register.instance where instance_name = ?"));
    query.addBindValue(m_loader->instanceName());
    bool found = query.exec() && query.next();
    if (!found) {
        if (m_sharedMode) {
            m_needUpgrade = false;
            throw Exception(QStringLiteral("instance_name doesnt exist"));
        }
        log(QStringLiteral("DBMode is standalone, checking for deploymentId"), QString(), Info);
        query.bindValue(0, m_info.deployment_id);
        found = query.exec() && query.next();
        if (!found) {
            m_needUpgrade = false;
            throw Exception(QStringLiteral("deploymentId doesnt exist"));
        }
    }
    // An integer written into the text cannot change the statement.
    const QString filter = QStringLiteral("WHERE instance_id=%1").arg(query.value(0).toLongLong());

    QSqlQuery check(db);
    check.prepare(QStringLiteral("select exists (select from pg_tables where schemaname = ? and tablename = ?);"));
    for (auto it = RequiredSchemaVersions.cbegin(); it != RequiredSchemaVersions.cend(); ++it) {
        if (!tableExists(check, it.key(), QStringLiteral("schema_version")))
            continue;
        // Schema names come from the constant table.
        QSqlQuery version(db);
        if (version.exec(QStringLiteral("SELECT version from %1.schema_version %2;").arg(it.key(), filter))
            && version.next() && version.value(0).toInt() < it.value()) {
            m_needUpgrade = true;
            break;
        }
    }

    QSqlQuery columns(db);
    if (!columns.exec(QStringLiteral("SELECT 1 FROM information_schema.columns WHERE table_schema = 'warehouse' "
                                     "AND table_name = 'control_schema_version' AND column_name = 'instance_id';")))
        throw Exception(columns.lastError().text());
    const bool perInstance = columns.next();
    QSqlQuery version(db);
    const QString versionSql = QStringLiteral("SELECT version FROM warehouse.control_schema_version")
        + (perInstance ? QStringLiteral(" ") + filter : QString()) + QStringLiteral(";");
    if (version.exec(versionSql) && version.next() && version.value(0).toInt() < 3)
        m_needUpgrade = true;
}

void PostgresService::checkDatabaseUpgrade()
{
    log(QStringLiteral("Checking for database upgrade"), QString(), Info);
    // A kept session of another database or thread is of no use here; connect takes a matching one.
    if (m_checkedDatabase != m_workingDatabaseName || m_checkedThread != QThread::currentThread())
        releaseCheckedConnection();
    QString connectionName;
    bool open = false;
    {
        QSqlDatabase db;
        try {
            if (!connect(&db, m_workingDatabaseName, &connectionName, false)) {
                m_needUpgrade = false;
                throw Exception(QStringLiteral("Can't create connection"));
            }
            open = true;
            runUpgradeCheck(connectionName);
        } catch (const Exception &e) {
            log(e.message(), QString(), Info);
        }
        // Outside a transaction a failed statement leaves the session usable: the next connect to the
        // same database takes it.
        open = open && db.isOpen();
        if (!open)
            db.close();
    }
    if (open)
        keepConnection(connectionName);
    else
        QSqlDatabase::removeDatabase(connectionName);
}

bool PostgresService::keepWorkingConnection()
{
    releaseCheckedConnection();
    QString name;
    bool open = false;
    {
        QSqlDatabase db;
        open = connect(&db, m_workingDatabaseName, &name, false);
    }
    if (!open) {
        QSqlDatabase::removeDatabase(name);
        return false;
    }
    keepConnection(name);
    return true;
}

void PostgresService::keepConnection(const QString &name)
{
    m_checkedConnection = name;
    m_checkedDatabase = m_workingDatabaseName;
    m_checkedThread = QThread::currentThread();
}

void PostgresService::releaseCheckedConnection()
{
    if (!m_checkedConnection.isEmpty())
        QSqlDatabase::removeDatabase(std::exchange(m_checkedConnection, QString()));
}

QVariantMap PostgresService::infoMap() const
{
    QVariantMap map = m_info.toMap();
    map.insert(QStringLiteral("mode"), m_loader ? m_loader->dbMode() : 1);
    map.insert(QStringLiteral("private_user"), m_privateUser);
    map.insert(QStringLiteral("privileges_version"), 1);
    return map;
}

bool PostgresService::clearUpgradeFlag()
{
    m_info.is_need_db_upgrade = false;
    return writeInfoFile(m_loader->postgresInfoFilePath());
}

void PostgresService::setUpgradeV2Status(bool status, const QString &version)
{
    m_info.upgrade_v2_status = status;
    if (!version.isEmpty())
        m_info.core_version = version;
    writeInfoFile(m_loader->postgresInfoFilePath());
}

bool PostgresService::initCluster()
{
    const platform::ServerAccount account = platform::ServerAccount::current();
    if (!account.isValid()) {
        log(QStringLiteral("Can not create database cluster for the first time"), account.errorString(), Error);
        return false;
    }
    // The server account owns its data directory; initdb fills an existing empty one.
    QString error;
    if (!prepareDataFolder(account, &error)) {
        log(QStringLiteral("Can not create database cluster for the first time"), error, Error);
        return false;
    }

    // The password goes to initdb through a file only the server account can read, removed on every path.
    QTemporaryDir passwordDir(QDir::temp().filePath(QStringLiteral("tarvex-initdb-XXXXXX")));
    const QString passwordPath = passwordDir.filePath(QStringLiteral("password.data"));
    {
        QFile file(passwordPath);
        if (!passwordDir.isValid()
            || !file.open(
                QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
            log(QStringLiteral("Can not open file for write"), passwordPath, Error);
            return false;
        }
        file.write(m_info.password.toUtf8());
        account.takeOwnership(file.handle());
    }
    // Only the file goes to the server account: a folder of its own would let it swap the entries that root
    // removes afterwards. The folder only lets it through.
    if (account.dropsPrivileges())
        ::chmod(QFile::encodeName(passwordDir.path()).constData(), 0711);

    log(QStringLiteral("Creating postgres database cluster for the first time..."), QString(), Info);
    PostgresProcess process;
    account.prepare(process);
    process.setWorkingDirectory(QFileInfo(m_postgresDirectory).absoluteFilePath());
    process.start(m_initdbPath,
        { QStringLiteral("-D"), m_dataDirectory, QStringLiteral("--username=%1").arg(m_info.user),
            QStringLiteral("--pwfile=%1").arg(passwordPath), QStringLiteral("--encoding=UTF8"), QStringLiteral("-A"),
            QStringLiteral("scram-sha-256") },
        QIODevice::ReadWrite);
    if (!process.waitForStarted(5000)) {
        const QString output = QString::fromUtf8(process.readAllStandardOutput());
        QFile::remove(passwordPath);
        log(QStringLiteral("Can not create database cluster for the first time"),
            output.isEmpty() ? process.errorString() : output, Error);
        return false;
    }
    process.closeWriteChannel();
    while (process.state() != QProcess::NotRunning)
        process.waitForFinished(3000);
    QFile::remove(passwordPath);

    const QString errors = QString::fromUtf8(process.readAllStandardError());
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        log(QStringLiteral("Can not create database cluster for the first time"),
            errors.isEmpty() ? QString::fromUtf8(process.readAllStandardOutput()) : errors, Error);
        return false;
    }
    if (!errors.isEmpty())
        log(errors, QString(), Info);
    else
        log(QStringLiteral("Creating postgres database cluster successful"), QString(), Info);
    return true;
}

QString PostgresService::readConfigTemplate()
{
    QFile file(QStringLiteral(":/postgres.tpl"));
    if (!file.open(QIODevice::ReadOnly)) {
        log(QStringLiteral("Opened Postgres config file template fail"), QString(), Info);
        return QString();
    }
    log(QStringLiteral("Opened Postgres config file template"), QString(), Info);
    return QString::fromLatin1(file.readAll());
}

QString PostgresService::renderConfig(const QString &templateText, const QString &dataDirectory,
    const QString &timeZoneId, const QString &postgresDirectory, int port)
{
    const QString quotedZone
        = QLatin1Char('\'') + (timeZoneId.isEmpty() ? QStringLiteral("UTC") : timeZoneId) + QLatin1Char('\'');
    QString text = templateText;
    text.replace(QStringLiteral("%MAXCONNECTION%"), QStringLiteral("100"))
        .replace(QStringLiteral("%SHAREBUFFER%"), QStringLiteral("128MB"))
        .replace(QStringLiteral("%OS%"), QStringLiteral("posix"))
        .replace(QStringLiteral("%MAXWALSIZE%"), QStringLiteral("1GB"))
        .replace(QStringLiteral("%MINWALSIZE%"), QStringLiteral("80MB"))
        .replace(QStringLiteral("%LODDICTIONARY%"), QLatin1Char('\'') + dataDirectory + QStringLiteral("/log'"))
        .replace(QStringLiteral("%TIMEZONE%"), quotedZone)
        .replace(QStringLiteral("%INCLUDEDIR%"),
            QLatin1Char('\'') + QFileInfo(postgresDirectory).absoluteFilePath() + QLatin1Char('\''))
        .replace(QStringLiteral("%PG_PORT%"), QString::number(port));
    return text;
}

namespace {

// What the server itself refuses in its data folder: access of others, or its group's writing.
constexpr mode_t OpenToOthers = S_IWGRP | S_IRWXO;

QString notTheAccounts(uid_t owner, uid_t account)
{
    return QStringLiteral("it is owned by user %1, not by the server account (user %2)").arg(owner).arg(account);
}

// The data folder at path held, with its status in *info; why not in *error.
FolderHandle holdDataFolder(const QString &path, Links links, struct stat *info, QString *error)
{
    QString why;
    FolderHandle folder(path, links, &why);
    if (folder.isOpen() && ::fstat(folder.descriptor(), info) == 0)
        return folder;
    if (folder.isOpen())
        why = qt_error_string(errno);
    *error = QStringLiteral("the data folder %1 cannot be opened: %2").arg(path, why);
    return FolderHandle();
}

QString refusal(const QString &path, const QString &why)
{
    return QStringLiteral("the data folder %1 is refused: %2").arg(path, why);
}

// Only root can change where path leads when every folder that an entry on the way is looked up in, a link's
// target included, is root's and written by root alone (in a sticky one others may write, but not replace an
// entry of root's). Answers why not, empty when so, with the status of where path leads in *end.
QString whereOthersCanRedirect(const QString &path, struct stat *end)
{
    const auto failed = [](const QString &where) {
        const int code = errno;
        return where + QStringLiteral(": ") + qt_error_string(code);
    };
    // As many links as the kernel follows.
    constexpr int MaxLinks = 40;
    int links = 0;
    QStringList pending = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // The way so far, without a link on it: its parent is the one ".." leads to.
    QString at = QStringLiteral("/");
    while (!pending.isEmpty()) {
        const QString name = pending.takeFirst();
        if (name == QLatin1String("."))
            continue;
        if (name == QLatin1String("..")) {
            at = QFileInfo(at).path();
            continue;
        }
        const QString entry = at.endsWith(QLatin1Char('/')) ? at + name : at + QLatin1Char('/') + name;
        struct stat folder;
        if (::lstat(QFile::encodeName(at).constData(), &folder) != 0)
            return failed(at);
        struct stat info;
        if (::lstat(QFile::encodeName(entry).constData(), &info) != 0)
            return failed(entry);
        const bool othersWrite = (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        const bool keptForRoot = (folder.st_mode & S_ISVTX) != 0 && info.st_uid == 0;
        if (folder.st_uid != 0 || (othersWrite && !keptForRoot))
            return QStringLiteral("other accounts may change %1 on the way to it").arg(at);
        if (!S_ISLNK(info.st_mode)) {
            at = entry;
            continue;
        }
        errno = ELOOP;
        char target[PATH_MAX];
        const ssize_t size
            = ++links > MaxLinks ? -1 : ::readlink(QFile::encodeName(entry).constData(), target, sizeof target);
        if (size < 0)
            return failed(entry);
        const QString to = QFile::decodeName(QByteArray(target, static_cast<int>(size)));
        if (to.startsWith(QLatin1Char('/')))
            at = QStringLiteral("/");
        pending = to.split(QLatin1Char('/'), Qt::SkipEmptyParts) + pending;
    }
    if (::stat(QFile::encodeName(at).constData(), end) != 0)
        return failed(at);
    return QString();
}

} // namespace

bool PostgresService::writeConfig()
{
    QString error;
    const FolderHandle folder = openDataFolder(&error);
    return writeConfigIn(folder, error);
}

bool PostgresService::replaceConfig(const FolderHandle &folder, const QString &openError)
{
    // The old file goes as a name of the folder held: a link there goes as a link.
    if (folder.isOpen())
        folder.remove(ConfigFileName);
    return writeConfigIn(folder, openError);
}

// The server writes its start-up log into a folder of its account below the data folder, made through the folder
// held: a link put at the data folder's path since leads nowhere else.
void PostgresService::makeLogFolder(const FolderHandle &dataFolder) const
{
    const FolderHandle logs = dataFolder.makeFolder(LogFolderName, 0700);
    if (logs.isOpen())
        platform::ServerAccount::current().takeOwnership(logs.descriptor());
}

bool PostgresService::writeConfigIn(const FolderHandle &folder, const QString &openError)
{
    // Without its configuration the server does not start.
    const auto fail = [this](const QString &why) {
        log(QStringLiteral("Can't create postgres config file"), why, Error);
        return false;
    };
    if (m_info.port < 1 || m_info.port > 65535)
        return fail(QStringLiteral("invalid port %1").arg(m_info.port));
    const QString templateText = readConfigTemplate();
    if (templateText.isEmpty())
        return fail(QStringLiteral("the template is missing"));
    const QString text = renderConfig(templateText, m_dataDirectory, QString::fromUtf8(QTimeZone::systemTimeZoneId()),
        m_postgresDirectory, m_info.port);
    if (!folder.isOpen())
        return fail(openError);
    // The server account writes the data folder and may have put a link at the name meanwhile: the file is
    // made new beside nothing, and handed over through its descriptor.
    QFile file;
    const QString error = folder.createFile(ConfigFileName, 0666, file, QIODevice::WriteOnly);
    if (!file.isOpen())
        return fail(error);
    file.write(text.toUtf8());
    file.flush();
    platform::ServerAccount::current().takeOwnership(file.handle());
    return true;
}

// The data folder's path is the administrator's, a link on it too (a cluster moved to another disk); what lies
// inside is the server account's and is reached without following a link. Where the path leads must be what the
// server itself takes for a data folder, the account's own and closed to others: the account may replace its
// folder below one it writes by a link to any other, which is then neither written, read nor signalled through.
FolderHandle PostgresService::openDataFolder(QString *error) const
{
    const platform::ServerAccount account = platform::ServerAccount::current();
    if (!account.isValid()) {
        *error = refusal(m_dataDirectory, account.errorString());
        return FolderHandle();
    }
    struct stat info;
    FolderHandle folder = holdDataFolder(m_dataDirectory, Links::Follow, &info, error);
    if (!folder.isOpen())
        return folder;
    QString why;
    if (info.st_uid != account.uid())
        why = notTheAccounts(info.st_uid, account.uid());
    else if ((info.st_mode & OpenToOthers) != 0)
        why = QStringLiteral("it is open to other accounts (mode 0%1)")
                  .arg(info.st_mode & 07777, 3, 8, QLatin1Char('0'));
    if (why.isEmpty())
        return folder;
    *error = refusal(m_dataDirectory, why);
    return FolderHandle();
}

// A new cluster's folder, made here or there already (its path may lead to another disk), is given to the server
// account through its descriptor. One of the account's is taken, and one of root's that only root can have led
// the path to; one of another account is not taken over, nor one of root's that the account may have linked to.
bool PostgresService::prepareDataFolder(const platform::ServerAccount &account, QString *error) const
{
    QDir().mkpath(QFileInfo(m_dataDirectory).path());
    const bool made = ::mkdir(QFile::encodeName(m_dataDirectory).constData(), 0700) == 0;
    const int makeError = made ? 0 : errno;
    if (!made && makeError != EEXIST) {
        *error
            = QStringLiteral("the data folder %1 cannot be made: %2").arg(m_dataDirectory, qt_error_string(makeError));
        return false;
    }
    // The folder just made is taken as it is: a link put at its name since is not followed.
    struct stat info;
    const FolderHandle folder = holdDataFolder(m_dataDirectory, made ? Links::Refuse : Links::Follow, &info, error);
    if (!folder.isOpen())
        return false;
    QString why;
    if (info.st_uid != account.uid() && info.st_uid != ::geteuid())
        why = notTheAccounts(info.st_uid, account.uid());
    else if (info.st_uid != account.uid() && !made) {
        struct stat end;
        why = whereOthersCanRedirect(m_dataDirectory, &end);
        if (why.isEmpty() && (end.st_dev != info.st_dev || end.st_ino != info.st_ino))
            why = QStringLiteral("its path led to another folder meanwhile");
        if (!why.isEmpty())
            why = notTheAccounts(info.st_uid, account.uid()) + QStringLiteral(", and ") + why;
    }
    if (!why.isEmpty()) {
        *error = refusal(m_dataDirectory, why);
        return false;
    }
    if (::fchmod(folder.descriptor(), 0700) != 0 || !account.takeOwnership(folder.descriptor())) {
        const int code = errno;
        *error = QStringLiteral("cannot prepare %1: %2").arg(m_dataDirectory, qt_error_string(code));
        return false;
    }
    return true;
}

void PostgresService::registerService()
{
    control().registerService(ServiceName, m_pgCtlPath, m_dataDirectory, m_info.port);
}

bool PostgresService::startService()
{
    QString error;
    const FolderHandle folder = openDataFolder(&error);
    if (!replaceConfig(folder, error))
        return false;
    if (testConnection(QStringLiteral("postgres")) || testConnection(m_workingDatabaseName)) {
        log(QStringLiteral("Postgres server is already started"), QString(), Info);
        return true;
    }
    log(QStringLiteral("Starting tarvex postgresql service..."), QString(), Info);
    makeLogFolder(folder);
    control().start(ServiceName);

    bool answered = testConnection(QStringLiteral("postgres"));
    for (int tries = 1; !answered && tries <= m_timing.serviceStartTries; ++tries) {
        QThread::msleep(static_cast<unsigned long>(m_timing.serviceStartIntervalMs));
        log(QStringLiteral("Trying to connect to database, try count: %1").arg(tries), QString(), Info);
        answered = testConnection(QStringLiteral("postgres"));
    }
    answered = testConnection(QStringLiteral("postgres"));
    m_startedByThis = true;
    if (!answered) {
        log(QStringLiteral("Failed to connect to postgres server, giving up"), QString(), Info);
        return false;
    }
    log(QStringLiteral("Starting postgres service successful"), QString(), Info);
    return true;
}

void PostgresService::stopService()
{
    control().stop(ServiceName);
    // The server account writes the data folder: what lies at the name may be a link, a FIFO or without end.
    QString error;
    const FolderHandle folder = openDataFolder(&error);
    QByteArray content;
    if (folder.isOpen())
        error = folder.contains(PidFileName) ? folder.readFile(PidFileName, PidFileMaxBytes, &content) : QString();
    else if (!QFileInfo::exists(m_dataDirectory))
        error.clear(); // no cluster, no server to stop
    const QString pidPath = m_dataDirectory + QLatin1Char('/') + PidFileName;
    if (!error.isEmpty() && m_useLogger)
        VEK_LOG_WARNING(
            5420, "core.postgres", "Postgres pid file not read", { "filePath", pidPath }, { "error", error });
    else if (!error.isEmpty())
        log(QStringLiteral("Postgres pid file not read"), pidPath + QStringLiteral(": ") + error, Error);
    const QString line = QString::fromLatin1(content.split('\n').constFirst()).trimmed();
    bool ok = false;
    const qint64 pid = line.toLongLong(&ok);
    if (!line.isEmpty() && ok) {
        const platform::ServiceCommandResult result = control().kill(pid, m_dataDirectory, ProcessWaitMs);
        log(QStringLiteral("Forcibly kill postgres service process. PID: %1.").arg(pid), result.output, Info);
    }
    unregisterService();
}

void PostgresService::unregisterService()
{
    control().stop(ServiceName);
    const int exitCode = control().unregisterService(ServiceName, m_pgCtlPath);
    log(QStringLiteral("Unregister postgres service. Exit code: %1").arg(exitCode), QString(), Info);
}

void PostgresService::connectionFailedPermanently_slot()
{
    if (startService())
        return;
    log(QStringLiteral("Cannot start service. Unregister and register service again then try to start"), QString(),
        Info);
    unregisterService();
    registerService();
    startService();
}

} // namespace vek::core
