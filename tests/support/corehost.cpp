/*
 * Builds a core::Core inside the test process, with fakes behind its modules and database tables,
 * and runs it on Qt's event loop. The installation and the fakes come first, then the services and
 * threads, and last the core, which receives pointers to them; destruction ends the core and the
 * threads before the services go. What happens is recorded in one journal: handlers and listeners
 * append to it directly, while state changes and thread starts are found by probes that run on the
 * main thread. Tests read the course of a start from the order of its entries.
 */
#include "corehost.h"

#include "installation.h"
#include "loopbackport.h"
#include "serverguard.h"
#include "standintools.h"
#include "tempdir.h"
#include "threadend.h"

#include "../common/rest/rulepolicy.h"

#include "common/audit/auditlog.h"
#include "common/base/dbprivate.h"
#include "common/base/extensionmanager.h"
#include "common/base/globalasset.h"
#include "common/base/serviceregistry.h"
#include "common/rest/asymmetrickeymanager.h"
#include "common/rest/backend/restbackendsettings.h"
#include "common/rest/backend/restserver.h"
#include "common/rest/backend/restworker.h"
#include "common/rest/baseconfig.h"
#include "common/rest/certmanager.h"
#include "common/rest/ssomanager.h"
#include "common/rest/usermanager.h"
#include "common/schemaconfig/schemaconfig.h"
#include "common/update/packagedb.h"
#include "common/update/remotefile.h"
#include "common/workflow/restworkflowexecutor.h"
#include "common/workflow/workflowconfiguration.h"
#include "common/workflow/workflowfactory.h"
#include "common/workflow/workflowmanager.h"
#include "core/agent/coreenginekernel.h"
#include "core/agent/cshrdclient.h"
#include "core/agent/messagequeuemanager.h"
#include "core/agent/nsh2client.h"
#include "core/engine/corestatusmanager.h"
#include "core/engine/updatepool.h"
#include "core/postgres/postgresinfo.h"
#include "core/postgres/postgresservice.h"
#include "core/scan/dlpstorage.h"
#include "core/scan/quarantine.h"
#include "core/scan/quarantinedbprivate.h"
#include "core/scan/sanitizedstorage.h"
#include "core/scan/scandb.h"
#include "core/scan/scandbprivate.h"
#include "core/scan/storagedbprivate.h"
#include "core/scan/webhookresponser.h"
#include "core/services/externalconfighandler.h"
#include "core/services/skiplist.h"
#include "core/services/warehouse.h"
#include "core/services/yarapackagegenerator.h"
#include "core/settings/coreconfigdb.h"
#include "core/settings/proxymanager.h"
#include "fakes/fakeasymmetrickeys.h"
#include "fakes/fakeaudittable.h"
#include "fakes/fakecachedscantable.h"
#include "fakes/fakecshrd.h"
#include "fakes/fakedbpg.h"
#include "fakes/fakeenginetable.h"
#include "fakes/fakemodule.h"
#include "fakes/fakesettingstable.h"
#include "fakes/fakesetupdirectories.h"
#include "fakes/fakesetuptables.h"
#include "fakes/memoryworkflowloader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>
#include <QSettings>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <stdexcept>
#include <sys/stat.h>

namespace vek::test {

namespace {

// The main thread is the one that the application object lives in. Without such an object the
// answer is false, and the journal then does not run its probes.
bool onMainThread()
{
    return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}

// QJsonObject orders its keys and the compact form has no optional white space, so equal maps give
// the same text in journal entries.
QString jsonText(const QVariantMap &value)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(value)).toJson(QJsonDocument::Compact));
}

// A database facade of the host's choice: its initialisation is what the core does with it, and the fake
// "dbpg" sees it as the look-up of its schema's version.
class HostFacade : public QObject, public sql::DbPrivate
{
public:
    explicit HostFacade(const QString &schema)
        : DbPrivate(schema, 1)
    {
    }
};

// Gets a default workflow beside those for the URLs of core::restrictedRestUrls().
const QString UnlistedUrl = QStringLiteral("/unlisted");
// The message events the message queue's client books.
constexpr int MessageQueueEvents[] = { 3101, 3102 };

} // namespace

// Notes pending changes before the new entry, so that a thread started before this event also
// stands before it. On another thread the probes are skipped; a pending change is then noted by
// the next call on the main thread and stands after this entry. The probes run with the mutex
// held, so they must not call back into the journal.
void Journal::append(const QString &entry)
{
    const QMutexLocker locker(&m_mutex);
    if (onMainThread())
        noteChanges();
    m_entries.append(entry);
}

// The value at this moment becomes the baseline and gives no entry; only a later change does. A
// thread that already runs when it is first watched would therefore not be noted as started.
void Journal::watch(const QString &label, std::function<QString()> probe)
{
    const QMutexLocker locker(&m_mutex);
    const QString now = probe();
    m_watched.push_back({ label, std::move(probe), now });
}

// Reading looks for changes too when done on the main thread. run relies on this and calls it as a
// polling step without using the result.
QStringList Journal::entries()
{
    const QMutexLocker locker(&m_mutex);
    if (onMainThread())
        noteChanges();
    return m_entries;
}

// Gives the first match, so comparing two indexes tells which event came first; -1 means none.
// Since only the start is compared, the prefix "start worker" also finds "start worker1".
int Journal::indexOf(const QString &prefix)
{
    const QStringList all = entries();
    for (int i = 0; i < all.size(); ++i) {
        if (all.at(i).startsWith(prefix))
            return i;
    }
    return -1;
}

// Keeps the journal's order and gives the whole entries, prefix included.
QStringList Journal::entriesStartingWith(const QString &prefix)
{
    QStringList matching;
    for (const QString &entry : entries()) {
        if (entry.startsWith(prefix))
            matching.append(entry);
    }
    return matching;
}

// Expects the caller to hold the mutex. A probe that goes from empty to "worker1" under the label
// "start" adds "start worker1" once and then nothing while the value stays. A change to empty
// moves the baseline without an entry. Of several changes between two calls only the last value is
// seen.
void Journal::noteChanges()
{
    for (Watched &watched : m_watched) {
        const QString value = watched.probe();
        if (value == watched.noted)
            continue;
        watched.noted = value;
        if (!value.isEmpty())
            m_entries.append(watched.label + QLatin1Char(' ') + value);
    }
}

RecordingListener::RecordingListener(Journal *journal, const QString &name, const QStringList &keys)
    : m_journal(journal)
    , m_name(name)
    , m_keys(keys)
{
}

void RecordingListener::onConfig(const QString &key, const QVariantMap &value)
{
    m_journal->append(QStringLiteral("listener %1 %2 %3").arg(m_name, key, jsonText(value)));
}

RecordingEngineSourceListener::RecordingEngineSourceListener(
    Journal *journal, const QString &name, const QStringList &keys, const QStringList &engineSources)
    : m_journal(journal)
    , m_settings(journal, name, keys)
    , m_engineSources(engineSources)
{
}

// The settings part is left to the contained RecordingListener, so its entries have the same form
// as those of the other listeners.
void RecordingEngineSourceListener::onConfig(const QString &key, const QVariantMap &value)
{
    m_settings.onConfig(key, value);
}

void RecordingEngineSourceListener::onStatusChanged(const QString &key)
{
    m_journal->append(QStringLiteral("engine source ") + key);
}

// Does no work and looks for a stop every 5 ms, so a wait for it after a request is short. Either
// kind of request ends it.
void WaitingConsumer::run()
{
    while (!isStopRequested() && !isInterruptionRequested())
        QThread::msleep(5);
}

RenderingRestBackend::RenderingRestBackend(Journal *journal, rest::RestServer *restServer,
    workflow::WorkflowManager *workflowManager, rest::CertManager *certManager, const Settings &settings)
    : RestBackend(restServer, workflowManager, certManager, settings)
    , m_journal(journal)
{
}

// The configuration has to be generated first, because the blocked URLs are read back from the
// written file. The journal entry thus shows what was blocked at the moment the core started the
// front end.
void RenderingRestBackend::startFrontend()
{
    generateConfig();
    m_journal->append(QStringLiteral("frontend blocked=") + blockedLocations(configFilePath()).join(QLatin1Char(',')));
}

// A block that begins with location ~ "^/unlisted$" and returns 500 gives /unlisted. Excluding
// braces keeps a match within one block, so the 500 of a later block is not credited to this one.
// The result is sorted, which makes it independent of the order in the file. A file that cannot be
// opened gives a placeholder, since an empty list would read as nothing being blocked.
QStringList blockedLocations(const QString &configPath)
{
    QFile file(configPath);
    if (!file.open(QIODevice::ReadOnly))
        return { QStringLiteral("<no configuration>") };
    // A blocked location answers 500 before anything that would open a further block.
    static const QRegularExpression blocked(QStringLiteral("location ~ \"\\^([^\"]*)\\$\" \\{[^{}]*return 500;"));
    QStringList urls;
    auto matches = blocked.globalMatch(QString::fromUtf8(file.readAll()));
    while (matches.hasNext())
        urls.append(matches.next().captured(1));
    urls.sort();
    return urls;
}

// Everything the host constructs, in construction order; destroyed in reverse once the threads ended.
struct CoreTestHost::Services
{
    TempDir tools;
    std::unique_ptr<QSettings> settings;
    std::unique_ptr<StandInToolsLoader> loader;
    // The database's port, held while the host lives: the local server binds it, and where the database is
    // elsewhere nothing else may take it, the host's own REST listener included.
    LoopbackPort databasePort;
    // Null unless the database is local. Being declared after databasePort, it is destroyed while
    // the port is still held.
    std::unique_ptr<ServerGuard> postgresGuard;
    ServiceRegistry registry;
    ServiceRegistry featureTable; // the settings store's own
    Extension::ExtensionManager extensions;

    FakeSettingsTable settingsTable;
    FakeSetupTables setupTables;
    FakeSetupDirectories directoryTable;
    FakeAsymmetricKeys keyTable;
    FakeAuditTable auditTable;
    FakeEngineTable engineTable;
    FakeCachedScanTable cachedScanTable;

    std::unique_ptr<audit::AuditLog> auditLog;
    GlobalAsset globalAsset;
    std::unique_ptr<core::CoreEngineKernel> engineKernel;
    core::CoreStatusManager statusManager;

    QSharedPointer<MemoryWorkflowLoader> workflowLoader = QSharedPointer<MemoryWorkflowLoader>::create();
    // The factory gets this member's address, so it has to be declared before workflowFactory.
    workflow::BlockRegistry blocks;
    std::unique_ptr<workflow::WorkflowFactory> workflowFactory;
    std::unique_ptr<workflow::WorkflowManager> workflowManager;

    // Named after their entries in listenerKeys(); build passes each to the field of
    // core::Core::Services with the same number.
    std::unique_ptr<RecordingListener> l1, l5, l9, l14, l18, l19;
    std::unique_ptr<RecordingEngineSourceListener> l20;

    rest::CertManager certManager;
    std::unique_ptr<rest::AsymmetricKeyManager> keyManager;
    std::unique_ptr<rest::RestWorker> restWorker;
    std::unique_ptr<rest::RestServer> restServer;
    std::unique_ptr<rest::RestBackend> restBackend;

    std::unique_ptr<core::ScanDb> scanDb;
    // The four facades take their schema names by position from facadeSchemas(), so that list must
    // keep at least four entries.
    HostFacade facadeA { facadeSchemas().at(0) };
    HostFacade facadeB { facadeSchemas().at(1) };
    HostFacade facadeC { facadeSchemas().at(2) };
    HostFacade facadeD { facadeSchemas().at(3) };
    core::QuarantineDbPrivate quarantineDb;
    std::unique_ptr<core::Quarantine> quarantine;
    core::StorageDbPrivate sanitizedDb { QStringLiteral("sanitize"), 1 };
    core::StorageDbPrivate dlpDb { QStringLiteral("dlp"), 1 };
    std::unique_ptr<core::SanitizedStorage> sanitizedStorage;
    std::unique_ptr<core::DLPStorage> dlpStorage;

    std::unique_ptr<schemaconfig::SchemaConfig> schemaConfig;
    // The policy as the engine last stored it.
    QMutex policyMutex;
    QString storedPolicy;
    std::unique_ptr<rest::BaseConfig> settingsDatabase;
    // Holds plain pointers to settingsDatabase and featureTable, and configDb gets its address.
    // All three therefore stand before configDb here.
    rest::ConfigDb::Storage storage;
    std::unique_ptr<core::CoreConfigDb> configDb;
    std::unique_ptr<rest::UserManager> userManager;
    std::unique_ptr<rest::SsoManager> ssoManager;

    std::unique_ptr<update::PackageDb> enginePackages;
    std::unique_ptr<update::PackageDb> databasePackages;
    std::unique_ptr<core::UpdatePool> pool;

    // Qt ends the process when a QThread is destroyed while it runs, so stopThreads has to come
    // before these members go.
    QThread worker1;
    QThread worker2;
    QThread moduleThread;

    std::unique_ptr<core::Skiplist> skiplist;
    std::unique_ptr<core::ExternalConfigHandler> externalHandler;
    std::unique_ptr<core::YaraPackageGenerator> yaraGenerator;
    std::unique_ptr<core::WebhookResponser> webhook;
    std::unique_ptr<core::SanitizedWebhookResponser> sanitizedWebhook;
    // The core deletes it when it finishes.
    QPointer<WaitingConsumer> consumer;
    std::unique_ptr<core::CoreWareHouse> wareHouse;
    std::unique_ptr<core::ProxyManager> proxyManager;
    std::unique_ptr<core::Warehouse> warehouse;
    std::unique_ptr<core::MessageQueueManager> messageQueue;
    std::unique_ptr<core::Nsh2Client> nsh2;
    std::unique_ptr<core::CshrdClient> cshrd;
};

// build takes the listeners' keys from this map, so a test that reads it sees the keys in use.
const QMap<QString, QStringList> &CoreTestHost::listenerKeys()
{
    static const QMap<QString, QStringList> keys {
        { QStringLiteral("L1"), { QStringLiteral("/admin/config/scan") } },
        { QStringLiteral("L5"), { QStringLiteral("/admin/config/cloud") } },
        { QStringLiteral("L9"), { QStringLiteral("/admin/config/diagnostics") } },
        { QStringLiteral("L14"), { QStringLiteral("/admin/config/sandbox") } },
        { QStringLiteral("L18"), { QStringLiteral("/admin/config/email") } },
        // The ignition run changes it, which shows when that runs.
        { QStringLiteral("L19"), { QStringLiteral("/admin/firststartpage") } },
        { QStringLiteral("L20"), { QStringLiteral("/admin/config/healthcheck") } },
    };
    return keys;
}

const QStringList &CoreTestHost::facadeSchemas()
{
    static const QStringList schemas { QStringLiteral("facade_a"), QStringLiteral("facade_b"),
        QStringLiteral("facade_c"), QStringLiteral("facade_d") };
    return schemas;
}

const QStringList &CoreTestHost::engineSources()
{
    static const QStringList sources { QStringLiteral("source_engine_1"), QStringLiteral("source_engine_2") };
    return sources;
}

// The order counts: loadModules adds the modules in it, and both the set-up observer and
// moduleSetups find a module's name by position.
const QStringList &CoreTestHost::scriptedModules()
{
    static const QStringList modules { QStringLiteral("dwpg"), QStringLiteral("ekm"), QStringLiteral("mqrb"),
        QStringLiteral("nsh2") };
    return modules;
}

CoreTestHost::CoreTestHost(const QString &root, const Options &options)
    : m_options(options)
    , m_installation(std::make_unique<Installation>(root + QStringLiteral("/install")))
    , m_services(std::make_unique<Services>())
{
    // The fakes are shared by the whole process. Rows and handlers of an earlier test would act on
    // this host too, so they go before build installs its own.
    FakeDbpg::instance().reset();
    FakeCshrd::instance().reset();
    FakeModule::instance().reset();
    build();
}

CoreTestHost::~CoreTestHost()
{
    // The core first: it stops the threads it started last and ends the PostgreSQL service it owns.
    m_core.reset();
    stopThreads();
    // What the ended threads posted (the service module's quit on their end, their deferred deletes) must not
    // reach the next run of the event loop.
    QCoreApplication::sendPostedEvents();
    // The call above leaves deferred deletes in the queue when no event loop runs; they have to be
    // asked for by type.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Bookings and deliveries of the modules reach the services: they end before the services go.
    FakeModule::instance().reset();
    FakeDbpg::instance().reset();
    FakeCshrd::instance().reset();
    m_services.reset();
}

// The order follows the dependencies, because get() on a service not made yet would hand out a
// null pointer. The front end needs the workflow manager, the storage needs the audit log, and the
// proxy manager needs the settings store from buildStorage.
void CoreTestHost::build()
{
    Services &s = *m_services;
    prepareInstallation();
    loadModules();
    installTables();

    s.auditLog = std::make_unique<audit::AuditLog>(true);
    s.engineKernel = std::make_unique<core::CoreEngineKernel>(m_options.engineKernelSettings);
    buildWorkflows();

    const QMap<QString, QStringList> &keys = listenerKeys();
    s.l1 = std::make_unique<RecordingListener>(&m_journal, QStringLiteral("L1"), keys.value(QStringLiteral("L1")));
    s.l5 = std::make_unique<RecordingListener>(&m_journal, QStringLiteral("L5"), keys.value(QStringLiteral("L5")));
    s.l9 = std::make_unique<RecordingListener>(&m_journal, QStringLiteral("L9"), keys.value(QStringLiteral("L9")));
    s.l14 = std::make_unique<RecordingListener>(&m_journal, QStringLiteral("L14"), keys.value(QStringLiteral("L14")));
    s.l18 = std::make_unique<RecordingListener>(&m_journal, QStringLiteral("L18"), keys.value(QStringLiteral("L18")));
    s.l19 = std::make_unique<RecordingListener>(&m_journal, QStringLiteral("L19"), keys.value(QStringLiteral("L19")));
    s.l20 = std::make_unique<RecordingEngineSourceListener>(
        &m_journal, QStringLiteral("L20"), keys.value(QStringLiteral("L20")), engineSources());

    // The secret comes through the loader, which exists only after prepareInstallation.
    s.keyManager = std::make_unique<rest::AsymmetricKeyManager>(s.loader->asymmetricKeySecret());
    buildFrontend();

    s.scanDb
        = std::make_unique<core::ScanDb>(std::make_unique<core::ScanDbPrivate>(), &s.registry, 300, &s.globalAsset);
    s.quarantine = std::make_unique<core::Quarantine>(&s.registry, &s.quarantineDb);
    s.sanitizedStorage = std::make_unique<core::SanitizedStorage>(&s.registry, &s.sanitizedDb);
    s.dlpStorage = std::make_unique<core::DLPStorage>(&s.registry, &s.dlpDb);

    buildStorage();

    // The folders are made before the package databases and the pool are given their paths. Both
    // databases and the pool have to name the same two folders.
    const QDir packages(m_installation->dataDirectory());
    packages.mkpath(QStringLiteral("packages/engines"));
    packages.mkpath(QStringLiteral("packages/databases"));
    s.enginePackages = std::make_unique<update::PackageDb>(
        packages.filePath(QStringLiteral("packages/engines")), update::ContentType::Engine);
    s.databasePackages = std::make_unique<update::PackageDb>(
        packages.filePath(QStringLiteral("packages/databases")), update::ContentType::Database);
    s.pool = std::make_unique<core::UpdatePool>(QDir(packages.filePath(QStringLiteral("packages/engines"))),
        QDir(packages.filePath(QStringLiteral("packages/databases"))), update::RemoteFile(), s.enginePackages.get(),
        s.databasePackages.get(), s.auditLog.get(), &s.statusManager);

    s.skiplist = std::make_unique<core::Skiplist>();
    s.externalHandler = std::make_unique<core::ExternalConfigHandler>();
    s.yaraGenerator = std::make_unique<core::YaraPackageGenerator>(
        QString(), QDir(m_installation->dataDirectory() + QStringLiteral("/yara")), &s.registry);
    s.webhook = std::make_unique<core::WebhookResponser>();
    s.sanitizedWebhook = std::make_unique<core::SanitizedWebhookResponser>();
    // Not held by a smart pointer, because the core deletes it when it finishes. If it is still
    // there at the end, stopThreads deletes it.
    s.consumer = new WaitingConsumer;
    s.wareHouse = std::make_unique<core::CoreWareHouse>();
    s.proxyManager = std::make_unique<core::ProxyManager>(
        m_installation->libraryDirectory() + QStringLiteral("/proxy.key"), s.configDb.get());
    s.warehouse = std::make_unique<core::Warehouse>(QStringLiteral("warehouse"), 1);
    s.messageQueue = std::make_unique<core::MessageQueueManager>(m_options.messageQueueSettings);
    s.nsh2 = std::make_unique<core::Nsh2Client>(m_installation->dataDirectory() + QStringLiteral("/nsh2"));
    s.cshrd = std::make_unique<core::CshrdClient>(m_options.sharedCacheSettings);

    // Connects to the schemaConfig that buildStorage made, and registerServices takes pointers to
    // nearly everything above, so both stand after the last service.
    buildThreads();
    registerServices();

    // Belongs to this function until the core takes it over, hence the delete before the
    // exception. With startPostgres off the service is handed over without having been started.
    auto *postgres = new core::PostgresService(s.loader.get(), true, true);
    if (m_options.startPostgres && !postgres->start(true, true, false)) {
        delete postgres;
        throw std::runtime_error("the host's PostgreSQL service did not start");
    }

    core::Core::Services services;
    services.registry = &s.registry;
    services.extensions = &s.extensions;
    services.auditLog = s.auditLog.get();
    services.globalAsset = &s.globalAsset;
    services.engineKernel = s.engineKernel.get();
    services.statusManager = &s.statusManager;
    services.workflowManager = s.workflowManager.get();
    services.listener5 = s.l5.get();
    services.certManager = &s.certManager;
    services.keyManager = s.keyManager.get();
    services.restBackend = s.restBackend.get();
    services.scanDb = s.scanDb.get();
    services.facadeA = &s.facadeA;
    services.quarantine = s.quarantine.get();
    services.listener14 = s.l14.get();
    services.sanitizedStorage = s.sanitizedStorage.get();
    services.dlpStorage = s.dlpStorage.get();
    services.facadeB = &s.facadeB;
    services.schemaConfig = s.schemaConfig.get();
    services.configDb = s.configDb.get();
    services.userManager = s.userManager.get();
    services.ssoManager = s.ssoManager.get();
    services.updatePool = s.pool.get();
    services.listener1 = s.l1.get();
    services.facadeC = &s.facadeC;
    services.workerThread1 = &s.worker1;
    services.listener9 = s.l9.get();
    services.skiplist = s.skiplist.get();
    services.externalHandler = s.externalHandler.get();
    services.yaraGenerator = s.yaraGenerator.get();
    // The path is passed in every case; prepareInstallation writes a file there only when the
    // options hold an ignition text.
    services.ignitionFilePath = m_installation->workDirectory() + QStringLiteral("/ignition.ini");
    services.webhookResponser = s.webhook.get();
    services.sanitizedWebhookResponser = s.sanitizedWebhook.get();
    services.consumerThread = s.consumer.data();
    services.ssoManagerForStart = s.ssoManager.get();
    services.postgresService = postgres;
    services.wareHouse = s.wareHouse.get();
    services.workerThread2 = &s.worker2;
    services.listener18 = s.l18.get();
    services.facadeD = &s.facadeD;
    services.listener19 = s.l19.get();
    services.listener20 = s.l20.get();
    services.proxyManager = s.proxyManager.get();
    services.warehouse = s.warehouse.get();
    services.messageQueueManager = s.messageQueue.get();
    services.nsh2Client = s.nsh2.get();
    services.cshrdClient = s.cshrd.get();
    m_core = std::make_unique<core::Core>(services);

    // The normal list is the host's: the front end serves in every mode, beside a service thread of its own.
    m_core->serviceModule().setName(QStringLiteral("tarvex-core"));
    m_core->serviceModule().setThreads({ s.restBackend.get(), &s.moduleThread });

    // The direct connection writes the entry during the emit. A queued one would place it behind
    // whatever the core does next.
    QObject::connect(
        m_core.get(), &core::Core::initModuleDone_signal, m_core.get(),
        [this] { m_journal.append(QStringLiteral("initModuleDone")); }, Qt::DirectConnection);
    // Needs m_core for one of its probes, and has to run before any start, since the probes take
    // their baselines here.
    watchThreads();
}

void CoreTestHost::prepareInstallation()
{
    Services &s = *m_services;
    std::vector<std::pair<QString, QString>> config {
        { QStringLiteral("internal/asymmetric_key_secret"),
            QString::fromLatin1(QByteArray("0123456789abcdefghijklmn").toBase64()) },
        { QStringLiteral("global/quarantinepath"), m_installation->dataDirectory() + QStringLiteral("/quarantine") },
        { QStringLiteral("global/sanitizepath"), m_installation->dataDirectory() + QStringLiteral("/sanitized") },
        { QStringLiteral("global/dlppath"), m_installation->dataDirectory() + QStringLiteral("/dlp") },
    };
    config.insert(config.end(), m_options.config.begin(), m_options.config.end());
    // The file has to be written before the settings open it, and the settings must exist before
    // the loader that reads through them.
    m_installation->writeConfig(config);
    s.settings = m_installation->openConfig();
    s.loader = std::make_unique<StandInToolsLoader>(
        s.settings.get(), config::SourceKind::IniFile, m_installation->configPath());
    // An empty option leaves the loader's own path in place; the same holds for the upgrade tool.
    if (!m_options.migrateTool.isEmpty())
        s.loader->setMigrateToolPath(writeStandInTool(s.tools, QStringLiteral("migrate.sh"), m_options.migrateTool));
    if (!m_options.upgradeTool.isEmpty())
        s.loader->setUpgradeToolPath(writeStandInTool(s.tools, QStringLiteral("upgrade.sh"), m_options.upgradeTool));

    core::PostgresInfo info;
    info.host = QStringLiteral("127.0.0.1");
    // The port is the one that databasePort holds, so a local server and the stored record agree
    // on it.
    info.port = s.databasePort.number();
    info.user = QStringLiteral("tarvex");
    info.password = QStringLiteral("host-pw");
    info.upgrade_v2_status = true; // the last start went well
    if (m_options.localDatabase) {
        // The guard set below ends the server with SIGQUIT, PostgreSQL's immediate shutdown, which
        // does not wait for clients to disconnect.
        m_installation->linkPostgres();
        // The service starts the server through pg_ctl, detached from the test: it ends with the test all the same.
        s.postgresGuard
            = std::make_unique<ServerGuard>(m_installation->pgDataDirectory() + QStringLiteral("/postmaster.pid"),
                m_installation->pgDataDirectory(), SIGQUIT);
    } else {
        // Only a database elsewhere sets the type; a local one keeps the default of PostgresInfo.
        info.type = QStringLiteral("remote");
    }
    // The two flags are inserted only when they are wanted; otherwise the record stays as toMap
    // gives it.
    QVariantMap record = info.toMap();
    if (m_options.firstSetup)
        record.insert(QStringLiteral("postgres_first_setup"), true);
    if (m_options.needUpgrade)
        record.insert(QStringLiteral("is_need_db_upgrade"), true);
    m_installation->writeInfoMap(record);
    // An empty text stands for no ignition, and no file is made then. A file that cannot be
    // written stops the host, because the start would otherwise run as if no ignition had been
    // asked for.
    if (!m_options.ignition.isEmpty()) {
        const QString path = m_installation->workDirectory() + QStringLiteral("/ignition.ini");
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(m_options.ignition) < 0)
            throw std::runtime_error("cannot write the ignition file");
        // Writes out what QFile still buffers. The mode is set explicitly afterwards, as the umask
        // would decide it otherwise.
        file.close();
        ::chmod(QFile::encodeName(path).constData(), 0600);
    }
}

void CoreTestHost::loadModules()
{
    Services &s = *m_services;
    s.extensions.addModule(QStringLiteral("dbpg"), FakeDbpg::libraryPath());
    s.extensions.addModule(QStringLiteral("cshrd"), FakeCshrd::libraryPath());
    for (const QString &name : scriptedModules() + m_options.extraModules)
        s.extensions.addModule(name, FakeModule::libraryPath());

    // The scriptable module is one library under several names, set up in the host's module order.
    const QStringList scripted = scriptedModules() + m_options.extraModules;
    // Shared with the observer, which outlives this function. Each set-up takes the next name: the
    // first is dwpg, the second ekm, then mqrb and nsh2, then the extra modules. A set-up beyond
    // the list is journaled with a question mark.
    auto setups = std::make_shared<int>(0);
    FakeModule::instance().setSetupObserver([this, scripted, setups](const QVariantMap &configuration) {
        const QString name = scripted.value((*setups)++, QStringLiteral("?"));
        m_journal.append(QStringLiteral("setup %1 %2").arg(name, jsonText(configuration)));
    });
    // The message queue's client books its two message events in its set-up, the last step of a start.
    for (const int event : MessageQueueEvents) {
        FakeModule::instance().setHandler(
            QStringLiteral("mqrb"), FakeModule::Kind::Book, event, [this, event](const FakeModule::Call &) {
                // normalStartDone waits for this entry with the second event, so its wording has
                // to match there.
                m_journal.append(QStringLiteral("mqrb book %1").arg(event));
                return FakeModule::Reply::accept();
            });
    }
}

void CoreTestHost::installTables()
{
    Services &s = *m_services;
    FakeDbpg &dbpg = FakeDbpg::instance();
    s.settingsTable.install(dbpg);
    s.setupTables.install(dbpg);
    s.directoryTable.install(dbpg);
    s.keyTable.install(dbpg);
    s.auditTable.install(dbpg);
    s.engineTable.install(dbpg);
    s.cachedScanTable.install(dbpg);
    // The values are stored as UTF-8 JSON text or whatever else the option holds; they go in
    // unparsed.
    for (auto it = m_options.storedSettings.cbegin(); it != m_options.storedSettings.cend(); ++it)
        s.settingsTable.setShared(it.key(), QString::fromUtf8(it.value()));
    // A schema not listed in the option has no stored version, which the look-up handler below
    // answers with no rows.
    for (auto it = m_options.storedSchemaVersions.cbegin(); it != m_options.storedSchemaVersions.cend(); ++it)
        dbpg.setStoredSchemaVersion(it.key(), it.value());
    // The scan database's start-up clear, on a database without scan data.
    for (const char *command : { "scan.closeIncompletedRequests", "cached_scan.clearCachedRequests",
             "cached_scan.clearCachedScanResults", "cached_scan.clearCachedEstimateSize" })
        dbpg.setRows(QString::fromLatin1(command), {});
    // Every facade's initialisation looks its schema's version up: the journal places it.
    dbpg.setHandler(QStringLiteral("utils.getSchemaVersion"), [this](const FakeDbpg::Call &call) {
        const QString schema = call.arguments.value(1).toString();
        // Written before the answer is returned, so it stands before whatever the facade does with
        // the version.
        m_journal.append(QStringLiteral("schema ") + schema);
        // A missing version gives no row at all and not a row with 0, so the caller can tell the
        // two apart.
        const std::optional<int> version = FakeDbpg::instance().storedSchemaVersion(schema);
        return version ? FakeDbpg::Reply::rows({ QVariant(QVariantList { *version }) }) : FakeDbpg::Reply::rows({});
    });
}

// Takes the workflows from the options, or else makes a small GET workflow for UnlistedUrl and for
// each restricted URL. It then gives the definitions to the loader and sorts their paths by REST
// method for the factory.
void CoreTestHost::buildWorkflows()
{
    Services &s = *m_services;
    QMap<QString, QByteArray> definitions = m_options.workflows;
    if (definitions.isEmpty()) {
        QStringList urls { UnlistedUrl };
        for (const QStringList &listed : core::restrictedRestUrls())
            urls += listed;
        // A URL may stand in more than one list; without this it would get several workflows with
        // the same trigger.
        urls.removeDuplicates();
        int number = 0;
        for (const QString &url : std::as_const(urls)) {
            // The number only keeps the names apart. The map sorts them as text, so host10 comes
            // before host2.
            definitions.insert(QStringLiteral(":/workflows/host%1.workflow").arg(number++),
                QStringLiteral(R"({"triggers": {"rest": {"method": "GET", "url": "%1"}},
                    "blocks": {"start": {"type": "RestResponse", "transition": {}, "options": {}}}})")
                    .arg(url)
                    .toUtf8());
        }
    }
    QStringList paths;
    QMap<int, QStringList> restTriggers;
    for (auto it = definitions.cbegin(); it != definitions.cend(); ++it) {
        // The definition has to be with the loader before the load below can ask for its method.
        s.workflowLoader->add(it.key(), it.value());
        paths << it.key();
        const std::string method = s.workflowLoader->load(it.key())->method().toStdString();
        const auto &names = workflow::restMethodNames;
        // The key for the factory is the method's position in restMethodNames: a method found at
        // position 2 files its path under 2. A method that is not in the list leaves the workflow
        // in paths but out of restTriggers.
        const auto found = std::find(names.begin(), names.end(), method);
        if (found != names.end())
            restTriggers[int(found - names.begin())] << it.key();
    }
    // Copied before the factory gets the address, so the factory sees the test's blocks from its
    // construction on.
    s.blocks = m_options.blocks;
    s.workflowFactory = std::make_unique<workflow::WorkflowFactory>(
        &s.registry, &s.blocks, s.workflowLoader, paths, QMap<QString, QString>(), restTriggers);
    s.workflowManager = std::make_unique<workflow::WorkflowManager>(s.workflowFactory.get(), QVariantMap());
}

void CoreTestHost::buildFrontend()
{
    Services &s = *m_services;
    s.restWorker = std::make_unique<rest::RestWorker>(s.workflowManager.get());
    s.restServer = std::make_unique<rest::RestServer>(s.restWorker.get());
    // The listener is opened before the back end is built on the server. A host without it could
    // not serve anything, so a failure ends the construction.
    if (!s.restServer->listenOnLoopback())
        throw std::runtime_error("the REST back end cannot listen");
    rest::RestBackend::Settings settings = rest::restBackendSettings(*s.loader);
    settings.packageName = QStringLiteral("xvek");
    settings.nginxLogFile = m_installation->logsDirectory() + QStringLiteral("/nginx.log");
    // Runs after the host's own changes, so a test can override the package name and the log path
    // as well. The back end is built from the result, so a later change to settings would have no
    // effect on this local copy.
    if (m_options.adjustRestSettings)
        m_options.adjustRestSettings(settings);
    // Both kinds get the same server, workflows and settings. Only the rendering one gets the
    // journal, so an entry that begins with "frontend blocked=" cannot come from the real one.
    if (m_options.realFrontend) {
        s.restBackend = std::make_unique<rest::RestBackend>(
            s.restServer.get(), s.workflowManager.get(), &s.certManager, settings);
    } else {
        s.restBackend = std::make_unique<RenderingRestBackend>(
            &m_journal, s.restServer.get(), s.workflowManager.get(), &s.certManager, settings);
    }
}

void CoreTestHost::buildStorage()
{
    Services &s = *m_services;
    // A policy without rules: both the items and their order are empty lists. The same value goes
    // into the document under policy.rule.rule.
    QVariantMap configuration { { QStringLiteral("rule"),
        QVariantMap { { QStringLiteral("items"), QVariantList() }, { QStringLiteral("order"), QVariantList() } } } };
    const QVariantMap document { { QStringLiteral("schema-version"), 13.0 },
        { QStringLiteral("config"),
            QVariantMap { { QStringLiteral("policy.rule.rule"), configuration.value(QStringLiteral("rule")) } } } };
    s.schemaConfig = std::make_unique<schemaconfig::SchemaConfig>(rulePolicySchema(), document, s.auditLog.get());
    s.settingsDatabase = std::make_unique<rest::BaseConfig>();
    s.storage.database = s.settingsDatabase.get();
    // The store gets a registry apart from the host's, so what is entered in it does not mix with
    // the services of registerServices.
    s.storage.registry = &s.featureTable;
    s.configDb = std::make_unique<core::CoreConfigDb>(&s.storage, s.auditLog.get(), m_installation->dataDirectory());
    s.configDb->setCertManager(&s.certManager);
    s.userManager = std::make_unique<rest::UserManager>();
    s.ssoManager = std::make_unique<rest::SsoManager>(&s.registry);
}

void CoreTestHost::buildThreads()
{
    Services &s = *m_services;
    s.worker1.setObjectName(QStringLiteral("worker1"));
    s.worker2.setObjectName(QStringLiteral("worker2"));
    s.moduleThread.setObjectName(QStringLiteral("module"));
    // Covers the three plain threads that the host makes itself, and is arranged before any of
    // them can start.
    for (QThread *thread : { &s.worker1, &s.worker2, &s.moduleThread })
        releaseOpenSslStateAtFinish(thread);
    // Worker 1 loads the policy: the start waits for that load after starting it.
    schemaconfig::SchemaConfig *schemaConfig = s.schemaConfig.get();
    Services *services = &s;
    // The signal carries a pointer through which the receiver answers. The direct connection runs
    // the handler before the emit returns, so the sender finds success set; a queued one would
    // come too late. The handler runs on the emitting thread, which is worker 1 during the first
    // load, hence the mutex around storedPolicy.
    QObject::connect(
        schemaConfig, &schemaconfig::SchemaConfig::newConfiguration_signal, schemaConfig,
        [services](const QString &document, bool *success, bool) {
            const QMutexLocker locker(&services->policyMutex);
            services->storedPolicy = document;
            *success = true;
        },
        Qt::DirectConnection);
    // started is emitted on the new thread, so the direct connection runs the load on worker 1. A
    // queued one would run it on the thread that made the host, which is the one waiting for it.
    QObject::connect(
        &s.worker1, &QThread::started, &s.worker1, [schemaConfig] { schemaConfig->loadDefaultConfig_slot(); },
        Qt::DirectConnection);
}

void CoreTestHost::registerServices()
{
    Services &s = *m_services;
    ServiceRegistry &r = s.registry;
    // The template argument names the type to register under; deduction would take
    // StandInToolsLoader instead.
    r.add<core::CoreConfigLoader>(s.loader.get());
    r.add(&s.extensions);
    r.add(&s.globalAsset);
    r.add(s.auditLog.get());
    r.add(s.engineKernel.get());
    r.add(&s.statusManager);
    r.add(s.workflowManager.get());
    r.add(&s.certManager);
    r.add(s.keyManager.get());
    r.add(s.restBackend.get());
    r.add(s.scanDb.get());
    r.add(s.quarantine.get());
    r.add(s.sanitizedStorage.get());
    r.add(s.dlpStorage.get());
    r.add(s.schemaConfig.get());
    // The settings store is added under its base class and its own class, so that both names lead
    // to the same object. The update pool is added twice for the same reason.
    r.add<rest::ConfigDb>(s.configDb.get());
    r.add(s.configDb.get());
    r.add(s.userManager.get());
    r.add(s.ssoManager.get());
    r.add(s.pool.get());
    r.add<update::UpdatePool>(s.pool.get());
    r.add(s.skiplist.get());
    r.add(s.externalHandler.get());
    r.add(s.yaraGenerator.get());
    r.add(s.webhook.get());
    r.add(s.sanitizedWebhook.get());
    r.add(s.wareHouse.get());
    r.add(s.proxyManager.get());
    r.add(s.warehouse.get());
    r.add(s.messageQueue.get());
    r.add(s.cshrd.get());
}

void CoreTestHost::watchThreads()
{
    Services &s = *m_services;
    GlobalAsset *asset = &s.globalAsset;
    // The number is text and not empty, so each change of state that a probe sees gives an entry
    // such as "state 2".
    m_journal.watch(QStringLiteral("state"), [asset] { return QString::number(asset->serviceState()); });
    // Turns a yes-or-no question into the journal's form: empty before the start, which adds no
    // entry, and the thread's name after it, which adds one.
    const auto started = [](const QString &name, auto isStarted) {
        return [name, isStarted] { return isStarted() ? name : QString(); };
    };
    const auto watchThread = [this, started](const QString &name, QThread *thread) {
        // A finished thread counts as started. One that came and went between two probes is still
        // noted, and the end of a thread does not turn the value back to empty.
        m_journal.watch(
            QStringLiteral("start"), started(name, [thread] { return thread->isRunning() || thread->isFinished(); }));
    };
    // In the order of a normal start, so that threads started between two entries are noted in their order.
    watchThread(QStringLiteral("pool"), s.pool.get());
    watchThread(QStringLiteral("worker1"), &s.worker1);
    watchThread(QStringLiteral("webhook"), s.webhook.get());
    watchThread(QStringLiteral("sanitizedWebhook"), s.sanitizedWebhook.get());
    watchThread(QStringLiteral("worker2"), &s.worker2);
    watchThread(QStringLiteral("frontend"), s.restBackend.get());
    watchThread(QStringLiteral("module"), &s.moduleThread);
    core::Core *core = m_core.get();
    // Once made, the core keeps it until it finishes and deletes itself.
    auto scanPrefSeen = std::make_shared<bool>(false);
    // The flag keeps the answer true once the thread was seen, so the value does not fall back
    // when the core lets it go. It is shared because the probe is stored in the journal.
    m_journal.watch(QStringLiteral("start"), started(QStringLiteral("scanPref"), [core, scanPrefSeen] {
        return *scanPrefSeen = *scanPrefSeen || core->scanPrefThread() != nullptr;
    }));
    // The consumer may have finished and gone: the core deletes it then.
    QPointer<WaitingConsumer> consumer = s.consumer;
    // The consumer exists when the probe is registered, so the baseline is empty; a null pointer
    // later can only mean that it was deleted.
    m_journal.watch(QStringLiteral("start"), started(QStringLiteral("consumer"), [consumer] {
        return !consumer || consumer->isRunning() || consumer->isFinished();
    }));
}

void CoreTestHost::stopThreads()
{
    Services &s = *m_services;
    // The pointer is null when the core has already deleted the consumer. The wait has to stand
    // before the delete, since a QThread must not be destroyed while it runs.
    if (s.consumer) {
        s.consumer->requestStop();
        s.consumer->wait();
        delete s.consumer.data();
    }
    // These are plain QThreads that sit in an event loop, which quit ends. For one that was not
    // started, both calls return at once.
    for (QThread *thread : { &s.moduleThread, &s.worker2, &s.worker1 }) {
        thread->quit();
        thread->wait();
    }
    // These classes bring a stop of their own that also waits, so no thread still uses a service
    // when this function returns.
    s.sanitizedWebhook->stopAndWait();
    s.webhook->stopAndWait();
    s.pool->stopAndWait();
    s.restBackend->stopAndWait();
}

// Runs the event loop until done() holds, the deadline passes or something else ends it. The
// result tells which: 0 for done, TimedOut for the deadline, otherwise the code given by whoever
// ended the loop.
int CoreTestHost::run(const std::function<void(core::Core &)> &start, const std::function<bool()> &done, int deadlineMs)
{
    // The zero timer lets start run inside the event loop and not before it, so calls that end the
    // loop take effect. With the core as context, the call is dropped if the core is gone by then.
    QTimer::singleShot(0, m_core.get(), [this, start] {
        start(*m_core);
        // Called for its probes: it notes the threads that start left running before other events
        // are handled.
        m_journal.entries();
    });
    QTimer poll;
    // Looks for changes first, so that done() judges an up-to-date journal. A state that comes and
    // goes within the 5 ms between two polls can be missed unless an append on the main thread
    // probes in between.
    QObject::connect(&poll, &QTimer::timeout, &poll, [this, done] {
        m_journal.entries();
        if (done())
            QCoreApplication::exit(0);
    });
    poll.start(5);
    // Both timers are local, so a deadline that was not reached cannot end a later run.
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &deadline, [] { QCoreApplication::exit(TimedOut); });
    deadline.start(deadlineMs);
    const int code = QCoreApplication::exec();
    // Picks up what changed between the last poll and the end of the loop.
    m_journal.entries();
    return code;
}

// Suits starts that go through to the message queue's set-up. One that stops earlier keeps running
// until the deadline, unless something else ends the loop.
int CoreTestHost::runStart(const std::function<void(core::Core &)> &start, int deadlineMs)
{
    return run(
        start, [this] { return normalStartDone(); }, deadlineMs);
}

// The set-up of the message queue's client is the last step of a start, and its second booking,
// journaled as "mqrb book 3102", marks the end. The entry stays in the journal, so the answer
// remains true afterwards.
bool CoreTestHost::normalStartDone()
{
    return m_journal.indexOf(QStringLiteral("mqrb book %1").arg(MessageQueueEvents[1])) >= 0;
}

// Gives a reference into the host's services, as do the accessors below; it is valid only as long
// as the host lives.
ServiceRegistry &CoreTestHost::registry()
{
    return m_services->registry;
}

GlobalAsset &CoreTestHost::globalAsset()
{
    return m_services->globalAsset;
}

core::CoreConfigLoader &CoreTestHost::configLoader()
{
    return *m_services->loader;
}

rest::RestBackend &CoreTestHost::restBackend()
{
    return *m_services->restBackend;
}

schemaconfig::SchemaConfig &CoreTestHost::schemaConfig()
{
    return *m_services->schemaConfig;
}

core::CoreConfigDb &CoreTestHost::configDb()
{
    return *m_services->configDb;
}

core::CoreStatusManager &CoreTestHost::statusManager()
{
    return m_services->statusManager;
}

Extension::ExtensionManager &CoreTestHost::extensions()
{
    return m_services->extensions;
}

// A module that was not set up has no entry, which tells it apart from one set up with an empty
// configuration. For dbpg and cshrd the latest set-up counts.
QMap<QString, QVariantMap> CoreTestHost::moduleSetups() const
{
    QMap<QString, QVariantMap> setups;
    const QList<QVariantMap> dbpg = FakeDbpg::instance().setupConfigurations();
    if (!dbpg.isEmpty())
        setups.insert(QStringLiteral("dbpg"), dbpg.last());
    const QList<QVariantMap> cshrd = FakeCshrd::instance().setupConfigurations();
    if (!cshrd.isEmpty())
        setups.insert(QStringLiteral("cshrd"), cshrd.last());
    // Has to be the same list as in loadModules, since the recorded configurations carry no names
    // and are matched by position. With two of them recorded, only dwpg and ekm get an entry.
    const QStringList scripted = scriptedModules() + m_options.extraModules;
    const QList<QVariantMap> others = FakeModule::instance().setupConfigurations();
    // The host sets the modules up once, in its order; a failed set-up ends the round early.
    for (int i = 0; i < others.size() && i < scripted.size(); ++i)
        setups.insert(scripted.at(i), others.at(i));
    return setups;
}

// Gives null for an unknown name and for the consumer once it is deleted. The journal's scanPref
// is not listed here, because that thread is the core's own.
QThread *CoreTestHost::thread(const QString &name)
{
    Services &s = *m_services;
    const QMap<QString, QThread *> threads { { QStringLiteral("worker1"), &s.worker1 },
        { QStringLiteral("worker2"), &s.worker2 }, { QStringLiteral("module"), &s.moduleThread },
        { QStringLiteral("pool"), s.pool.get() }, { QStringLiteral("webhook"), s.webhook.get() },
        { QStringLiteral("sanitizedWebhook"), s.sanitizedWebhook.get() },
        { QStringLiteral("frontend"), s.restBackend.get() }, { QStringLiteral("consumer"), s.consumer.data() } };
    return threads.value(name);
}

// Lists the threads in the order the journal noted them. Those found in the same round of probes
// stand in the order in which watchThreads registered them.
QStringList CoreTestHost::startedThreads()
{
    QStringList started;
    for (const QString &entry : m_journal.entriesStartingWith(QStringLiteral("start ")))
        started.append(entry.mid(6));
    // Cuts off the six characters of the label and its blank: "start worker1" gives worker1.
    return started;
}

QVariantMap CoreTestHost::infoFile() const
{
    return m_installation->readInfoMap();
}

} // namespace vek::test
