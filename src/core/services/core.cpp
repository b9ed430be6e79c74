/*
 * Starts the core through one of three entry points that all end in initModule. Without a database
 * only the REST back end runs, until the first save of the database settings leads into the
 * migration check. That check either goes straight on to initModule or starts a migration thread
 * whose done signal calls it. The service state in the global asset ties the paths together: 2
 * without a database, 1 while migrating, 0 from initModule on. Failures travel as Exception up to
 * the slots, which end the event loop.
 */
#include "core/services/core.h"

#include "common/audit/auditlog.h"
#include "common/base/exception.h"
#include "common/base/extensionmanager.h"
#include "common/base/globalasset.h"
#include "common/base/sanitizerannotations.h"
#include "common/base/serviceregistry.h"
#include "common/config/coreconfigloader.h"
#include "common/log/log.h"
#include "common/rest/asymmetrickeymanager.h"
#include "common/rest/backend/restbackend.h"
#include "common/rest/basesessionhandler.h"
#include "common/rest/certmanager.h"
#include "common/rest/rolefeature.h"
#include "common/rest/rulefeature.h"
#include "common/rest/ssomanager.h"
#include "common/rest/userfeature.h"
#include "common/rest/usermanager.h"
#include "common/schemaconfig/schemaconfig.h"
#include "core/agent/coreenginekernel.h"
#include "core/agent/cshrdclient.h"
#include "core/agent/messagequeueconsumer.h"
#include "core/agent/messagequeuemanager.h"
#include "core/agent/nsh2client.h"
#include "core/agent/scanpref/handlescanprefthread.h"
#include "core/engine/updatepool.h"
#include "core/postgres/postgresservice.h"
#include "core/scan/dlpstorage.h"
#include "core/scan/quarantine.h"
#include "core/scan/sanitizedstorage.h"
#include "core/scan/scandb.h"
#include "core/scan/webhookresponser.h"
#include "core/schema/coreenginegenerators.h"
#include "core/schema/coreexternalitemgenerators.h"
#include "core/schema/coreschemaasymkeygenerator.h"
#include "core/schema/coreschemacertgenerator.h"
#include "core/schema/coreschemaconfigupgrader.h"
#include "core/schema/coreschemarolegenerator.h"
#include "core/schema/schemadefaultworkflowpreprocessor.h"
#include "core/schema/schemaworkflowarchivepreprocessor.h"
#include "core/schema/schemaworkflowdefaultoptionspreprocessor.h"
#include "core/schema/schemaworkflowdistributedarchivepreprocessor.h"
#include "core/schema/schemaworkflowdlppreprocessor.h"
#include "core/schema/schemaworkflowdspreprocessor.h"
#include "core/schema/schemaworkflowpreprocessor.h"
#include "core/schema/schemaworkflowstorepreprocessor.h"
#include "core/schema/schemaworkflowvulnerabilitypreprocessor.h"
#include "core/services/externalconfighandler.h"
#include "core/services/migrationprogress.h"
#include "core/services/migrationthread.h"
#include "core/services/skiplist.h"
#include "core/services/warehouse.h"
#include "core/services/yarapackagegenerator.h"
#include "core/settings/coreconfigdb.h"
#include "core/settings/ignitionprocessor.h"
#include "core/settings/proxymanager.h"

#include <QCoreApplication>

namespace vek::core {

namespace {

constexpr const char *Category = "core.service";
constexpr quint64 StartFailedId = 4820;
constexpr quint64 SaveIgnoredId = 4821;

const QString WorkflowType = QStringLiteral("workflow");

} // namespace

const QMap<int, QStringList> &restrictedRestUrls()
{
    static const QMap<int, QStringList> urls {
        { 1,
            { QStringLiteral("/migration/stat"), QStringLiteral("/migration/finish"), QStringLiteral("/upgrade/stat"),
                QStringLiteral("/status/coremode"), QStringLiteral("/version") } },
        { 2,
            { QStringLiteral("/status/coremode"), QStringLiteral("/dbconfig/testpgconnection"),
                QStringLiteral("/dbconfig/savepgconnection"), QStringLiteral("/pincode"),
                QStringLiteral("/pincode/test") } },
    };
    return urls;
}

Core::Core(const Services &services, QObject *parent)
    : QObject(parent)
    , m_services(services)
    , m_postgresService(services.postgresService)
{
    // m_services is a copy, so the raw pointer is cleared here: a changed database configuration
    // replaces the service, and a copy kept in the struct would then dangle. Code in this class
    // reaches it through m_postgresService.
    m_services.postgresService = nullptr;
    // Threads Core started are stopped while the application's objects still exist.
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &Core::stopThreads);
}

Core::~Core()
{
    // Usually the second call, after the one at quit. It then finds the scan-preference and
    // consumer pointers null, and waiting on an already finished migration thread returns at once.
    stopThreads();
}

std::unique_ptr<PostgresService> Core::makePostgresService(CoreConfigLoader *loader)
{
    return std::make_unique<PostgresService>(loader, true, true);
}

void Core::initNoDBMode_slot()
{
    GlobalAsset *asset = m_services.globalAsset;
    asset->setServiceState(2);
    m_services.restBackend->setRestrictedUrls(restrictedRestUrls().value(2));
    m_serviceModule.addNoDbThread(m_services.restBackend);
    m_serviceModule.startNoDb();
    // Connected here because initMigrationMode makes this connection only when the previous state
    // was not 2. Connecting in both places would run the reload twice for one signal.
    connect(this, &Core::initModuleDone_signal, m_services.restBackend,
        &rest::RestBackend::reloadConfigAndResetRestrictedUrl_signal);
    connect(asset, &GlobalAsset::savePgConfigurationDone_signal, this, &Core::pgConfigurationSaved);
}

void Core::pgConfigurationSaved(bool isPgConfigChanged)
{
    // Saves on other threads are queued: those queued behind the first still arrive after it removed the
    // connection, and must not start the core again.
    if (m_pgConfigurationSaved) {
        VEK_LOG_DEBUG(SaveIgnoredId, Category, "Database settings saved again, the core is already starting");
        return;
    }
    // Set before the start, and not cleared again, so a further save is ignored even while the
    // migration thread is still at work.
    m_pgConfigurationSaved = true;
    initMigrationMode_slot(isPgConfigChanged);
}

void Core::initMigrationMode_slot()
{
    initMigrationMode_slot(false);
}

void Core::initMigrationMode_slot(bool isPgConfigChanged)
{
    try {
        // Without a migration due this call runs initModule directly, so the handler below also
        // catches what the module start throws, not just failures of the migration check.
        initMigrationMode(isPgConfigChanged);
    } catch (const Exception &e) {
        failStart(e.message());
    }
}

void Core::initModule_slot()
{
    // Goes past the migration check: m_migrationDue keeps its initial false unless the check ran
    // earlier, so initModule takes the branch that reads the migration progress.
    initModule_slot(true);
}

void Core::initModule_slot(bool isOK)
{
    try {
        initModule(isOK);
    } catch (const Exception &e) {
        failStart(e.message());
    }
}

void Core::failStart(const QString &error)
{
    // Raised out of a queued slot it would end the process; the event loop ends instead. Queued, so that a
    // start slot called before the loop runs still ends it.
    VEK_LOG_ERROR(StartFailedId, Category, "Core start failed", { "error", error });
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
}

void Core::initMigrationMode(bool isPgConfigChanged)
{
    GlobalAsset *asset = m_services.globalAsset;
    if (isPgConfigChanged) {
        // The old service is destroyed before its successor is built. Assigning the new one
        // directly would have both alive for a moment. If the start below fails, the new service
        // stays in place and the exception ends the start.
        m_postgresService.reset();
        m_postgresService = makePostgresService(m_services.registry->get<CoreConfigLoader>());
        if (!m_postgresService->start(true, true, true))
            throw Exception(QStringLiteral("Cannot initialize Postgres service, stop the service"));
    }
    PostgresService *postgres = m_postgresService.get();
    // Kept in a member because initModule needs the answer later, possibly in a separate call made
    // after the migration thread has reported.
    m_migrationDue = postgres->firstSetup() || postgres->needUpgrade();
    // Checked before the service state and the restricted URLs are touched, so a throw here leaves
    // both as they were.
    if (!postgres->upgradeV2Ready())
        throw Exception(QStringLiteral("Cannot start the service, something went wrong with the upgrade process"));

    const auto disconnectSave = [this, asset] {
        disconnect(asset, &GlobalAsset::savePgConfigurationDone_signal, this, &Core::pgConfigurationSaved);
    };
    if (!m_migrationDue) {
        // State 2 means initNoDBMode_slot connected the save signal. This must be tested before
        // initModule, which sets the state to 0 and so wipes out the only hint.
        if (asset->serviceState() == 2)
            disconnectSave();
        initModule(true);
        return;
    }

    // Read before the next line overwrites it, since it tells whether the REST back end already
    // runs. With 2 it was started by initNoDBMode_slot and is only told to reload; with any other
    // value it is connected and started here.
    const int previous = asset->serviceState();
    asset->setServiceState(1);
    m_services.restBackend->setRestrictedUrls(restrictedRestUrls().value(1));
    if (previous != 2) {
        connect(this, &Core::initModuleDone_signal, m_services.restBackend,
            &rest::RestBackend::reloadConfigAndResetRestrictedUrl_signal);
        m_serviceModule.addFirstInitThread(m_services.restBackend);
        m_serviceModule.startFirstInit();
    } else {
        emit m_services.restBackend->reloadConfig_signal();
        disconnectSave();
    }

    m_migrationThread = std::make_unique<MigrationThread>(
        m_services.registry, postgres->needUpgrade(), postgres->firstSetup(), postgres->connectionInfo());
    // Connected before the thread starts, so its report cannot be missed. A signal emitted on the
    // migration thread is queued to Core's thread, which lets initModule wait for that thread
    // there. qOverload picks the slot that takes the result.
    connect(m_migrationThread.get(), &MigrationThread::migration_done, this, qOverload<bool>(&Core::initModule_slot));
    m_migrationThread->start(QThread::InheritPriority);
}

void Core::initModule(bool isOK)
{
    m_services.globalAsset->setServiceState(0);
    if (m_migrationThread) {
        // It has reported, so it ends soon; deleting a running thread would abort the process.
        m_migrationThread->wait();
        sanitizerAcquire(m_migrationThread.get());
        m_migrationThread.reset();
    }
    PostgresService *postgres = m_postgresService.get();
    // The outcome is recorded before the check below, so a failed migration is written down too,
    // and only then does the start end with an exception.
    postgres->setUpgradeV2Status(isOK, QString::fromLatin1(CoreVersion));
    if (!isOK)
        throw Exception(QStringLiteral("Something went wrong with the upgrade process"));
    if (m_migrationDue)
        postgres->clearUpgradeFlag();
    else
        readMigrationProgress(m_services.globalAsset, m_services.registry->get<CoreConfigLoader>(), 3);

    Extension::ExtensionManager *extensions = m_services.extensions;
    setupExtensions();
    m_services.engineKernel->setup(extensions);
    m_services.nsh2Client->setup(extensions);
    // Says only that the extensions, the engine kernel and the nsh2 client are set up. The stores,
    // the pool and the worker threads follow, and a later step can still throw with this flag
    // already true.
    m_modulesReady = true;

    m_services.auditLog->init(extensions);
    // Keep this ahead of the steps that take rule, role and user features from the registry in
    // configDb's storage: registerSchemaPlugins, the status manager's rule feature and
    // setupSessions. That registry is not the one in m_services.registry.
    m_services.configDb->init(m_services.registry, m_services.schemaConfig);
    m_services.facadeD->init(extensions);
    registerSchemaPlugins();
    m_services.yaraGenerator->init();
    registerListeners();

    ServiceRegistry *features = m_services.configDb->storage()->registry;
    m_services.statusManager->setRuleFeature(features->get<rest::RuleFeature>());
    m_services.statusManager->registerEngineSources(m_services.listener20);

    setupSessions();
    m_services.keyManager->init(extensions);
    m_services.scanDb->init();
    m_services.sanitizedStorage->init();
    m_services.dlpStorage->init();
    m_services.facadeA->init(extensions);
    m_services.quarantine->initStorage();
    m_services.facadeB->init(extensions);
    m_services.wareHouse->init(m_services.registry);
    m_services.ssoManagerForStart->start();
    m_services.proxyManager->loadProxyConfig();
    m_services.warehouse->start();

    startPoolAndWorkers();
    m_serviceModule.start();
    // Comes after the pool is ready and the threads are started, because the REST back end answers
    // it by reloading and resetting its restricted URLs. Core connects the two only in the
    // no-database and migration starts.
    emit initModuleDone_signal();

    {
        // The block destroys the processor before the late threads start.
        IgnitionProcessor ignition(m_services.ignitionFilePath, m_services.registry);
        ignition.process();
    }
    startLateThreads();
}

void Core::setupExtensions()
{
    // One snapshot serves both the dbpg and the dwpg entry, so the two get the same connection. It
    // comes from m_postgresService, which by now is the replacement if the settings changed.
    const QVariantMap connection = m_postgresService->infoMap();
    const auto *loader = m_services.registry->get<CoreConfigLoader>();
    const QVariantMap settings {
        { QStringLiteral("dbpg"), connection },
        { QStringLiteral("dwpg"), connection },
        { QStringLiteral("ekm"), m_services.engineKernel->configuration() },
        { QStringLiteral("mqrb"), m_services.messageQueueManager->configuration() },
        { QStringLiteral("cshrd"), m_services.cshrdClient->configuration() },
        { QStringLiteral("nsh2"), loader->nasSettings() },
    };
    m_services.extensions->setup(settings);
}

void Core::registerSchemaPlugins()
{
    schemaconfig::SchemaConfig *schema = m_services.schemaConfig;
    CoreStatusManager *status = m_services.statusManager;
    ServiceRegistry *features = m_services.configDb->storage()->registry;
    const auto *loader = m_services.registry->get<CoreConfigLoader>();

    // Core keeps no pointer to the processors and generators created in this method, so it can
    // neither change nor delete them later. What they need, such as the database mode, is passed
    // in now, and a later change of that mode does not reach the processor that was given it.
    schema->addPreProcessor(WorkflowType, new SchemaDefaultWorkflowPreProcessor);
    schema->addPreProcessor(WorkflowType, new SchemaWorkflowDefaultOptionsPreProcessor);
    schema->addPreProcessor(WorkflowType, new SchemaWorkflowPreProcessor(features->get<rest::RuleFeature>()));
    schema->addPreProcessor(WorkflowType, new SchemaWorkflowDLPPreProcessor(status));
    schema->addPreProcessor(WorkflowType, new SchemaWorkflowArchivePreProcessor(status));
    schema->addPreProcessor(WorkflowType, new SchemaWorkflowVulnerabilityPreProcessor(status));
    schema->addPreProcessor(WorkflowType, new SchemaWorkflowDSPreProcessor(status));
    schema->addPreProcessor(WorkflowType, new SchemaWorkflowDistributedArchivePreProcessor(loader->dbMode()));
    schema->addStorePreProcessor(WorkflowType, new SchemaWorkflowStorePreProcessor);

    UpdatePool *pool = m_services.updatePool;
    ExternalConfigHandler *external = m_services.externalHandler;
    schema->setGenerator(
        QStringLiteral("role_selector_values"), new CoreSchemaRoleGenerator(features->get<rest::RoleFeature>()));
    schema->setGenerator(QStringLiteral("cert_selector_values"), new CoreSchemaCertGenerator(m_services.certManager));
    schema->setGenerator(
        QStringLiteral("asymmetric_key_select_value"), new CoreSchemaAsymKeyGenerator(m_services.keyManager));
    schema->setGenerator(QStringLiteral("engine_selector_values"), new CoreSchemaEngineGenerator(pool));
    schema->setGenerator(
        QStringLiteral("external_scanners"), new CoreExternalScannerGenerator(external, m_services.configDb));
    schema->setGenerator(
        QStringLiteral("external_actions"), new CoreExternalActionGenerator(external, m_services.configDb));
    schema->setGenerator(QStringLiteral("mandatory_engines"), new CoreSchemaMandatoryEngineGenerator(pool));
    schema->setUpgrader(makeCoreSchemaConfigUpgrader());
}

// The REST front end follows no settings key (it reads its settings once, from the loader), so it has no
// place between the skip list and the quarantine.
void Core::registerListeners()
{
    // Listeners are added in list order. The numbers in the names match the position up to
    // listener9, but from the skip list on they run one ahead: listener14 is the thirteenth entry
    // and listener20 the nineteenth.
    const Services &s = m_services;
    const QList<rest::ConfigDb::Listener *> listeners { s.listener1, s.scanDb, s.auditLog, s.updatePool, s.listener5,
        s.sanitizedStorage, s.dlpStorage, s.externalHandler, s.listener9, s.certManager, s.skiplist, s.quarantine,
        s.listener14, s.webhookResponser, s.sanitizedWebhookResponser, s.proxyManager, s.listener18, s.listener19,
        s.listener20, s.warehouse };
    for (rest::ConfigDb::Listener *listener : listeners)
        s.configDb->addListener(listener);
}

void Core::setupSessions()
{
    auto *userFeature = m_services.configDb->storage()->registry->get<rest::UserFeature>();
    const int dbMode = m_services.registry->get<CoreConfigLoader>()->dbMode();
    // Core owns the handler and the user manager receives a bare pointer, so m_sessionHandler must
    // not be reset while the user manager is in use.
    m_sessionHandler.reset(rest::createSessionHandler(dbMode, userFeature, m_services.extensions));
    m_services.userManager->init(m_services.configDb, m_sessionHandler.get());
}

void Core::startPoolAndWorkers()
{
    UpdatePool *pool = m_services.updatePool;
    pool->bookEkmEvents(m_services.extensions, m_services.registry->get<CoreEngineKernel>());
    pool->start(QThread::InheritPriority);
    // Blocks Core's thread until the pool reports. False means its thread ended early, and the
    // throw keeps the workers below from starting.
    if (!pool->waitUntilReady())
        throw Exception(QStringLiteral("The package pool ended before it was ready"));

    m_services.workerThread1->start(QThread::InheritPriority);
    m_services.facadeC->init(m_services.extensions);
    QString error;
    // A second blocking wait: the webhook threads and workerThread2 start only once the schema
    // configuration is loaded. On failure the text filled into error becomes the message that
    // failStart logs.
    if (!m_services.schemaConfig->waitUntilLoaded(&error))
        throw Exception(error);

    m_services.webhookResponser->start(QThread::InheritPriority);
    m_services.sanitizedWebhookResponser->start(QThread::InheritPriority);
    m_services.workerThread2->start(QThread::InheritPriority);
}

void Core::startLateThreads()
{
    auto *scanPref = new HandleScanPrefThread(m_services.registry);
    // Held in a QPointer, which turns null by itself when deleteLater removes the finished thread,
    // so stopThreads does not touch a deleted object.
    m_scanPrefThread = scanPref;
    connect(scanPref, &QThread::finished, scanPref, &QObject::deleteLater);
    scanPref->start(QThread::InheritPriority);

    MessageQueueConsumer *consumer = m_services.consumerThread;
    // Stored before the thread starts. Stored afterwards, it could overwrite the null that a
    // quickly finishing consumer had already written, leaving a pointer to an object due for
    // deletion.
    m_consumerThread.store(consumer);
    connect(consumer, &QThread::finished, consumer, &QObject::deleteLater);
    // The direct connection clears the pointer on the finishing thread itself. A queued call would
    // need Core's event loop, which may already have ended when stopThreads waits for the
    // consumer.
    connect(consumer, &QThread::finished, this, [this] { m_consumerThread.store(nullptr); }, Qt::DirectConnection);
    consumer->start();

    m_services.cshrdClient->setExtensionManager(m_services.extensions);
    m_services.messageQueueManager->init(m_services.extensions, m_services.workflowManager);
}

void Core::stopThreads()
{
    // The migration and upgrade tools may run for hours: the thread ends them.
    if (m_migrationThread) {
        // The thread object is kept after the wait and goes with Core, so migrationThread() still
        // returns it after quit.
        m_migrationThread->requestInterruption();
        m_migrationThread->wait();
        sanitizerAcquire(m_migrationThread.get());
    }
    // After the event loop their queued deleteLater would never run, so a thread that ends here is deleted
    // here (its pending call goes with it).
    if (HandleScanPrefThread *scanPref = m_scanPrefThread) {
        scanPref->requestInterruption();
        scanPref->wait();
        delete scanPref;
    }
    // Loaded once into a local, because the consumer sets the member to null as it finishes,
    // possibly during the wait. The local still names the object to delete.
    if (MessageQueueConsumer *consumer = m_consumerThread.load()) {
        consumer->requestStop();
        consumer->wait();
        delete consumer;
    }
}

} // namespace vek::core
