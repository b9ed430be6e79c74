/*
 * Builds the core's configuration store at start: which settings paths are checked and by what,
 * which values they begin with, and which rights the default roles carry. The free functions
 * supply the data (default texts, permission table, role rights), and init() feeds it to the base
 * store. The order inside init() matters: the role and rule features are created before they are
 * linked by the role usage check and the certificate validator, and the first set-up of all four
 * features comes last.
 */
#include "core/settings/coreconfigdb.h"

#include "common/base/commonfunctions.h"
#include "common/base/exception.h"
#include "common/base/extensionmanager.h"
#include "common/config/coreconfigloader.h"
#include "common/rest/externalcommandvalidators.h"
#include "common/rest/healthcheckvalidator.h"
#include "common/rest/rulefeature.h"
#include "common/rest/scanvalidators.h"
#include "common/rest/skiplistvalidator.h"
#include "common/rest/storagevalidators.h"
#include "common/rest/updateurlvalidator.h"
#include "common/rest/updatevalidator.h"
#include "common/rest/userdirectoryfeature.h"
#include "common/rest/userfeature.h"
#include "common/rest/webhookvalidator.h"
#include "core/settings/corecertsvalidator.h"
#include "core/settings/proxyvalidator.h"

#include <QDir>
#include <QStringList>
#include <QVariantList>

#include <utility>
#include <vector>

namespace vek::core {

namespace {

// Write access includes read access, so "write" widens to { "read", "write" }. Any other level
// stands alone: "read" gives { "read" } and "anyone" gives { "anyone" }.
QStringList levels(const char *level)
{
    return QString::fromLatin1(level) == QLatin1String("write") ? QStringList { "read", "write" }
                                                                : QStringList { QString::fromLatin1(level) };
}

// The categories at the level, with "fetch" and "download" open to anyone.
QVariantMap rights(const char *level, std::initializer_list<const char *> categories)
{
    // Each category gets its own entry: rights("read", { "scan" }) yields scan: [read], fetch:
    // [anyone], download: [anyone]. A category left out of the list has no entry at all.
    QVariantMap map;
    for (const char *category : categories)
        map.insert(QString::fromLatin1(category), levels(level));
    // Inserted after the caller's categories, because insert() replaces an existing key: a "fetch"
    // or "download" in the list would still end up as "anyone".
    for (const char *transfer : { "fetch", "download" })
        map.insert(QString::fromLatin1(transfer), levels("anyone"));
    return map;
}

// Deployment modes in which imported update packages stay in the pick-up folder.
bool keepsImportedPackages(int dbMode)
{
    // Modes 2 and 4 make the "deleteafterimport" default false; with any other mode it is true.
    return dbMode == 2 || dbMode == 4;
}

// Pairs of settings path and JSON text, in the form addDefaultConfiguration() takes. Only the
// "/admin/config/update" entry depends on the arguments: the data directory gives its pick-up
// folder and the mode its "deleteafterimport".
std::vector<std::pair<QString, QString>> coreDefaults(const QString &dataDirectory, int dbMode)
{
    const auto text = [](const QVariantMap &map) { return variantMapToJson(map); };
    // Used once, nested as "report_info_enable" in the statistic entry: its five parts start
    // enabled while "reporting" itself starts as false.
    const QVariantMap on { { "files_scanned_info", true }, { "cdr_info", true }, { "dlp_info", true },
        { "vul_info", true }, { "node_info", true } };
    // Entries are either literal JSON or maps turned into text by the lambda, so both kinds leave
    // as strings. The pick-up folder is made absolute: a data directory of "/srv/data" gives
    // "/srv/data/update_autoadd", while a relative one is resolved against the working directory
    // at this moment.
    return {
        { "/admin/config/scanhistory", R"({ "cleanuprange": 672 })" },
        { "/admin/config/quarantine", R"({ "cleanuprange": 672 })" },
        { "/admin/config/statsetting", R"({ "cleanuprange": 4380 })" },
        { "/admin/config/sanitize", text({ { "maxage", 240 } }) },
        { "/admin/config/dlp", text({ { "maxage", 240 } }) },
        { "/admin/config/update",
            text({ { "autoupdateperiod", 240 }, { "source", "internet" },
                { "pickupfolder", QDir(dataDirectory).absoluteFilePath(QStringLiteral("update_autoadd")) },
                { "deleteafterimport", !keepsImportedPackages(dbMode) }, { "disabledupdate", QVariantList() },
                { "skipenginedependency", false } }) },
        { "/admin/config/updateurl", text({ { "updateurl", QString() } }) },
        { "/admin/config/scan", text({ { "max_queue_per_agent", 500 } }) },
        { "/admin/config/skip",
            text({ { "skip", QVariantMap() }, { "whitelist", QVariantMap() }, { "blacklist", QVariantMap() } }) },
        { "/admin/config/sandbox",
            text({ { "sandbox_quarantine_files", false }, { "sandbox_quarantine_send_freq", 60 },
                { "sandbox_query_freq", 60 } }) },
        { "/admin/config/cloud",
            text({ { "cloud_quarantine_files", false }, { "cloud_quarantine_send_freq", 60 },
                { "cloud_query_freq", 60 } }) },
        { "/admin/config/diagnostics", text({ { "reporting", true } }) },
        { "/admin/config/statistic",
            text({ { "reporting", false }, { "time", "3:00" }, { "report_info_enable", on } }) },
        { "/admin/config/email",
            text({ { "username", QString() }, { "password", QString() }, { "server", QString() }, { "port", 0 },
                { "authmethod", 0 }, { "connectiontype", 0 } }) },
        { "/admin/config/password",
            text({ { "password_complexity", false }, { "password_history_range", 0 },
                { "minimum_password_length", 0 } }) },
        { "/admin/config/webhook",
            text({ { "maxretrytime", 3 }, { "delayduration", 1000 }, { "delayprogression", 1000 },
                { "transfertimeout", 30000 } }) },
        { "/admin/config/proxy", text({ { "enabled", false } }) },
        { "/admin/config/logopdf",
            text({ { "type", "default" }, { "filepath", ":/resources/images/default_exported_logo_pdf.png" } }) },
        { "/admin/config/file/sync", text({ { "timeout", 5 } }) },
        { "/admin/config/healthcheck", "{}" },
    };
}

} // namespace

// The keys in the table's first column are the same strings that the role lists further down use.
// Nothing ties the two together at compile time, so a key that is renamed or removed in one place
// must be changed in the other as well.
rest::RoleFeature::SetupConfig coreRoleSetup()
{
    rest::RoleFeature::SetupConfig config;
    const char *const categories[][3] = {
        { "scanlog", "Processing history", "Dashboard" },
        { "statistics", "Executive report", "Dashboard" },
        { "quarantine", "Quarantine", "Dashboard" },
        { "updatelog", "Update history", "Dashboard" },
        { "configlog", "Config history", "Dashboard" },
        { "rule", "Workflow rules", "Policies" },
        { "workflow", "Workflow templates", "Policies" },
        { "zone", "Security zones", "Policies" },
        { "agents", "System information", "Inventory" },
        { "engines", "Modules", "Inventory" },
        { "retention", "Data retention", "Settings" },
        { "maintain", "Maintenance", "Settings" },
        { "reporting", "Reporting", "Settings" },
        { "users", "User management", "Settings" },
        { "update", "Update settings", "Settings" },
        { "scan", "Scan settings", "Settings" },
        { "healthcheck", "Heath check settings", "Settings" },
        { "external", "External settings", "Inventory" },
        { "skip", "Skip by hash settings", "Inventory" },
        { "cert", "Certificates", "Inventory" },
        { "webhook_auth", "Webhook authentication settings", "Inventory" },
        { "fetch", "Processing result fetching", "API access" },
        { "download", "Download processed file", "API access" },
    };
    // Each row unpacks into key, label and group, and the categories keep the order of the table.
    for (const auto &[key, label, group] : categories)
        config.permissionCategories.append({ key, label, group });

    // A category missing from a role's list gives that role no entry for it: "statistics",
    // "maintain" and "reporting" are in none of the three lists. Through rights(), each role also
    // receives "fetch" and "download", so the help desk, with ten categories listed, ends up with
    // twelve entries.
    config.defaultRoles = {
        { "security_admin", "Security administrators",
            rights("write",
                { "cert", "webhook_auth", "scanlog", "quarantine", "updatelog", "rule", "zone", "workflow", "agents",
                    "engines", "update", "scan", "external", "skip", "healthcheck" }) },
        { "security_auditor", "Security auditor",
            rights("read",
                { "cert", "webhook_auth", "scanlog", "quarantine", "updatelog", "configlog", "rule", "zone", "workflow",
                    "agents", "engines", "retention", "users", "update", "scan", "external", "skip", "healthcheck" }) },
        { "help_desk", "Help desk",
            rights("read",
                { "scanlog", "updatelog", "rule", "zone", "workflow", "agents", "engines", "scan", "external",
                    "skip" }) },
    };
    return config;
}

// The returned check keeps the bare pointer, so the rule feature must live as long as the check
// can be called. It reads the rules anew at each call, so a rule added after start counts too.
rest::RoleFeature::RoleUsageCheck roleUsageCheck(rest::RuleFeature *rules)
{
    return [rules](const rest::Role &role) {
        // Rules refer to roles by the id as text, so a role with id 7 is looked for as "7".
        const QString id = QString::number(role.id);
        for (const rest::Rule &rule : rules->rules()) {
            if (rule.scan_allowed.contains(id))
                return false;
            // An entry that is no map, or has no "role", yields an empty text here. That never
            // equals a number's text, so such an entry does not block the deletion.
            for (const QVariant &entry : rule.result_allowed) {
                if (entry.toMap().value(QStringLiteral("role")).toString() == id)
                    return false;
            }
        }
        // Reached when no rule matched, which includes an empty rule list.
        return true;
    };
}

// Only remembers the data directory; validators, defaults and features wait for init(), which uses
// the directory for the update defaults and for the user directory feature.
CoreConfigDb::CoreConfigDb(Storage *storage, audit::AuditLog *auditLog, const QString &dataDirectory, QObject *parent)
    : rest::ConfigDb(storage, auditLog, parent)
    , m_dataDirectory(dataDirectory)
{
}

void CoreConfigDb::init(ServiceRegistry *registry, schemaconfig::SchemaConfig *schemaConfig)
{
    registerCommonKeys(registry->get<Extension::ExtensionManager>());

    registerValidator(QStringLiteral("/admin/config/scanhistory"), new rest::ScanHistoryValidator);
    registerValidator(QStringLiteral("/admin/config/quarantine"), new rest::QuarantineCleanupValidator);
    registerValidator(QStringLiteral("/admin/config/update"), new rest::UpdateValidator);
    registerValidator(QStringLiteral("/admin/config/updateurl"), new rest::UpdateUrlValidator);
    registerValidator(QStringLiteral("/admin/config/scan"), new rest::ScanValidator);
    registerValidator(QStringLiteral("/admin/config/sanitize"), new rest::SanitizeValidator);
    registerValidator(QStringLiteral("/admin/config/dlp"), new rest::DLPValidator);
    // This validator and the next one guard paths for which coreDefaults() has no entry, so the
    // two lists need not match one to one.
    registerValidator(QStringLiteral("/admin/config/external/actions"), new rest::ExternalActionsValidator(this));
    registerValidator(QStringLiteral("/admin/config/external/scanners"), new rest::ExternalScannersValidator(this));
    registerValidator(QStringLiteral("/admin/config/skip"), new rest::SkiplistValidator(this));
    registerValidator(QStringLiteral("/admin/config/cloud"), new rest::CloudValidator);
    registerValidator(QStringLiteral("/admin/config/diagnostics"), new rest::DiagnosticsDataValidator);
    registerValidator(QStringLiteral("/admin/config/statistic"), new rest::StatisticDataValidator);
    registerValidator(QStringLiteral("/admin/config/email"), new rest::EmailServerValidator);
    registerValidator(QStringLiteral("/admin/config/password"), new rest::PasswordValidator);
    registerValidator(QStringLiteral("/admin/config/webhook"), new rest::WebhookValidator);
    registerValidator(QStringLiteral("/admin/config/proxy"), new rest::ProxyValidator);
    registerValidator(QStringLiteral("/admin/config/statsetting"), new rest::WarehouseValidator);
    registerValidator(QStringLiteral("/admin/config/file/sync"), new rest::SyncFileScanValidator);
    registerValidator(QStringLiteral("/admin/config/healthcheck"), new rest::HealthCheckValidator(this));

    // The loader supplies the deployment mode that coreDefaults() needs, so it is looked up before
    // the loop.
    const auto *configuration = registry->get<CoreConfigLoader>();
    if (!configuration)
        throw Exception(QStringLiteral("The core configuration is not registered"));
    for (const auto &[path, text] : coreDefaults(m_dataDirectory, configuration->dbMode()))
        addDefaultConfiguration(path, text);

    // Both features must exist before the next two steps: the role feature's usage check reads the
    // rules, and so does the certificate validator. The check is in place before firstSetup()
    // runs.
    auto *roles = new rest::RoleFeature(registry, coreRoleSetup(), this);
    auto *rules = new rest::RuleFeature(registry, schemaConfig, this);
    roles->setRoleUsageCheck(roleUsageCheck(rules));
    // Registered apart from the other validators because it needs the rule feature, which did not
    // exist when they were registered.
    registerValidator(QStringLiteral("/admin/config/certs"), new CoreCertsValidator(rules, storage()->database));

    auto *directories = new rest::UserDirectoryFeature(registry, m_dataDirectory, this);
    auto *users = new rest::UserFeature(registry, this);
    // The user feature's first users belong to the local directory and the administrators role, so both
    // must exist before it is set up.
    firstSetup({ featureEntry(directories), featureEntry(roles), featureEntry(users), featureEntry(rules) });
}

} // namespace vek::core
