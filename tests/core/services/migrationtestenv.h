/*
 * Builds a temporary installation for migration tests and formats a migration status as text. The
 * constructor writes a configuration file, opens it as settings, hands these to a loader and
 * registers the loader and the asset, so a test body starts with everything wired. Each step uses
 * the result of the one before it, so their order matters.
 */
#pragma once

#include "common/base/globalasset.h"
#include "common/base/serviceregistry.h"
#include "fakes/recordingoutput.h"
#include "support/inifile.h"
#include "support/standintools.h"
#include "support/tempdir.h"

#include <QSettings>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

namespace vek::test {

// An installation for a migration run: data and library directories, the configuration naming them, and
// the runtime state and registry the run reads. Records every log line.
class MigrationTestEnv : public TempDirTest
{
protected:
    MigrationTestEnv()
    {
        // Installed first, so that lines logged during the rest of the setup are recorded too.
        log = RecordingOutput::install(Log::Dump);
        tmp.mkdir(QStringLiteral("data"));
        tmp.mkdir(QStringLiteral("lib"));
        // Every path lies below the temporary directory, which keeps a run away from a real
        // installation. Only the data and library directories are created here.
        configPath = tmp.writeFile(QStringLiteral("tarvex.conf"),
            iniText({ { QStringLiteral("internal/data_directory"), dataDirectory() },
                { QStringLiteral("internal/library_path"), libraryDirectory() },
                { QStringLiteral("global/dlppath"), tmp.filePath(QStringLiteral("dlp")) },
                { QStringLiteral("global/sanitizepath"), tmp.filePath(QStringLiteral("sanitized")) },
                { QStringLiteral("global/quarantinepath"), tmp.filePath(QStringLiteral("quarantine")) } }));
        settings = std::make_unique<QSettings>(configPath, QSettings::IniFormat);
        loader = std::make_unique<StandInToolsLoader>(settings.get(), config::SourceKind::IniFile, configPath);
        // The registry is given pointers to members of this fixture, so it must not be used after
        // the fixture is gone.
        registry.add<core::CoreConfigLoader>(loader.get());
        registry.add<GlobalAsset>(&asset);
    }

    QString dataDirectory() const { return tmp.filePath(QStringLiteral("data")); }
    QString libraryDirectory() const { return tmp.filePath(QStringLiteral("lib")); }
    QString logsDirectory() const { return tmp.filePath(QStringLiteral("data/logs")); }

    RecordingOutput *log = nullptr;
    QString configPath;
    // Declared before the loader, which receives a plain pointer to it and is therefore destroyed
    // first.
    std::unique_ptr<QSettings> settings;
    std::unique_ptr<StandInToolsLoader> loader;
    GlobalAsset asset;
    ServiceRegistry registry;
};

// The whole status in one line, for comparisons that show every field when they fail.
inline std::string statusText(const GlobalAsset::MigrationStatus &s)
{
    // Text is written without quotes, so an empty database name shows as "db=" followed directly
    // by the next field.
    std::ostringstream out;
    out << "percentage=" << s.percentage << " db=" << s.dbName.toStdString() << " stage=" << s.stage.toStdString()
        << " start=" << s.startTime << " end=" << s.endTime << " remaining=" << s.remainingTime
        << " total=" << s.totalRecords << " migrated=" << s.migratedRecords << " state=" << s.state
        << " confirmed=" << s.confirmed;
    return out.str();
}

} // namespace vek::test
