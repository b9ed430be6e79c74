#include "core/services/core.h"

#include "common/base/globalasset.h"
#include "common/config/coreconfigloader.h"
#include "common/log/log.h"
#include "common/schemaconfig/schemaconfig.h"
#include "core/postgres/postgresservice.h"
#include "core/services/migrationthread.h"
#include "fakes/recordingoutput.h"
#include "support/corehost.h"
#include "support/installation.h"
#include "support/qstringprinter.h"
#include "support/tempdir.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <signal.h>
#include <thread>

namespace vek::test {
namespace {

using core::Core;

constexpr int PostgresDeadlineMs = 180000;

// In the order a normal start starts them; the front end is the first of the host's normal list.
const QStringList AllThreads { "pool", "worker1", "webhook", "sanitizedWebhook", "worker2", "frontend", "module",
    "scanPref", "consumer" };

// The trigger URLs of the host's workflows that a restriction to entry 2 (no database) and to entry 1
// (migration) of the core's table leaves blocked.
const QString BlockedWithoutDatabase
    = "frontend blocked=/migration/finish,/migration/stat,/unlisted,/upgrade/stat,/version";
const QString BlockedInMigration
    = "frontend blocked=/dbconfig/savepgconnection,/dbconfig/testpgconnection,/pincode,/pincode/test,/unlisted";
const QString Unrestricted = "frontend blocked=";

// A migration tool that reports a complete migration in the progress file.
QByteArray completeMigration(const QString &logsDirectory, const QString &waitFor = QString())
{
    QByteArray script;
    // Waits for the file at most 30 s, so that a test that fails before making it still ends.
    if (!waitFor.isEmpty())
        script += "i=0; while [ ! -e '" + waitFor.toUtf8() + "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n";
    script += "printf '{\"percentage\": 100, \"db_name\": \"tarvex\", \"stage\": \"done\"}' > '"
        + logsDirectory.toUtf8() + "/migration_percent.log'\n";
    return script;
}

class CoreTest : public TempDirTest
{
protected:
    void SetUp() override { log = RecordingOutput::install(Log::Info); }
    void TearDown() override
    {
        host.reset();
        Log::Logger::instance()->removeAllOutputs();
    }

public:
    QString logsDirectory() const { return tmp.path() + "/install/data/logs"; }

    CoreTestHost &makeHost(const CoreTestHost::Options &options)
    {
        host = std::make_unique<CoreTestHost>(tmp.path(), options);
        return *host;
    }

    // The messages and fields of the ERROR records that hold the text.
    QStringList errorsWith(const QString &text)
    {
        EXPECT_TRUE(log->settle());
        QStringList found;
        for (const Log::log_info_ptr &record : log->records()) {
            const QString fields = RecordingOutput::fieldsText(*record);
            if (record->level == Log::Error && (record->message.contains(text) || fields.contains(text)))
                found.append(record->message + "|" + fields);
        }
        return found;
    }

public:
    RecordingOutput *log = nullptr;
    std::unique_ptr<CoreTestHost> host;
};

// What a start passed through and left behind.
struct StartRow
{
    const char *name;
    std::function<void(CoreTestHost::Options &, const QString &logsDirectory)> configure;
    std::function<void(CoreTestHost &)> prepare;
    std::function<void(Core &, CoreTestHost &)> start;
    int exitCode;
    QStringList states; // service states set, in order
    QStringList renders; // the front end's configurations, in order
    QStringList threads; // started, in order
    QString error; // of the ERROR that ends a failed start
    QVariantMap info; // entries of the info file afterwards
    std::function<void(CoreTestHost &, CoreTest &)> then;
};

// A fresh installation whose database settings are not saved yet.
void freshInstallation(CoreTestHost::Options &options, const QString &logsDirectory)
{
    options.localDatabase = true;
    options.firstSetup = true;
    options.startPostgres = false;
    options.migrateTool = completeMigration(logsDirectory);
}

// The state a finished migration leaves, noted as the state the start passes from.
void afterMigration(CoreTestHost &host)
{
    host.globalAsset().setServiceState(1);
    host.journal().entries();
}

// Whether the front end has rendered `count` configurations. A run waits for them before it ends: its end asks
// the front end's thread to quit, as a shutdown does, and that request overtakes a render still on its way (the
// core's signal reaches the front end's own signal, which queues the reload once more).
bool rendered(CoreTestHost &host, qsizetype count)
{
    return host.journal().entriesStartingWith("frontend ").size() >= count;
}

const QVariantMap Succeeded { { "upgrade_v2_status", true }, { "core_version", "2.7.0" } };
const QVariantMap Failed { { "upgrade_v2_status", false }, { "core_version", "2.7.0" } };

TEST_F(CoreTest, StartModes)
{
    const StartRow rows[] = {
        { "no database, then the settings saved on a fresh installation", freshInstallation, nullptr,
            [](Core &core, CoreTestHost &host) {
                core.initNoDBMode_slot();
                host.journal().entries();
                QTimer::singleShot(0, &core, [&host] { emit host.globalAsset().savePgConfigurationDone_signal(true); });
            },
            0, { "2", "1", "0" }, { BlockedWithoutDatabase, BlockedInMigration, Unrestricted },
            { "frontend", "pool", "worker1", "webhook", "sanitizedWebhook", "worker2", "module", "scanPref",
                "consumer" },
            {},
            QVariantMap { { "upgrade_v2_status", true }, { "core_version", "2.7.0" }, { "is_need_db_upgrade", false } },
            [](CoreTestHost &host, CoreTest &) {
                EXPECT_EQ(host.globalAsset().migrationStatus().state, 3);
                EXPECT_EQ(host.globalAsset().migrationStatus().percentage, 100u);
                EXPECT_EQ(host.core().migrationThread(), nullptr);
                EXPECT_TRUE(host.core().postgresService()->startedByThis());
            } },
        { "no database, then the settings saved twice on another thread", nullptr, nullptr,
            [](Core &core, CoreTestHost &host) {
                core.initNoDBMode_slot();
                host.journal().entries();
                // The front end saves on its own threads: both calls are queued before Core's thread takes the
                // first, which removes the connection too late for the second.
                GlobalAsset *asset = &host.globalAsset();
                std::thread saver([asset] {
                    emit asset->savePgConfigurationDone_signal(true);
                    emit asset->savePgConfigurationDone_signal(true);
                });
                saver.join();
                QCoreApplication::sendPostedEvents(&core, QEvent::MetaCall);
            },
            0, { "2", "0" }, { BlockedWithoutDatabase, Unrestricted },
            { "frontend", "pool", "worker1", "webhook", "sanitizedWebhook", "worker2", "module", "scanPref",
                "consumer" },
            {}, Succeeded,
            [](CoreTestHost &host, CoreTest &) {
                EXPECT_EQ(host.journal().entriesStartingWith("initModuleDone").size(), 1);
            } },
        { "migration mode with nothing due", nullptr,
            [](CoreTestHost &host) {
                afterMigration(host);
                QFile progress(host.installation().logsDirectory() + "/migration_percent.log");
                ASSERT_TRUE(progress.open(QIODevice::WriteOnly));
                progress.write(R"({"percentage": 42, "db_name": "config", "stage": "copy"})");
            },
            [](Core &core, CoreTestHost &) { core.initMigrationMode_slot(false); }, 0, { "1", "0" }, { Unrestricted },
            AllThreads, {}, Succeeded,
            [](CoreTestHost &host, CoreTest &) {
                const GlobalAsset::MigrationStatus status = host.globalAsset().migrationStatus();
                EXPECT_EQ(status.state, 3);
                EXPECT_EQ(status.percentage, 42u);
                EXPECT_EQ(status.dbName, "ALL");
                EXPECT_EQ(host.core().migrationThread(), nullptr);
                EXPECT_FALSE(host.core().isMigrationDue());
            } },
        { "normal start with a failed upgrade, then the next start", nullptr, afterMigration,
            [](Core &core, CoreTestHost &) { core.initModule_slot(false); }, 1, { "1", "0" }, {}, {},
            "Something went wrong with the upgrade process", Failed,
            [](CoreTestHost &host, CoreTest &test) {
                EXPECT_EQ(host.run([](Core &core) { core.initMigrationMode_slot(true); }, [] { return false; }), 1);
                EXPECT_FALSE(test.errorsWith("Cannot start the service, something went wrong with the upgrade process")
                                 .isEmpty());
                EXPECT_TRUE(host.startedThreads().isEmpty());
                EXPECT_TRUE(host.moduleSetups().isEmpty());
            } },
        { "a module's set-up fails",
            [](CoreTestHost::Options &options, const QString &) {
                options.engineKernelSettings = { { "rc", -3 }, { "error", "no engines" } };
            },
            afterMigration, [](Core &core, CoreTestHost &) { core.initModule_slot(true); }, 1, { "1", "0" }, {}, {},
            "Extension setting up failed: extension: 'ekm', rc: '-3', error: 'no engines'", Succeeded,
            [](CoreTestHost &host, CoreTest &) {
                EXPECT_TRUE(host.journal().entriesStartingWith("schema ").isEmpty());
                EXPECT_FALSE(host.core().modulesReady());
            } },
        { "a facade's stored schema version differs",
            [](CoreTestHost::Options &options, const QString &) {
                options.storedSchemaVersions = { { "facade_b", 7 } };
            },
            afterMigration, [](Core &core, CoreTestHost &) { core.initModule_slot(true); }, 1, { "1", "0" }, {}, {},
            "Schema version doesn't match expected version, expected = 1, actually = 7. Schema = facade_b", Succeeded,
            [](CoreTestHost &host, CoreTest &) {
                const QStringList schemas = host.journal().entriesStartingWith("schema ");
                ASSERT_FALSE(schemas.isEmpty());
                EXPECT_EQ(schemas.last(), "schema facade_b");
                EXPECT_TRUE(schemas.contains("schema facade_a"));
            } },
        { "initModule_slot without argument", nullptr, afterMigration,
            [](Core &core, CoreTestHost &) { core.initModule_slot(); }, 0, { "1", "0" }, { Unrestricted }, AllThreads,
            {}, Succeeded, nullptr },
        { "initMigrationMode_slot without argument", nullptr, afterMigration,
            [](Core &core, CoreTestHost &) { core.initMigrationMode_slot(); }, 0, { "1", "0" }, { Unrestricted },
            AllThreads, {}, Succeeded, nullptr },
    };

    for (const StartRow &row : rows) {
        SCOPED_TRACE(row.name);
        CoreTestHost::Options options;
        if (row.configure) {
            row.configure(options, logsDirectory());
        }
        CoreTestHost &h = makeHost(options);
        if (row.prepare) {
            row.prepare(h);
        }
        log->clear();

        const int deadline = options.localDatabase ? PostgresDeadlineMs : 60000;
        const int code = h.run([&](Core &core) { row.start(core, h); },
            [&] { return h.normalStartDone() && rendered(h, row.renders.size()); }, deadline);
        EXPECT_EQ(code, row.exitCode);

        if (row.error.isEmpty()) {
            EXPECT_TRUE(errorsWith("").isEmpty()) << errorsWith("").join("\n").toStdString();
        } else {
            EXPECT_EQ(errorsWith(row.error).size(), 1) << errorsWith("").join("\n").toStdString();
        }
        EXPECT_EQ(h.journal().entriesStartingWith("frontend "), row.renders);
        QStringList states;
        for (const QString &entry : h.journal().entriesStartingWith("state "))
            states.append(entry.mid(6));
        EXPECT_EQ(states, row.states);
        EXPECT_EQ(h.startedThreads(), row.threads);
        const QVariantMap info = h.infoFile();
        for (auto it = row.info.cbegin(); it != row.info.cend(); ++it)
            EXPECT_EQ(info.value(it.key()), it.value()) << it.key().toStdString();

        // The saved settings start the core at most once, through the no-database mode.
        const int entries = h.journal().entries().size();
        core::PostgresService *postgres = h.core().postgresService();
        emit h.globalAsset().savePgConfigurationDone_signal(true);
        EXPECT_EQ(h.journal().entries().size(), entries);
        EXPECT_EQ(h.core().postgresService(), postgres);

        if (row.then) {
            row.then(h, *this);
        }
        host.reset();
    }
}

// One normal start, in the order the services rely on, as the journal of the host shows it.
TEST_F(CoreTest, NormalStartOrder)
{
    CoreTestHost::Options options;
    options.extraModules = { "xtra" };
    options.engineKernelSettings = { { "kernel", "k" } };
    options.messageQueueSettings = { { "queue", "q" } };
    options.sharedCacheSettings = { { "cache", "c" } };
    options.ignition = "eula=true\n[internal]\nskip_startup_pages=true\n";
    // What each recording listener must be handed as it registers.
    const QMap<QString, QString> stored { { "L1", R"({"max_queue_per_agent":77})" },
        { "L5", R"({"cloud_query_freq":5})" }, { "L9", R"({"reporting":false})" },
        { "L14", R"({"sandbox_query_freq":7})" }, { "L18", R"({"server":"mail.test"})" },
        { "L20", R"({"scan_queue":12})" } };
    for (auto it = stored.cbegin(); it != stored.cend(); ++it)
        options.storedSettings.insert(CoreTestHost::listenerKeys().value(it.key()).first(), it.value().toUtf8());
    CoreTestHost &h = makeHost(options);

    QElapsedTimer sinceStart;
    qint64 toDone = -1;
    QObject::connect(&h.core(), &Core::initModuleDone_signal, &h.core(), [&] { toDone = sinceStart.elapsed(); });
    ASSERT_EQ(h.runStart([&](Core &core) {
        sinceStart.start();
        core.initModule_slot(true);
    }),
        0)
        << errorsWith("").join("\n").toStdString();
    std::printf("initModule_slot to initModuleDone_signal: %lld ms\n", static_cast<long long>(toDone));
    EXPECT_TRUE(errorsWith("").isEmpty()) << errorsWith("").join("\n").toStdString();

    // The set-up map holds the six entries; a loaded module without one gets an empty map.
    const QMap<QString, QVariantMap> setups = h.moduleSetups();
    EXPECT_EQ(setups.keys(), QStringList({ "cshrd", "dbpg", "dwpg", "ekm", "mqrb", "nsh2", "xtra" }));
    const QVariantMap connection = h.core().postgresService()->infoMap();
    EXPECT_EQ(setups.value("dbpg"), connection);
    EXPECT_EQ(setups.value("dwpg"), connection);
    EXPECT_EQ(setups.value("ekm"), options.engineKernelSettings);
    EXPECT_EQ(setups.value("mqrb"), options.messageQueueSettings);
    EXPECT_EQ(setups.value("cshrd"), options.sharedCacheSettings);
    EXPECT_EQ(setups.value("nsh2"), h.configLoader().nasSettings());
    EXPECT_EQ(setups.value("xtra"), QVariantMap());

    Journal &journal = h.journal();
    const QStringList entries = journal.entries();
    const auto at = [&](const QString &prefix) {
        const int index = journal.indexOf(prefix);
        EXPECT_GE(index, 0) << prefix.toStdString() << "\n" << entries.join("\n").toStdString();
        return index;
    };
    const auto nth = [&](const QString &entry, int n) {
        int seen = 0;
        for (int i = 0; i < entries.size(); ++i) {
            if (entries.at(i) == entry && seen++ == n)
                return i;
        }
        ADD_FAILURE() << entry.toStdString() << " #" << n << "\n" << entries.join("\n").toStdString();
        return -1;
    };

    // Module set-up, then the audit log's facade, the settings store, facade D.
    const int storeInit = nth("schema setup", 0);
    EXPECT_LT(at("setup xtra"), at("schema "));
    EXPECT_EQ(at("schema "), at("schema audit"));
    EXPECT_LT(at("schema audit"), storeInit);
    EXPECT_LT(storeInit, at("schema facade_d"));

    // The 21 registrations: the recording ones in their places, each handed its key's stored value at once.
    QList<int> registrations;
    for (const QString &name : QStringList { "L1", "L5", "L9", "L14", "L18", "L19", "L20" }) {
        SCOPED_TRACE(name.toStdString());
        const QString key = CoreTestHost::listenerKeys().value(name).first();
        const QString prefix = QString("listener %1 %2 ").arg(name, key);
        registrations.append(at(prefix));
        if (stored.contains(name)) {
            EXPECT_EQ(entries.value(registrations.last()), prefix + stored.value(name));
        }
    }
    EXPECT_TRUE(std::is_sorted(registrations.begin(), registrations.end()));
    EXPECT_LT(at("schema facade_d"), registrations.first());
    // The engine sources of listener 20 once it is registered, then the remaining facades.
    EXPECT_EQ(journal.entriesStartingWith("engine source "),
        QStringList({ "engine source source_engine_1", "engine source source_engine_2" }));
    EXPECT_LT(registrations.last(), at("engine source "));
    const int keyCache = int(entries.indexOf("schema setup", at("engine source ")));
    EXPECT_GT(keyCache, 0) << "the key cache's facade after the listeners";
    EXPECT_LT(keyCache, at("schema facade_a"));
    EXPECT_LT(at("schema facade_a"), at("schema facade_b"));

    // The pool and worker 1 before facade C, the module threads, then the signal, then the ignition run.
    EXPECT_LT(at("schema facade_b"), at("start pool"));
    EXPECT_LT(at("start worker1"), at("schema facade_c"));
    EXPECT_EQ(h.startedThreads(), AllThreads);
    EXPECT_LT(at("start module"), at("initModuleDone"));
    const QStringList firstStartPage = journal.entriesStartingWith("listener L19 ");
    ASSERT_EQ(firstStartPage.size(), 2) << "the ignition run changes the first-start page";
    EXPECT_TRUE(firstStartPage.last().contains(R"("skip_startup_pages":true)")) << firstStartPage.last().toStdString();
    const int ignition = int(entries.indexOf(firstStartPage.last()));
    EXPECT_LT(at("initModuleDone"), ignition);

    // The scan-preference thread, the consumer and the message queue's set-up last.
    EXPECT_LT(ignition, at("start scanPref"));
    EXPECT_LT(at("start scanPref"), at("start consumer"));
    EXPECT_LT(at("start consumer"), at("mqrb book 3101"));
    EXPECT_LT(at("mqrb book 3101"), at("mqrb book 3102"));

    // The plug-ins are in the schema engine: its generated selector values.
    const QVariantMap generated = h.schemaConfig().schema(true).value("config").toMap();
    for (const char *key : { "role_selector_values", "cert_selector_values", "asymmetric_key_select_value",
             "engine_selector_values", "external_scanners", "external_actions", "mandatory_engines" })
        EXPECT_TRUE(generated.contains(key)) << key;
    // And the upgrade chain: a document can be upgraded.
    QVariantMap upgraded;
    QString error;
    h.schemaConfig().upgradeConfiguration_slot(
        QVariantMap { { "schema-version", 13.0 }, { "config", QVariantMap() } }, &upgraded, &error);
    EXPECT_NE(error, "Can't upgrade configuration");
}

// The migration thread may still run after its report; the core deletes it only once it has finished.
TEST_F(CoreTest, MigrationThreadIsDeletedOnceFinished)
{
    CoreTestHost::Options options;
    options.firstSetup = true;
    const QString go = tmp.filePath("go");
    options.migrateTool = completeMigration(logsDirectory(), go);
    CoreTestHost &h = makeHost(options);

    bool held = false;
    const int code = h.run(
        [&](Core &core) {
            core.initMigrationMode_slot(false);
            held = core.migrationThread() != nullptr;
            // Keeps the thread busy past its report for longer than a bounded wait of the core for it.
            if (held) {
                QObject::connect(
                    core.migrationThread(), QOverload<bool>::of(&core::MigrationThread::migration_done),
                    core.migrationThread(), [] { QThread::msleep(3000); }, Qt::DirectConnection);
            }
            QFile(go).open(QIODevice::WriteOnly);
        },
        [&] { return h.normalStartDone() && rendered(h, 2); }, 60000);

    EXPECT_TRUE(held);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(h.core().migrationThread(), nullptr);
    EXPECT_EQ(h.globalAsset().migrationStatus().state, 3);
    EXPECT_EQ(h.journal().entriesStartingWith("frontend "), QStringList({ BlockedInMigration, Unrestricted }));
}

// At the application's quit the core stops a running upgrade: the tool, which ignores the request to end,
// is killed and the run recorded as failed. Left running, it would end by itself after a minute, and the
// run would count as succeeded.
TEST_F(CoreTest, AQuitEndsARunningUpgradeTool)
{
    CoreTestHost::Options options;
    options.needUpgrade = true;
    const QString pidFile = tmp.filePath("upgrade.pid");
    options.upgradeTool = "echo $$ > '" + pidFile.toUtf8() + "'\ntrap '' TERM\nexec sleep 60\n";
    CoreTestHost &h = makeHost(options);

    // The event loop ends while the tool runs: the application quits.
    const int code = h.run([](Core &core) { core.initMigrationMode_slot(false); },
        [&] { return QFileInfo::exists(pidFile) && h.globalAsset().migrationRun().state == 1; });
    EXPECT_EQ(code, 0);

    const GlobalAsset::MigrationRun run = h.globalAsset().migrationRun();
    EXPECT_EQ(run.state, 2);
    EXPECT_GE(run.endTime, run.startTime);
    const pid_t pid = tmp.readFile("upgrade.pid").trimmed().toInt();
    ASSERT_GT(pid, 0);
    const int rc = ::kill(pid, 0);
    const int error = errno;
    EXPECT_EQ(rc, -1) << "the tool still runs";
    EXPECT_EQ(error, ESRCH);
}

} // namespace
} // namespace vek::test
