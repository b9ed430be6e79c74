#pragma once

#include "common/rest/configdb.h"
#include "core/agent/scanpref/handlescanprefthread.h"
#include "core/engine/corestatusmanager.h"
#include "core/services/servicemodule.h"

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>

class QThread;

namespace vek {
class GlobalAsset;
class ServiceRegistry;
namespace Extension {
class ExtensionManager;
}
namespace audit {
class AuditLog;
}
namespace sql {
class DbPrivate;
}
namespace schemaconfig {
class SchemaConfig;
}
namespace workflow {
class WorkflowManager;
}
namespace rest {
class AsymmetricKeyManager;
class BaseSessionHandler;
class CertManager;
class RestBackend;
class SsoManager;
class UserManager;
} // namespace rest
} // namespace vek

namespace vek::core {

class CoreConfigDb;
class CoreConfigLoader;
class CoreEngineKernel;
class CoreWareHouse;
class CshrdClient;
class DLPStorage;
class ExternalConfigHandler;
class MessageQueueConsumer;
class MessageQueueManager;
class MigrationThread;
class Nsh2Client;
class PostgresService;
class ProxyManager;
class Quarantine;
class SanitizedStorage;
class SanitizedWebhookResponser;
class ScanDb;
class Skiplist;
class UpdatePool;
class Warehouse;
class WebhookResponser;
class YaraPackageGenerator;

// Listener 20: a settings listener that also names engine sources to the engine status manager.
class EngineSourceSettingsListener : public rest::ConfigDb::Listener, public CoreStatusManager::Listener
{
};

// The URLs that stay served while the core is not in normal service, by service state (1 migration or
// upgrade running, 2 started without a database); an unknown state has none.
const QMap<int, QStringList> &restrictedRestUrls();

// The core version written into the database connection record.
inline constexpr const char *CoreVersion = "2.7.0";

// Brings the core library up in one of its three start modes. The host constructs every service, enters
// them in the registry, hands Core its references and calls a start slot on the thread that runs the
// application's event loop; Core sets the services up, wires and starts them in the order they rely on.
// A start that fails logs an ERROR and ends the event loop with exit code 1.
class Core : public QObject
{
    Q_OBJECT

public:
    // The host's services. None is owned, except the PostgreSQL service, which Core takes over (it is
    // replaced when the database settings change). Every reference must be set before a start slot runs.
    struct Services
    {
        ServiceRegistry *registry = nullptr;
        Extension::ExtensionManager *extensions = nullptr;
        audit::AuditLog *auditLog = nullptr;
        GlobalAsset *globalAsset = nullptr;
        CoreEngineKernel *engineKernel = nullptr;
        CoreStatusManager *statusManager = nullptr;
        workflow::WorkflowManager *workflowManager = nullptr;
        rest::ConfigDb::Listener *listener5 = nullptr;
        rest::CertManager *certManager = nullptr;
        rest::AsymmetricKeyManager *keyManager = nullptr;
        rest::RestBackend *restBackend = nullptr;
        ScanDb *scanDb = nullptr;
        sql::DbPrivate *facadeA = nullptr;
        Quarantine *quarantine = nullptr;
        rest::ConfigDb::Listener *listener14 = nullptr;
        SanitizedStorage *sanitizedStorage = nullptr;
        DLPStorage *dlpStorage = nullptr;
        sql::DbPrivate *facadeB = nullptr;
        schemaconfig::SchemaConfig *schemaConfig = nullptr;
        CoreConfigDb *configDb = nullptr;
        rest::UserManager *userManager = nullptr;
        rest::SsoManager *ssoManager = nullptr;
        UpdatePool *updatePool = nullptr;
        rest::ConfigDb::Listener *listener1 = nullptr;
        sql::DbPrivate *facadeC = nullptr;
        QThread *workerThread1 = nullptr;
        rest::ConfigDb::Listener *listener9 = nullptr;
        Skiplist *skiplist = nullptr;
        ExternalConfigHandler *externalHandler = nullptr;
        YaraPackageGenerator *yaraGenerator = nullptr;
        QString ignitionFilePath;
        WebhookResponser *webhookResponser = nullptr;
        SanitizedWebhookResponser *sanitizedWebhookResponser = nullptr;
        MessageQueueConsumer *consumerThread = nullptr; // deletes itself once started and finished
        rest::SsoManager *ssoManagerForStart = nullptr;
        PostgresService *postgresService = nullptr; // owned by Core from construction
        CoreWareHouse *wareHouse = nullptr;
        QThread *workerThread2 = nullptr;
        rest::ConfigDb::Listener *listener18 = nullptr;
        sql::DbPrivate *facadeD = nullptr;
        rest::ConfigDb::Listener *listener19 = nullptr;
        EngineSourceSettingsListener *listener20 = nullptr;
        ProxyManager *proxyManager = nullptr;
        Warehouse *warehouse = nullptr;
        MessageQueueManager *messageQueueManager = nullptr;
        Nsh2Client *nsh2Client = nullptr;
        CshrdClient *cshrdClient = nullptr;
    };

    explicit Core(const Services &services, QObject *parent = nullptr);
    // Stops the migration, scan-preference and consumer threads if they still run (as the application's
    // quit does), then deletes what Core owns.
    ~Core() override;

    // The host fills the normal thread list before the start.
    ServiceModule &serviceModule() { return m_serviceModule; }

    PostgresService *postgresService() const { return m_postgresService.get(); }
    MigrationThread *migrationThread() const { return m_migrationThread.get(); }
    HandleScanPrefThread *scanPrefThread() const { return m_scanPrefThread; }
    // Null once the consumer thread has finished.
    MessageQueueConsumer *consumerThread() const { return m_consumerThread.load(); }
    bool isMigrationDue() const { return m_migrationDue; }
    bool modulesReady() const { return m_modulesReady; }

signals:
    void initModule_signal();
    void initModuleDone_signal();

public slots:
    void initModule_slot(bool isOK);
    void initModule_slot();
    void initMigrationMode_slot(bool isPgConfigChanged);
    void initMigrationMode_slot();
    void initNoDBMode_slot();

protected:
    // The PostgreSQL service made when the database settings changed; a test host shortens its waits.
    virtual std::unique_ptr<PostgresService> makePostgresService(CoreConfigLoader *loader);

private:
    void initModule(bool isOK);
    void initMigrationMode(bool isPgConfigChanged);
    void setupExtensions();
    void registerSchemaPlugins();
    void registerListeners();
    void setupSessions();
    void startPoolAndWorkers();
    void startLateThreads();
    // The no-database mode's continuation: the first save of the database settings starts the core.
    void pgConfigurationSaved(bool isPgConfigChanged);
    // Asks the threads Core started to stop and waits for them (at the application's quit).
    void stopThreads();
    // A start slot's failure: logged, and the event loop ends with exit code 1.
    void failStart(const QString &error);

    ServiceModule m_serviceModule;
    Services m_services;
    std::unique_ptr<PostgresService> m_postgresService;
    std::unique_ptr<MigrationThread> m_migrationThread;
    // Kept for the life of the core: the settings store and the user manager call it.
    std::unique_ptr<rest::BaseSessionHandler> m_sessionHandler;
    QPointer<HandleScanPrefThread> m_scanPrefThread;
    // Cleared on the consumer's own thread as it finishes.
    std::atomic<MessageQueueConsumer *> m_consumerThread { nullptr };
    bool m_migrationDue = false;
    bool m_modulesReady = false;
    bool m_pgConfigurationSaved = false;
};

} // namespace vek::core
