/*
 * Checks how a core configuration in INI form turns into the settings of the REST backend. A table
 * row holds the configuration entries and the settings expected from them, and both may contain
 * placeholders that are filled in once the row's temporary directory exists. The entries are
 * written to a file, read back through QSettings and CoreConfigLoader, and handed to
 * restBackendSettings, whose result is compared field by field.
 */
#include "common/rest/backend/restbackendsettings.h"

#include "common/config/coreconfigloader.h"
#include "inifile.h"
#include "qstringprinter.h"
#include "tempdir.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QSettings>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using vek::rest::RestBackend;

// The settings a row expects; "@APP@" stands for the program's directory, "@TMP@" for the test's.
struct Expected
{
    QHostAddress address;
    quint16 port;
    QString prefix;
    QString directory;
    // Expected for the runtime directory and for the pid directory alike.
    QString runtime;
    // Compared as written, without expand(), so a placeholder in this field would not be filled
    // in.
    QString included;
    QString staticContent;
    bool rotation;
};

struct Row
{
    const char *name;
    std::vector<std::pair<QString, QString>> entries;
    Expected expected;
};

// Takes its text by value because QString::replace changes the string in place. With a test
// directory of /tmp/x, "@TMP@/data" becomes "/tmp/x/data"; text without a placeholder comes back
// unchanged.
QString expand(QString text, const vek::test::TempDir &tmp)
{
    return text.replace("@APP@", QCoreApplication::applicationDirPath()).replace("@TMP@", tmp.path());
}

TEST(RestBackendSettingsTest, FollowsTheCoreConfiguration)
{
    const Row rows[] = {
        { "defaults",
            { { "global/restaddress", "127.0.0.1" }, { "global/restport", "8008" },
                { "internal/data_directory", "@TMP@/data" }, { "internal/runtime_directory", "@TMP@/run" } },
            { QHostAddress(QHostAddress::LocalHost), 8008, "@APP@/nginx", "@APP@/nginx", "@TMP@/run",
                "%INCLUDED_CONFIG_LOCATION%", "@TMP@/data/static-content", false } },
        // The library path, not the prefix, is where the program and its modules are.
        { "configured",
            { { "global/restaddress", "*" }, { "global/restport", "443" }, { "internal/data_directory", "@TMP@/d" },
                { "internal/runtime_directory", "@TMP@/r" }, { "internal/nginxprefix", "@TMP@/prefix" },
                { "internal/nginxlibrarypath", "@TMP@/lib" }, { "internal/included_rest_config", "/etc/x/*.conf" },
                { "logger/nginx_log_rotation", "true" } },
            { QHostAddress(QHostAddress::Any), 443, "@TMP@/prefix", "@TMP@/lib", "@TMP@/r", "/etc/x/*.conf",
                "@TMP@/d/static-content", true } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A new directory for this row, declared before the QSettings that reads a file in it, so
        // that it is destroyed after it.
        vek::test::TempDir tmp;
        std::vector<std::pair<QString, QString>> entries;
        for (const auto &[key, value] : row.entries)
            entries.emplace_back(key, expand(value, tmp));
        const QString path = tmp.writeFile("core.ini", vek::test::iniText(entries));
        QSettings source(path, QSettings::IniFormat);
        const vek::core::CoreConfigLoader loader(&source, vek::config::SourceKind::IniFile, path);

        const RestBackend::Settings settings = vek::rest::restBackendSettings(loader);

        const Expected &expected = row.expected;
        EXPECT_EQ(settings.restAddress, expected.address);
        EXPECT_EQ(settings.restPort, expected.port);
        // Neither row has an entry for the socket path, so the same name is expected from both.
        EXPECT_EQ(settings.restSocketPath, "rest.sock");
        EXPECT_EQ(settings.nginxPrefix, expand(expected.prefix, tmp));
        EXPECT_EQ(settings.nginxDirectory, expand(expected.directory, tmp));
        EXPECT_EQ(settings.runtimeDirectory, expand(expected.runtime, tmp));
        EXPECT_EQ(settings.pidDirectory, expand(expected.runtime, tmp));
        EXPECT_EQ(settings.includedRestConfig, expected.included);
        EXPECT_EQ(settings.staticContentPath, expand(expected.staticContent, tmp));
        EXPECT_EQ(settings.nginxLogRotation, expected.rotation);
        // What the configuration does not decide stays the host's.
        EXPECT_TRUE(settings.packageName.isEmpty());
        EXPECT_TRUE(settings.nginxLogFile.isEmpty());
        EXPECT_FALSE(settings.httpsEnabled);
        EXPECT_FALSE(settings.welcomeWizard);
    }
}

} // namespace
