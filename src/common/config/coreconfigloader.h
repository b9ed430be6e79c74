#pragma once

#include "common/config/commonconfigloader.h"
#include "common/config/restconfiguration.h"

#include <QVariantMap>

namespace vek::core {

// The configuration of the core and of the data-normalization tool: deployment mode,
// storage directories, the REST front end's settings and the paths derived from them.
class CoreConfigLoader : public config::CommonConfigLoader, public config::RestConfiguration
{
    Q_OBJECT

public:
    CoreConfigLoader(QSettings *source, config::SourceKind kind, const QString &configPath);

    QString productName() const override;

    QString nginxDirectory() const override;
    virtual QString defaultUpdateUrl() const;
    virtual QString defaultQuarantineDirectory() const;
    virtual QString defaultSanitizedDirectory() const;
    virtual QString defaultDlpDirectory() const;
    virtual QString dataDirectory() const;

    // RestConfiguration
    QHostAddress restAddress() const override;
    quint16 restPort() const override;
    QString socketName() const override;
    QString nginxPrefix() const override;
    QString nginxLibraryPath() const override;
    QString runtimeDirectory() const override;
    QString includedRestConfig() const override;
    QString staticContent() const override;
    bool nginxLogRotation() const override;

    int dbMode() const;
    // The password of the first-start account; empty unless set.
    QString welcomeWizardPassword() const;
    // Base64 text of the 24 key bytes under which the stored private keys of the asymmetric keys are
    // encrypted. A secret: never logged.
    QString asymmetricKeySecret() const;
    QString instanceName() const;
    void setInstanceName(const QString &name);
    int dbConnectionCount() const;
    QString deploymentIdPrefixValue() const;
    QVariantMap nasSettings() const;
    bool isValueEmpty(const QString &key) const;

    QString quarantineDirectory() const;
    QString sanitizedDirectory() const;
    QString dlpDirectory() const;
    QString logsDirectory() const;
    QString updatesDirectory() const;
    QString postgresDirectory() const;

    QString postgresInfoFilePath() const;
    QString postgresKeyFilePath() const;
    QString postgresSharedInfoFilePath() const;
    QString migrationLogPath() const;
    QString upgradeLogPath() const;
    // The external database tools beside the program.
    virtual QString migrateToolPath() const;
    virtual QString upgradeToolPath() const;
    QString legacyDbPath() const;
    QString cloudDbPath() const;
    QString sandboxDbPath() const;
    QString statInfoDbPath() const;
    QString dlpDbPath() const;
    QString quarantineDbPath() const;
    QString sanitizeDbPath() const;

private:
    QString storageDirectory(const QString &key, const QString &defaultDirectory) const;
};

// Checks the configuration source as a whole; throws the first failure found.
void validateCoreConfig(QSettings *source, config::SourceKind kind);

} // namespace vek::core
