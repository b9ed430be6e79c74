#pragma once

#include "common/rest/backend/restbackend.h"
#include "common/rest/configdb.h"
#include "common/workflow/blockregistry.h"
#include "core/agent/messagequeueconsumer.h"
#include "core/services/core.h"

#include <QByteArray>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace vek::test {

class Installation;

// One ordered record of a core start, shared by the recorders and the hooks of the test host; any thread
// may append. Watched values (a thread's start, the service state) are noted as "<label> <value>" when
// they changed, before each entry made on the main thread, where the core changes them: so their place
// among the main thread's steps is exact.
class Journal
{
public:
    void append(const QString &entry);
    // The probe runs on the main thread only (it may read what only that thread writes); an empty value is
    // never noted. The value at the time of the call counts as known.
    void watch(const QString &label, std::function<QString()> probe);
    // Notes the changes since the last entry (main thread), then the whole record.
    QStringList entries();
    // Position of the first entry that starts with the prefix; -1 when there is none.
    int indexOf(const QString &prefix);
    QStringList entriesStartingWith(const QString &prefix);

private:
    void noteChanges();

    struct Watched
    {
        QString label;
        std::function<QString()> probe;
        QString noted;
    };

    QMutex m_mutex;
    QStringList m_entries;
    std::vector<Watched> m_watched;
};

// A settings listener that records every value it is handed ("listener <name> <key> <value as JSON>").
class RecordingListener : public rest::ConfigDb::Listener
{
public:
    RecordingListener(Journal *journal, const QString &name, const QStringList &keys);

    void onConfig(const QString &key, const QVariantMap &value) override;
    QStringList keys() const override { return m_keys; }

private:
    Journal *m_journal;
    QString m_name;
    QStringList m_keys;
};

// Listener 20: a recording settings listener that also names engine sources to the status manager.
class RecordingEngineSourceListener : public core::EngineSourceSettingsListener
{
public:
    RecordingEngineSourceListener(
        Journal *journal, const QString &name, const QStringList &keys, const QStringList &engineSources);

    void onConfig(const QString &key, const QVariantMap &value) override;
    QStringList keys() const override { return m_settings.keys(); }
    void onStatusChanged(const QString &key) override;
    QStringList keys() override { return m_engineSources; }

private:
    Journal *m_journal;
    RecordingListener m_settings;
    QStringList m_engineSources;
};

// The consumer thread of the message queue as a host runs it: its work waits until a stop is requested.
class WaitingConsumer : public core::MessageQueueConsumer
{
protected:
    void run() override;
};

// The front end without nginx: each start renders the configuration and records which trigger URLs it
// blocks ("frontend blocked=<sorted URLs>"), which is what a restriction of the served URLs changes.
class RenderingRestBackend : public rest::RestBackend
{
public:
    RenderingRestBackend(Journal *journal, rest::RestServer *restServer, workflow::WorkflowManager *workflowManager,
        rest::CertManager *certManager, const Settings &settings);

    void startFrontend() override;

private:
    Journal *m_journal;
};

// The URLs of the locations that a rendered nginx configuration answers with 500, sorted.
QStringList blockedLocations(const QString &configPath);

// The stand-in of the hosting server for tests: an installation, every service of the core constructed and
// entered in a registry of its own, the extension host with the six fake modules, recorders for the
// listeners, facades and threads that are the host's choice, one journal of the start, and the core itself,
// which is handed the PostgreSQL service to own. Run a start slot with run(); the destructor ends every
// thread and deletes the services in a safe order.
class CoreTestHost
{
public:
    // Exit code of run() when its deadline passed before the start finished or failed.
    static constexpr int TimedOut = 99;

    struct Options
    {
        // Loaded through the scriptable module after the six, in this order (modules the core has no
        // settings for).
        QStringList extraModules;
        // What the module clients of "ekm", "mqrb" and "cshrd" hand to their module's set-up.
        QVariantMap engineKernelSettings;
        QVariantMap messageQueueSettings;
        QVariantMap sharedCacheSettings;
        // Configuration entries beside the installation's.
        std::vector<std::pair<QString, QString>> config;
        // Workflow definitions, path to JSON text; their REST triggers become the front end's. Empty: one
        // trigger for each URL that a restriction of the core lists, and "/unlisted".
        QMap<QString, QByteArray> workflows;
        // The block types those workflows run.
        workflow::BlockRegistry blocks;
        // The front end runs nginx (settings from adjustRestSettings); otherwise it only renders.
        bool realFrontend = false;
        std::function<void(rest::RestBackend::Settings &)> adjustRestSettings;
        // The ignition file in the installation; empty: none.
        QByteArray ignition;
        // Scripts of the database migration and upgrade tools; empty: the program's own (missing) paths.
        QByteArray migrateTool;
        QByteArray upgradeTool;
        // The connection record names a local server of the installation, a real PostgreSQL 15 that the
        // service creates and starts; otherwise a server elsewhere that does not answer (no upgrade is found).
        bool localDatabase = false;
        // The record marks a database set up for the first time.
        bool firstSetup = false;
        // The record marks a database that needs the upgrade tool's run.
        bool needUpgrade = false;
        // The host starts its PostgreSQL service before the core runs, as a host with a configured database
        // does (the core reads the service's flags); off for a start without a database.
        bool startPostgres = true;
        // The listeners' keys: values stored in the settings table before the start, path to JSON text.
        QMap<QString, QByteArray> storedSettings;
        // Schema versions recorded in the database before the start, schema to version.
        QMap<QString, int> storedSchemaVersions;
    };

    // Keys followed by the recording listeners, by listener name ("L1", "L5", ...).
    static const QMap<QString, QStringList> &listenerKeys();
    // Schemas of the recording facades A to D.
    static const QStringList &facadeSchemas();
    // The engine sources that listener 20 names.
    static const QStringList &engineSources();
    // The scriptable module's names among the six, in load order.
    static const QStringList &scriptedModules();

    // root: an existing folder of the test's.
    CoreTestHost(const QString &root, const Options &options);
    ~CoreTestHost();

    CoreTestHost(const CoreTestHost &) = delete;
    CoreTestHost &operator=(const CoreTestHost &) = delete;

    // Posts the start to the application's event loop and runs it until `done` holds (exit code 0), the
    // start ends the loop itself (its exit code), or the deadline passes (TimedOut).
    int run(const std::function<void(core::Core &)> &start, const std::function<bool()> &done, int deadlineMs = 60000);
    // run() until the normal start has gone through its last step (the message queue's set-up).
    int runStart(const std::function<void(core::Core &)> &start, int deadlineMs = 60000);
    // Whether the message queue's set-up has run (the last step of a normal start).
    bool normalStartDone();

    core::Core &core() { return *m_core; }
    Journal &journal() { return m_journal; }
    Installation &installation() { return *m_installation; }
    ServiceRegistry &registry();
    GlobalAsset &globalAsset();
    core::CoreConfigLoader &configLoader();
    rest::RestBackend &restBackend();
    schemaconfig::SchemaConfig &schemaConfig();
    core::CoreConfigDb &configDb();
    core::CoreStatusManager &statusManager();
    Extension::ExtensionManager &extensions();
    // The set-up configuration each module received, by module name; absent when it was not set up.
    QMap<QString, QVariantMap> moduleSetups() const;
    // Host threads by name: "worker1", "worker2", "module" (the normal list), "pool", "webhook",
    // "sanitizedWebhook", "frontend", "consumer".
    QThread *thread(const QString &name);
    // The names of the threads that have been started, in the order above.
    QStringList startedThreads();
    // The info file of the installation as decoded.
    QVariantMap infoFile() const;

private:
    struct Services;
    void build();
    void prepareInstallation();
    void loadModules();
    void installTables();
    void buildWorkflows();
    void buildFrontend();
    void buildStorage();
    void buildThreads();
    void registerServices();
    void watchThreads();
    void stopThreads();

    Options m_options;
    Journal m_journal;
    std::unique_ptr<Installation> m_installation;
    std::unique_ptr<Services> m_services;
    std::unique_ptr<core::Core> m_core;
};

} // namespace vek::test
