#pragma once

#include "common/base/tripledescipher.h"
#include "common/platform/servicecontrol.h"
#include "core/postgres/postgresinfo.h"

#include <QObject>
#include <QProcess>
#include <QSqlDatabase>
#include <QVariantMap>

#include <memory>

class QSqlQuery;

namespace vek {
class FolderHandle;
}

namespace vek::platform {
class ServerAccount;
}

namespace vek::core {

class CoreConfigLoader;
class PostgresInfoReader;

// Runs initdb.
class PostgresProcess : public QProcess
{
    Q_OBJECT
};

// Brings the system's PostgreSQL database into a usable state and hands out connections to it.
// Everything it does blocks the calling thread.
class PostgresService : public QObject
{
    Q_OBJECT

public:
    enum LogLevel { Info = 1, Error = 2, Debug = 3 };

    static const QString ServiceName;
    // How long a connection waits for the server to take it and answer (libpq's connect_timeout): a peer that
    // takes the connection and stays silent then fails as a refused connection does.
    static constexpr int ConnectTimeoutSeconds = 10;

    // How long the start sequence waits for the server; tests shorten the periods.
    struct PollTiming
    {
        int serviceStartIntervalMs = 200;
        int serviceStartTries = 150;
        int readyIntervalMs = 500;
        int readyTries = 120;
        int readyLimitMs = 180000;
    };

    // control: the service layer to use; null takes the machine's own, keeping its registrations in
    // the configured runtime directory.
    PostgresService(CoreConfigLoader *loader, bool useLogger, bool stopOnExit,
                    std::unique_ptr<platform::ServiceControl> control = nullptr);
    ~PostgresService() override;

    bool start(bool regenerateConfig, bool preferSharedInfo, bool consoleOutput);
    bool connect(QSqlDatabase *db, const QString &dbName, QString *connectionName, bool reportFailure);
    virtual bool testConnection(const QString &dbName);
    void checkDatabaseUpgrade();

    PostgresInfo connectionInfo() const { return m_info; }
    QVariantMap infoMap() const;
    bool clearUpgradeFlag();
    void setUpgradeV2Status(bool status, const QString &version);

    bool initCluster();
    bool writeConfig();
    QString readConfigTemplate();
    // The template with its placeholders filled in.
    static QString renderConfig(const QString &templateText, const QString &dataDirectory,
                                const QString &timeZoneId, const QString &postgresDirectory, int port);

    void registerService();
    bool startService();
    void stopService();
    void unregisterService();

    static int locationType(const QString &type);
    void log(const QString &message, const QString &detail, int level) const;

    bool firstSetup() const { return m_firstSetup; }
    bool needUpgrade() const { return m_needUpgrade; }
    bool upgradeV2Ready() const { return m_upgradeV2Ready; }
    bool startedByThis() const { return m_startedByThis; }
    bool stopAlsoWhenShared() const { return m_stopAlsoWhenShared; }
    void setStopAlsoWhenShared(bool stop) { m_stopAlsoWhenShared = stop; }
    QString workingDatabaseName() const { return m_workingDatabaseName; }
    QString privateUser() const { return m_privateUser; }
    QString dataDirectory() const { return m_dataDirectory; }
    void setPollTiming(const PollTiming &timing) { m_timing = timing; }

public Q_SLOTS:
    void connectionFailedPermanently_slot();

private:
    bool loadInfo(bool preferShared, QVariantMap *decoded);
    bool writeInfoFile(const QString &path);
    // check: the prepared table test of runUpgradeCheck.
    bool tableExists(QSqlQuery &check, const QString &schema, const QString &table);
    void runUpgradeCheck(const QString &connectionName);
    // The named steps of start().
    void takeRecord(bool preferShared, bool consoleOutput, QVariantMap *decoded);
    void takeConnectionCount();
    void fillIdentifiers();
    bool ensureDatabaseName();
    void resolvePaths();
    bool bringUpLocalServer(bool regenerateConfig);
    bool ensureServiceRunning();
    bool waitUntilReady();
    void decideUpgrade(const QVariantMap &decoded);
    platform::ServiceControl &control();
    // The data folder held open once it is fit for the server; when it is not, why in *error.
    FolderHandle openDataFolder(QString *error) const;
    // The data folder of a new cluster, given to the account; why not in *error.
    bool prepareDataFolder(const platform::ServerAccount &account, QString *error) const;
    // The configuration written into the folder held; openError says why it is not open.
    bool writeConfigIn(const FolderHandle &folder, const QString &openError);
    // The old configuration removed and a new one written, in the same folder held.
    bool replaceConfig(const FolderHandle &folder, const QString &openError);
    // The folder of the server's start-up log, made in the data folder held and given to the account.
    void makeLogFolder(const FolderHandle &dataFolder) const;
    // Opens a session to the working database and keeps it for the next connect to it on this thread.
    bool keepWorkingConnection();
    // An open session to the working database, kept for the next connect to it.
    void keepConnection(const QString &name);
    void releaseCheckedConnection();

    bool m_firstSetup = false;
    bool m_needUpgrade = false;
    bool m_stopAlsoWhenShared = false;
    bool m_upgradeV2Ready = true;
    CoreConfigLoader *m_loader;
    PostgresInfo m_info;
    QString m_workingDatabaseName;
    int m_location = 1;
    QString m_postgresDirectory;
    QString m_binDirectory;
    QString m_pgCtlPath;
    QString m_initdbPath;
    QString m_dataDirectory;
    TripleDesCipher m_cipher;
    bool m_useLogger;
    bool m_consoleOutput = false;
    bool m_startedByThis = false;
    bool m_stopOnExit;
    QString m_privateUser;
    bool m_sharedMode = false;
    // The info file could not be read although it exists: it must not be overwritten.
    bool m_infoFileUnreadable = false;
    QString m_infoReadError;
    QString m_infoPath;
    PollTiming m_timing;
    std::unique_ptr<platform::ServiceControl> m_control;
    // The upgrade check's open connection until connect hands it on, with its database and thread.
    QString m_checkedConnection;
    QString m_checkedDatabase;
    QThread *m_checkedThread = nullptr;
};

} // namespace vek::core
