#include "common/audit/auditlog.h"
#include "fakes/fakeaudittable.h"
#include "common/base/exception.h"
#include "common/base/extensionmanager.h"
#include "common/base/serviceregistry.h"
#include "common/config/coreconfigloader.h"
#include "common/log/log.h"
#include "common/log/logger.h"
#include "common/rest/baseconfig.h"
#include "common/rest/configdb.h"
#include "fakes/fakedbpg.h"
#include "fakes/fakesettingstable.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QSettings>

#include <google/protobuf/descriptor.h>

#include <cstdio>

// A host of the installed library: starts the logger from its configuration, loads the configuration,
// constructs the settings store over the fake "dbpg" module and writes and reads one setting through it.
// It also checks what a static library brings only through its consumer's link line: the embedded
// resources and the protocol schemas that register themselves.

namespace {

const char *const Resources[] = {
    ":/workflows/crud_get.workflow", // vek::workflow, through vek::rest
    ":/postgres.tpl", // vek::postgres
    ":/schema/core/rule_svss.json", // vek::core_schema, its first resource tree
    ":/workflows/filescan_all.workflow", // vek::core_schema, its second
    ":/restconfig.tpl", // vek::rest_backend
};
const char *const Schemas[]
    = { "AgentMsg.proto", "CoreMsg.proto", "BackendMsg.proto", "FrontendMsg.proto", "EngineMsg.proto" };

int fail(const QString &reason)
{
    std::fprintf(stderr, "vek-host: %s\n", qPrintable(reason));
    return 1;
}

int run(const QString &configPath)
{
    for (const char *resource : Resources) {
        if (!QFile::exists(QString::fromLatin1(resource)))
            return fail(QStringLiteral("resource %1 is missing").arg(QLatin1String(resource)));
    }
    for (const char *schema : Schemas) {
        if (!google::protobuf::DescriptorPool::generated_pool()->FindFileByName(schema))
            return fail(QStringLiteral("schema %1 is not registered").arg(QLatin1String(schema)));
    }

    QSettings source(configPath, QSettings::IniFormat);
    vek::core::validateCoreConfig(&source, vek::config::SourceKind::IniFile);
    vek::core::CoreConfigLoader loader(&source, vek::config::SourceKind::IniFile, configPath);
    loader.sync(); // builds the logger's outputs from the logging keys
    VEK_LOG_INFO(1, "host", "Host started", { "instance", loader.instanceName() });

    auto &dbpg = vek::test::FakeDbpg::instance();
    dbpg.reset();
    vek::test::FakeSettingsTable settingsTable;
    settingsTable.install(dbpg);
    vek::test::FakeAuditTable auditTable;
    auditTable.install(dbpg);

    vek::Extension::ExtensionManager extensions;
    extensions.addModule(QStringLiteral("dbpg"), vek::test::FakeDbpg::libraryPath());
    extensions.setup({ { QStringLiteral("dbpg"), QVariantMap() } });
    vek::audit::AuditLog auditLog(true);
    auditLog.init(&extensions);
    vek::rest::BaseConfig database;
    vek::ServiceRegistry registry;
    vek::rest::ConfigDb::Storage storage;
    storage.database = &database;
    storage.registry = &registry;
    vek::rest::ConfigDb store(&storage, &auditLog);
    store.registerCommonKeys(&extensions);

    const QString path = QStringLiteral("/admin/config/sessioncookie");
    QString error;
    if (!store.setConfiguration(
            path, { { QStringLiteral("samesite"), QStringLiteral("Strict") } }, QStringLiteral("host"), &error))
        return fail(QStringLiteral("the setting was refused: %1").arg(error));
    const QVariantMap stored = store.getConfiguration(path);
    if (stored.value(QStringLiteral("samesite")) != QStringLiteral("Strict"))
        return fail(QStringLiteral("the setting reads back as %1")
                        .arg(QString::fromUtf8(QJsonDocument::fromVariant(stored).toJson(QJsonDocument::Compact))));
    if (auditTable.records().size() != 1)
        return fail(QStringLiteral("%1 audit records instead of one").arg(auditTable.records().size()));
    std::printf("%s %s\n", qPrintable(path), qPrintable(settingsTable.shared(path)));
    dbpg.reset();
    // Writes what is queued, so that the log file holds the start record when the program ends.
    Log::Logger::instance()->removeAllOutputs();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return fail(QStringLiteral("usage: vek-host <configuration file>"));
    try {
        return run(QString::fromLocal8Bit(argv[1]));
    } catch (const vek::Exception &e) {
        return fail(e.message());
    }
}
