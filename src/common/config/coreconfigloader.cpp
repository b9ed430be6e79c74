/*
 * Decides which keys and values the core's configuration may hold, and turns its settings into
 * typed values and file paths. validateCoreConfig() runs a temporary validator over the source and
 * reports failure by exception, while the loader's getters convert one setting at a time without
 * such checks, so validation belongs before their use. Paths build on each other, from the data
 * directory to the storage directories to the databases inside them. Because the data directory
 * and the storage defaults are virtual, an override moves whatever is built on them.
 */
#include "common/config/coreconfigloader.h"

#include "common/base/exception.h"
#include "common/config/commonconfigvalidator.h"
#include "common/config/deploymentmode.h"

#include <QCoreApplication>
#include <QDir>

namespace vek::core {

namespace {

// The core's keys and value checks on top of the common ones.
class CoreConfigValidator : public config::CommonConfigValidator
{
public:
    // These lists add to those the base class fills. A new setting for the core needs its key
    // entered here unless the base already lists it, or a source that sets it fails as having an
    // unknown key. Listing covers the name alone; a limit on the value needs its own test in
    // validate().
    CoreConfigValidator(QSettings *source, config::SourceKind kind)
        : CommonConfigValidator(source, kind)
    {
        addKnownKeys({
            QStringLiteral("global/address"),
            QStringLiteral("global/port"),
            QStringLiteral("internal/nginxlibrarypath"),
            QStringLiteral("internal/nginxprefix"),
            QStringLiteral("logger/nginx_log_rotation"),
            QStringLiteral("global/no_cleanup_installfolder"),
            QStringLiteral("internal/included_rest_config"),
            QStringLiteral("internal/updateurl"),
            QStringLiteral("global/quarantinepath"),
            QStringLiteral("global/sanitizepath"),
            QStringLiteral("internal/prefer_archive_in_queue"),
            QStringLiteral("internal/body_transfer_method"),
            QStringLiteral("internal/body_transfer_chunk_size"),
            QStringLiteral("internal/db_optimization"),
            QStringLiteral("internal/scheduled_db_optimization_time"),
            QStringLiteral("internal/db_connection"),
            QStringLiteral("dbserver/type"),
            QStringLiteral("dbserver/host"),
            QStringLiteral("dbserver/current_host"),
            QStringLiteral("dbserver/port"),
            QStringLiteral("dbserver/user"),
            QStringLiteral("dbserver/password"),
            QStringLiteral("global/dbmode"),
            QStringLiteral("dbserver/private_password"),
            QStringLiteral("global/instance_name"),
            QStringLiteral("global/dlppath"),
            QStringLiteral("internal/sanitizepath_old"),
            QStringLiteral("internal/dlppath_old"),
            QStringLiteral("internal/quarantinepath_old"),
            QStringLiteral("internal/skip_upgrade_scan_data"),
            QStringLiteral("internal/cleanupfreq"),
            QStringLiteral("internal/parallelcount"),
            QStringLiteral("global/tempdirectory"),
            QStringLiteral("global/tempdirectory_create_timeout"),
            QStringLiteral("internal/deploymentid_prefix"),
            QStringLiteral("internal/db_credential_path"),
            QStringLiteral("dbserver/private_username"),
            QStringLiteral("logger/engine_debug"),
            QStringLiteral("broker/host"),
            QStringLiteral("broker/port"),
            QStringLiteral("broker/user"),
            QStringLiteral("broker/password"),
            QStringLiteral("broker/secure"),
            QStringLiteral("cache/host"),
            QStringLiteral("cache/port"),
            QStringLiteral("cache/password"),
            QStringLiteral("nas/host"),
            QStringLiteral("nas/port"),
            QStringLiteral("nas/worker_count"),
            QStringLiteral("internal/welcome_wizard_password"),
            QStringLiteral("internal/asymmetric_key_secret"),
        });
        // checkRequired() strikes these off the list once found, so they need no entry among the
        // known keys. A missing one throws before unknown keys are looked at.
        addRequiredKeys({ QStringLiteral("global/restaddress"), QStringLiteral("global/restport") });
        addAcceptedKeys({ QStringLiteral("global/report_engine_issue") });
        // Per-engine variants of the parallel count carry a suffix.
        addToleratedPrefix(QStringLiteral("internal/parallelcount"));
    }

    void validate() override
    {
        // Only the unknown-key failure is rebuilt; a missing key passes through as thrown. With
        // unknown keys a/x and b/y in an INI file, checkUnknownKeys() names a/x alone, while this
        // message ends in "a/x,b/y".
        try {
            CommonConfigValidator::validate();
        } catch (const UnknownKeyException &e) {
            // The core names every offending key, from either kind of source.
            throw UnknownKeyException(
                QStringLiteral("Unknown keys in config: %1").arg(e.keys().join(QLatin1Char(','))), e.keys());
        }

        // The keys are fetched again because the base check strikes entries off its own local
        // list. Only presence counts here: neither key or both keys pass, even with empty values,
        // and one alone throws.
        checkAllOrNone(source()->allKeys(), { QStringLiteral("global/address"), QStringLiteral("global/port") });

        bool ok = false;
        const QString chunkSizeKey = QStringLiteral("internal/body_transfer_chunk_size");
        // An absent key reads as 1 and passes. Both ends are allowed, so 60 passes and 61 throws,
        // as do 0 and a text such as "abc".
        const qulonglong chunkSize = source()->value(chunkSizeKey, 1).toULongLong(&ok);
        if (!ok || chunkSize < 1 || chunkSize > 60)
            throw InvalidValueException(QStringLiteral("%1 must be between 1 and 60").arg(chunkSizeKey));

        const QString methodKey = QStringLiteral("internal/body_transfer_method");
        // A failed conversion returns 0, which is itself a permitted value, so the range test
        // alone would let "abc" through; ok is what catches it.
        const uint method = source()->value(methodKey, 0).toUInt(&ok);
        if (!ok || method > 1)
            throw InvalidValueException(QStringLiteral("%1 must be between 0 and 1").arg(methodKey));

        const QString modeKey = QStringLiteral("global/dbmode");
        source()->value(modeKey, DefaultDeploymentMode).toUInt(&ok);
        if (!ok)
            throw InvalidValueException(QStringLiteral("%1 must be standalone(%2), non-persistence(%3) or shared(%4)")
                                            .arg(modeKey)
                                            .arg(StandaloneMode)
                                            .arg(ImpersistentMode)
                                            .arg(SharedMode));
    }
};

} // namespace

void validateCoreConfig(QSettings *source, config::SourceKind kind)
{
    CoreConfigValidator validator(source, kind);
    validator.validate();
}

CoreConfigLoader::CoreConfigLoader(QSettings *source, config::SourceKind kind, const QString &configPath)
    : CommonConfigLoader(source, kind, configPath)
{
}

QString CoreConfigLoader::productName() const
{
    return QStringLiteral("tarvex");
}

// nginxPrefix() and nginxLibraryPath() fall back to this through a virtual call, so an override
// moves both, except where their own keys are set.
QString CoreConfigLoader::nginxDirectory() const
{
    return RestConfiguration::nginxDirectory();
}

QString CoreConfigLoader::defaultUpdateUrl() const
{
    return QStringLiteral("https://update.tarvex.example");
}

QString CoreConfigLoader::defaultQuarantineDirectory() const
{
    return dataDirectory() + QStringLiteral("/quarantine");
}

QString CoreConfigLoader::defaultSanitizedDirectory() const
{
    return dataDirectory() + QStringLiteral("/sanitized");
}

QString CoreConfigLoader::defaultDlpDirectory() const
{
    return dataDirectory() + QStringLiteral("/dlp");
}

// The qualified call is essential: without it the name would resolve to this same function and
// recurse without end. Declaring it virtual in this class lets a derived loader move the logs,
// updates, static content, default storage directories and databases together.
QString CoreConfigLoader::dataDirectory() const
{
    return CommonConfigLoader::dataDirectory();
}

// No default is passed, here or in restPort(), because both keys are required:
// validateCoreConfig() throws when either is absent.
QHostAddress CoreConfigLoader::restAddress() const
{
    return address(QStringLiteral("global/restaddress"));
}

quint16 CoreConfigLoader::restPort() const
{
    return port(QStringLiteral("global/restport"));
}

QString CoreConfigLoader::socketName() const
{
    return QStringLiteral("rest.sock");
}

QString CoreConfigLoader::nginxPrefix() const
{
    return setting(QStringLiteral("internal/nginxprefix"), nginxDirectory()).toString();
}

QString CoreConfigLoader::nginxLibraryPath() const
{
    return setting(QStringLiteral("internal/nginxlibrarypath"), nginxDirectory()).toString();
}

QString CoreConfigLoader::runtimeDirectory() const
{
    return CommonConfigLoader::runtimeDirectory();
}

QString CoreConfigLoader::includedRestConfig() const
{
    return setting(QStringLiteral("internal/included_rest_config"), defaultIncludedConfig()).toString();
}

QString CoreConfigLoader::staticContent() const
{
    return dataDirectory() + QStringLiteral("/static-content");
}

bool CoreConfigLoader::nginxLogRotation() const
{
    return setting(QStringLiteral("logger/nginx_log_rotation"), false).toBool();
}

// An absent key gives StandaloneMode, which is 1. A text that is not a number would convert to 0
// and read as MorvelMode, so validateCoreConfig() has to reject it first.
int CoreConfigLoader::dbMode() const
{
    return setting(QStringLiteral("global/dbmode"), DefaultDeploymentMode).toInt();
}

QString CoreConfigLoader::welcomeWizardPassword() const
{
    return setting(QStringLiteral("internal/welcome_wizard_password"), QString()).toString();
}

QString CoreConfigLoader::asymmetricKeySecret() const
{
    // Rows stored by earlier releases were encrypted under this value, so it stays the default.
    return setting(QStringLiteral("internal/asymmetric_key_secret"), QStringLiteral("zgQUoYPjFmnuKNW8piXe3thwOcx9T9fW"))
        .toString();
}

QString CoreConfigLoader::instanceName() const
{
    return setting(QStringLiteral("global/instance_name"), QString()).toString();
}

void CoreConfigLoader::setInstanceName(const QString &name)
{
    writeInPlace(QStringLiteral("global/instance_name"), name);
}

int CoreConfigLoader::dbConnectionCount() const
{
    return setting(QStringLiteral("internal/db_connection"), 10).toInt();
}

QString CoreConfigLoader::deploymentIdPrefixValue() const
{
    return setting(QStringLiteral("internal/deploymentid_prefix"), QString()).toString();
}

// The map holds these three entries whether or not the keys are set, so a caller must look at the
// host value, not at the presence of the entry, to see if a host is configured. Only worker_count
// has a fallback given here, 4.
QVariantMap CoreConfigLoader::nasSettings() const
{
    return {
        { QStringLiteral("host"), setting(QStringLiteral("nas/host")) },
        { QStringLiteral("port"), setting(QStringLiteral("nas/port")) },
        { QStringLiteral("worker_count"), setting(QStringLiteral("nas/worker_count"), 4) },
    };
}

// A key that is absent and one set to an empty text both give true; a setting of 0 gives false,
// since its text is "0".
bool CoreConfigLoader::isValueEmpty(const QString &key) const
{
    return setting(key, QString()).toString().isEmpty();
}

// The default is applied twice for two different cases: setting() covers an absent key, and the
// second test covers a key that is present but empty. Without that test, an empty global/dlppath
// would turn dlpDbPath() into "/dlp.db.sqlite", at the root of the file system.
QString CoreConfigLoader::storageDirectory(const QString &key, const QString &defaultDirectory) const
{
    const QString directory = setting(key, defaultDirectory).toString();
    return directory.isEmpty() ? defaultDirectory : directory;
}

QString CoreConfigLoader::quarantineDirectory() const
{
    return storageDirectory(QStringLiteral("global/quarantinepath"), defaultQuarantineDirectory());
}

QString CoreConfigLoader::sanitizedDirectory() const
{
    return storageDirectory(QStringLiteral("global/sanitizepath"), defaultSanitizedDirectory());
}

QString CoreConfigLoader::dlpDirectory() const
{
    return storageDirectory(QStringLiteral("global/dlppath"), defaultDlpDirectory());
}

QString CoreConfigLoader::logsDirectory() const
{
    return dataDirectory() + QStringLiteral("/logs");
}

// Unlike the other directories here, this one ends in a slash, so a file name can be appended
// directly.
QString CoreConfigLoader::updatesDirectory() const
{
    return dataDirectory() + QStringLiteral("/updates/");
}

QString CoreConfigLoader::postgresDirectory() const
{
    return libraryPath() + QStringLiteral("/postgres");
}

// QDir makes the result absolute, resolving a relative library path against the current working
// directory, whereas postgresDirectory() joins text and would stay relative. The shared variant of
// this file uses the same name plus ".shared", so the two names must change together.
QString CoreConfigLoader::postgresInfoFilePath() const
{
    return QDir(libraryPath()).absoluteFilePath(QStringLiteral("tarvex_postgres.dat"));
}

QString CoreConfigLoader::postgresKeyFilePath() const
{
    return QDir(libraryPath()).absoluteFilePath(QStringLiteral("tarvex_postgres.cat"));
}

QString CoreConfigLoader::postgresSharedInfoFilePath() const
{
    return QDir(libraryPath()).absoluteFilePath(QStringLiteral("tarvex_postgres.dat.shared"));
}

QString CoreConfigLoader::migrationLogPath() const
{
    return QDir(logsDirectory()).absoluteFilePath(QStringLiteral("migration_log.log"));
}

QString CoreConfigLoader::upgradeLogPath() const
{
    return QDir(logsDirectory()).absoluteFilePath(QStringLiteral("upgrade.log"));
}

// Needs a living QCoreApplication, as upgradeToolPath() does: without one Qt returns an empty
// directory and the path would start at the root. The working directory plays no part.
QString CoreConfigLoader::migrateToolPath() const
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/tarvex-migrate-db");
}

QString CoreConfigLoader::upgradeToolPath() const
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/tarvex-upgrade-db-v2");
}

QString CoreConfigLoader::legacyDbPath() const
{
    return QDir(dataDirectory()).absoluteFilePath(QStringLiteral("tarvex.db.sqlite"));
}

QString CoreConfigLoader::cloudDbPath() const
{
    return dataDirectory() + QStringLiteral("/cloud.db.sqlite");
}

QString CoreConfigLoader::sandboxDbPath() const
{
    return dataDirectory() + QStringLiteral("/sandbox.db.sqlite");
}

QString CoreConfigLoader::statInfoDbPath() const
{
    return dataDirectory() + QStringLiteral("/statinfo.db.sqlite");
}

QString CoreConfigLoader::dlpDbPath() const
{
    return dlpDirectory() + QStringLiteral("/dlp.db.sqlite");
}

// Follows the configured directory: with global/quarantinepath set to /srv/q this is
// "/srv/q/quarantine.db.sqlite", while the cloud, sandbox and statinfo databases stay in the data
// directory.
QString CoreConfigLoader::quarantineDbPath() const
{
    return quarantineDirectory() + QStringLiteral("/quarantine.db.sqlite");
}

QString CoreConfigLoader::sanitizeDbPath() const
{
    return sanitizedDirectory() + QStringLiteral("/sanitize.db.sqlite");
}

} // namespace vek::core
