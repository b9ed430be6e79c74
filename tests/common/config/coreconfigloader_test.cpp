/*
 * Checks what CoreConfigLoader makes of stored settings: derived paths, defaults for absent keys,
 * conversions, and the values offered through the RestConfiguration interface. Each test has the
 * fixture write its entries to a temporary INI file and then calls getters on a loader opened on
 * that file. The tables for paths and database modes build a new loader per row, so no row sees
 * the settings of another. The last test goes the other way, writing a value and reading it back
 * through a separate QSettings object.
 */
#include "common/config/coreconfigloader.h"
#include "common/config/deploymentmode.h"

#include "configtestutil.h"

#include <QCoreApplication>
#include <QUrl>

#include <gtest/gtest.h>

#include <functional>

using namespace vek;
using namespace vek::test;
using vek::config::SourceKind;
using vek::core::CoreConfigLoader;

namespace {

class CoreConfigLoaderTest : public TempDirTest
{
protected:
    // Passes the path along with the QSettings object, so both refer to the same file. A second
    // call in one test replaces m_source, and with it the object behind the earlier loader.
    std::unique_ptr<CoreConfigLoader> loaderWith(const Entries &entries)
    {
        m_source = openIni(tmp, entries);
        return std::make_unique<CoreConfigLoader>(m_source.get(), SourceKind::IniFile, m_source->fileName());
    }

    // Must live as long as the loaders in use, which receive only its raw pointer; it also
    // supplies the file name for rereading.
    std::unique_ptr<QSettings> m_source;
};

// Paths are compared as plain text, so the double slash in /opt/tv/data//quarantine is part of the
// expectation: a tidied path would name the same place and still fail the row.
TEST_F(CoreConfigLoaderTest, DerivedPaths)
{
    // Determined at run time because the tools and the nginx prefix default to the directory of
    // the running program and not to the installation folder. It needs an existing
    // QCoreApplication.
    const QString appDir = QCoreApplication::applicationDirPath();
    const Entries installed = { { "InstallationFolder", "/opt/tv" } };
    // Adds to the installation folder instead of replacing it, so rows that also set another base
    // show which one wins: with internal/library_path at /usr/lib/tv the result is
    // /usr/lib/tv/postgres and not /opt/tv/postgres.
    auto with = [&](Entries more) {
        Entries all = installed;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };

    struct Row
    {
        const char *name;
        Entries entries;
        // Takes a pointer to a const member function and calls it on the loader passed in, which
        // lets one loop run different getters.
        std::function<QString(const CoreConfigLoader &)> get;
        QString expected;
    };
    // An empty quarantine or dlp path counts as absent and gives the default directory. Database
    // files follow the directory in effect: /q leads to /q/quarantine.db.sqlite. The library path
    // may end in a slash or not; /usr/lib/tv/ and the key file are joined with a single one.
    const Row rows[] = {
        { "quarantineDefault", installed, &CoreConfigLoader::quarantineDirectory, "/opt/tv/data//quarantine" },
        { "quarantineEmpty", with({ { "global/quarantinepath", "" } }), &CoreConfigLoader::quarantineDirectory,
            "/opt/tv/data//quarantine" },
        { "quarantineSet", with({ { "global/quarantinepath", "/q" } }), &CoreConfigLoader::quarantineDirectory, "/q" },
        { "quarantineDb", with({ { "global/quarantinepath", "/q" } }), &CoreConfigLoader::quarantineDbPath,
            "/q/quarantine.db.sqlite" },
        { "sanitizedDefault", installed, &CoreConfigLoader::sanitizedDirectory, "/opt/tv/data//sanitized" },
        { "sanitizeDb", with({ { "global/sanitizepath", "/s" } }), &CoreConfigLoader::sanitizeDbPath,
            "/s/sanitize.db.sqlite" },
        { "dlpEmpty", with({ { "global/dlppath", "" } }), &CoreConfigLoader::dlpDirectory, "/opt/tv/data//dlp" },
        { "dlpDb", installed, &CoreConfigLoader::dlpDbPath, "/opt/tv/data//dlp/dlp.db.sqlite" },
        { "logs", installed, &CoreConfigLoader::logsDirectory, "/opt/tv/data//logs" },
        { "updates", installed, &CoreConfigLoader::updatesDirectory, "/opt/tv/data//updates/" },
        { "migrationLog", installed, &CoreConfigLoader::migrationLogPath, "/opt/tv/data/logs/migration_log.log" },
        { "upgradeLog", with({ { "internal/data_directory", "/d" } }), &CoreConfigLoader::upgradeLogPath,
            "/d/logs/upgrade.log" },
        { "legacyDb", installed, &CoreConfigLoader::legacyDbPath, "/opt/tv/data/tarvex.db.sqlite" },
        { "cloudDb", installed, &CoreConfigLoader::cloudDbPath, "/opt/tv/data//cloud.db.sqlite" },
        { "sandboxDb", with({ { "internal/data_directory", "/d" } }), &CoreConfigLoader::sandboxDbPath,
            "/d/sandbox.db.sqlite" },
        { "statInfoDb", installed, &CoreConfigLoader::statInfoDbPath, "/opt/tv/data//statinfo.db.sqlite" },
        { "staticContent", with({ { "internal/data_directory", "/d" } }), &CoreConfigLoader::staticContent,
            "/d/static-content" },
        { "postgresDirectory", installed, &CoreConfigLoader::postgresDirectory, "/opt/tv/postgres" },
        { "postgresDirectoryFromLibraryPath", with({ { "internal/library_path", "/usr/lib/tv" } }),
            &CoreConfigLoader::postgresDirectory, "/usr/lib/tv/postgres" },
        { "postgresInfoFile", installed, &CoreConfigLoader::postgresInfoFilePath, "/opt/tv/tarvex_postgres.dat" },
        { "postgresKeyFile", with({ { "internal/library_path", "/usr/lib/tv/" } }),
            &CoreConfigLoader::postgresKeyFilePath, "/usr/lib/tv/tarvex_postgres.cat" },
        { "postgresSharedInfoFile", installed, &CoreConfigLoader::postgresSharedInfoFilePath,
            "/opt/tv/tarvex_postgres.dat.shared" },
        { "migrateTool", installed, &CoreConfigLoader::migrateToolPath, appDir + "/tarvex-migrate-db" },
        { "upgradeTool", installed, &CoreConfigLoader::upgradeToolPath, appDir + "/tarvex-upgrade-db-v2" },
        { "nginxPrefixDefault", installed, &CoreConfigLoader::nginxPrefix, appDir + "/nginx" },
        { "nginxLibraryPathSet", with({ { "internal/nginxlibrarypath", "/usr/share/nginx" } }),
            &CoreConfigLoader::nginxLibraryPath, "/usr/share/nginx" },
        { "includedRestConfigDefault", installed, &CoreConfigLoader::includedRestConfig, "%INCLUDED_CONFIG_LOCATION%" },
        { "asymmetricKeySecretDefault", installed, &CoreConfigLoader::asymmetricKeySecret,
            "zgCXpKOgXjzyUMI2abIs9uwgGgq9Z1lW" },
        { "asymmetricKeySecretSet", with({ { "internal/asymmetric_key_secret", "u6RjptzGoJwaKkaOWTqWRWvYG9U7W/BZ" } }),
            &CoreConfigLoader::asymmetricKeySecret, "u6RjptzGoJwaKkaOWTqWRWvYG9U7W/BZ" },
        { "defaultConfigPath", installed, &CoreConfigLoader::defaultConfigPath, "c:\\halvorn\\tarvex.conf" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const auto loader = loaderWith(row.entries);
        EXPECT_EQ(row.get(*loader), row.expected);
    }
}

// Fixes the form of the URL and leaves the host open: it must use https, name a host and have an
// empty path, so even a trailing slash would fail.
TEST_F(CoreConfigLoaderTest, DefaultUpdateUrlIsAnHttpsHost)
{
    const auto loader = loaderWith({});
    const QUrl url(loader->defaultUpdateUrl());
    EXPECT_TRUE(url.isValid());
    EXPECT_EQ(url.scheme(), QStringLiteral("https"));
    EXPECT_FALSE(url.host().isEmpty());
    EXPECT_TRUE(url.path().isEmpty());
}

TEST_F(CoreConfigLoaderTest, DeploymentModeAndCounts)
{
    struct Row
    {
        const char *name;
        Entries entries;
        int dbMode;
        int dbConnectionCount;
    };
    // Absent keys give standalone mode and 10 connections. A mode that is not a number yields 0,
    // neither the default nor an exception; refusing such text is left to validateCoreConfig().
    const Row rows[] = {
        { "defaults", {}, core::StandaloneMode, 10 },
        { "shared", { { "global/dbmode", "4" }, { "internal/db_connection", "25" } }, core::SharedMode, 25 },
        { "notANumber", { { "global/dbmode", "abc" } }, 0, 10 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const auto loader = loaderWith(row.entries);
        EXPECT_EQ(loader->dbMode(), row.dbMode);
        EXPECT_EQ(loader->dbConnectionCount(), row.dbConnectionCount);
    }
    EXPECT_FALSE(core::isSharedDatabaseMode(core::StandaloneMode));
    // InstanceMode counts as shared too, so this check is wider than a comparison with SharedMode.
    EXPECT_TRUE(core::isSharedDatabaseMode(core::InstanceMode));
    // The mode value is the index into the name array, so a new or moved mode needs its name at
    // the matching position.
    EXPECT_STREQ(core::DeploymentModeNames[core::ImpersistentMode], "impersistent");
}

TEST_F(CoreConfigLoaderTest, NasSettings)
{
    const QVariantMap absent = loaderWith({})->nasSettings();
    EXPECT_FALSE(absent.value(QStringLiteral("host")).isValid());
    // The map has an entry for the port even when the setting is absent, but its QVariant is
    // invalid. Users of the map therefore have to test isValid(); contains() does not tell them
    // whether a port was configured.
    EXPECT_TRUE(absent.contains(QStringLiteral("port")));
    EXPECT_FALSE(absent.value(QStringLiteral("port")).isValid());
    // The default is an int, whereas a stored count comes out as text, so the consumer has to
    // convert the value and cannot rely on its type.
    EXPECT_EQ(absent.value(QStringLiteral("worker_count")), QVariant(4));

    const QVariantMap present
        = loaderWith({ { "nas/host", "nas.local" }, { "nas/port", "2049" }, { "nas/worker_count", "8" } })
              ->nasSettings();
    EXPECT_EQ(present.value(QStringLiteral("host")), QVariant(QStringLiteral("nas.local")));
    // Passed on as stored, not converted.
    EXPECT_EQ(present.value(QStringLiteral("worker_count")), QVariant(QStringLiteral("8")));
}

TEST_F(CoreConfigLoaderTest, RestSettingsThroughTheInterface)
{
    const auto loader = loaderWith(
        { { "global/restaddress", "*" }, { "global/restport", "8008" }, { "logger/nginx_log_rotation", "true" } });
    // Calls through the base type, as code that knows nothing but the interface would make them.
    const config::RestConfiguration &rest = *loader;
    EXPECT_EQ(rest.restAddress(), QHostAddress(QHostAddress::Any));
    EXPECT_EQ(rest.restPort(), 8008);
    // The file sets neither the socket name nor the nginx directory, so both expected values are
    // defaults.
    EXPECT_EQ(rest.socketName(), QStringLiteral("rest.sock"));
    EXPECT_TRUE(rest.nginxLogRotation());
    EXPECT_EQ(rest.nginxDirectory(), QCoreApplication::applicationDirPath() + QStringLiteral("/nginx"));

    // The loader can be built on a file like this; the errors appear when the getters are called.
    // An address that is present but empty is invalid, an absent port is missing, and neither
    // falls back to a default.
    const auto missing = loaderWith({ { "global/restaddress", "" } });
    EXPECT_EQ(outcomeOf([&] { missing->restAddress(); }), "InvalidValueException: Invalid address: ");
    EXPECT_EQ(outcomeOf([&] { missing->restPort(); }),
        "MissingKeyException: Trying to access the following key 'global/restport', but it does not exist");
}

TEST_F(CoreConfigLoaderTest, SetInstanceNameIsStoredAtOnce)
{
    // The dbmode entry is there to be found again at the end, as storing the name must not drop
    // other keys.
    const auto loader = loaderWith({ { "global/dbmode", "2" } });
    // An absent name reads as an empty string and not as a missing key, and isValueEmpty()
    // likewise makes no difference between absent and empty.
    EXPECT_TRUE(loader->instanceName().isEmpty());
    EXPECT_TRUE(loader->isValueEmpty(QStringLiteral("global/instance_name")));
    loader->setInstanceName(QStringLiteral("node-a"));
    EXPECT_EQ(loader->instanceName(), QStringLiteral("node-a"));
    EXPECT_FALSE(loader->isValueEmpty(QStringLiteral("global/instance_name")));

    // Opened while the loader is still alive and without a sync() call, so the name must have been
    // stored by setInstanceName() itself and not by a destructor.
    const QSettings reread(m_source->fileName(), QSettings::IniFormat);
    EXPECT_EQ(reread.value(QStringLiteral("global/instance_name")).toString(), QStringLiteral("node-a"));
    EXPECT_EQ(reread.value(QStringLiteral("global/dbmode")).toString(), QStringLiteral("2"));
}

} // namespace
