/*
 * Supplies the constant tables that validation and the upgrade check consult, and the map form in
 * which a record is encrypted to disk.
 */
#include "core/postgres/postgresinfo.h"

namespace vek::core {

// PostgresService::locationType turns "1" and "local" into 1 and everything else into 2, so a type
// added here would be handled like "remote".
const QStringList DbLocationTypes
    = { QStringLiteral("local"), QStringLiteral("remote"), QStringLiteral("1"), QStringLiteral("2") };

// PostgresService::runUpgradeCheck asks for an upgrade when a stored version is lower: config at
// 67 does, at 68 does not. The keys are pasted into SQL text, so they must stay plain identifiers.
const QMap<QString, int> RequiredSchemaVersions = {
    { QStringLiteral("auditlog"), 3 },
    { QStringLiteral("av"), 10 },
    { QStringLiteral("cached_scan"), 8 },
    { QStringLiteral("cloud"), 3 },
    { QStringLiteral("config"), 68 },
    { QStringLiteral("db"), 10 },
    { QStringLiteral("dlp"), 6 },
    { QStringLiteral("engine"), 10 },
    { QStringLiteral("privileges"), 1 },
    { QStringLiteral("quarantine"), 6 },
    { QStringLiteral("register"), 1 },
    { QStringLiteral("sanitized"), 11 },
    { QStringLiteral("scan"), 39 },
    { QStringLiteral("setup"), 68 },
    { QStringLiteral("webhook"), 0 },
    { QStringLiteral("yara"), 60 },
};

// PostgresInfoReader looks the fields up by these same keys; one renamed only here would be lost
// on the next load.
QVariantMap PostgresInfo::toMap() const
{
    return {
        { QStringLiteral("host"), host },
        { QStringLiteral("port"), port },
        { QStringLiteral("user"), user },
        { QStringLiteral("password"), password },
        { QStringLiteral("type"), type },
        { QStringLiteral("is_need_db_upgrade"), is_need_db_upgrade },
        { QStringLiteral("upgrade_v2_status"), upgrade_v2_status },
        { QStringLiteral("dbname"), dbname },
        { QStringLiteral("db_connection"), db_connection },
        { QStringLiteral("instance_name"), instance_name },
        { QStringLiteral("private_password"), private_password },
        { QStringLiteral("pin_code"), pin_code },
        { QStringLiteral("deployment_id"), deployment_id },
        { QStringLiteral("core_version"), core_version },
        { QStringLiteral("private_username"), private_username },
        { QStringLiteral("retain_private_user"), retain_private_user },
    };
}

} // namespace vek::core
