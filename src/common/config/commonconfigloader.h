#pragma once

#include "common/config/configloader.h"

namespace vek::config {

// What every product reads from the configuration source: directories, paths and the
// logging keys. The product name is left to the derived loader.
class CommonConfigLoader : public ConfigLoader
{
public:
    CommonConfigLoader(QSettings *source, SourceKind kind, const QString &configPath);

    // Syncs the settings object, then rebuilds the logging from it.
    void sync() override;

    virtual QString productName() const = 0;
    virtual QString defaultRuntimeDirectory() const;
    virtual QString defaultDataDirectory() const;
    virtual QString defaultConfigPath() const;

    QString configPath() const { return m_configPath; }
    QString dataDirectory() const;
    QString runtimeDirectory() const;
    QString libraryPath() const;
    QString auditLogDbPath() const;
    QString configDbPath() const;

    bool hasWinEventLogLevel() const;
    QString winEventLogLevel() const;
    bool hasLogFile() const;
    QString logFile() const;
    QString logLevel() const;
    bool logRotation() const;
    bool hasConsoleLevel() const;
    QString consoleLevel() const;
    bool hasSyslog() const;
    QStringList syslogTargets() const;
    QString syslogLevel() const;
    bool hasLogOverrides() const;
    QStringList logOverrides() const;
    bool useCef() const;
    bool localTimezone() const;

protected:
    // Builds the process-wide logger's outputs from the logging keys; run by every sync.
    virtual void setupLogger();

private:
    QString m_configPath;
};

} // namespace vek::config
