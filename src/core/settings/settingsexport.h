/*
 * Keeps in one place the package's folder and file name, the words used as identifiers in it and
 * the column lists of its records. Each constant is inline, so the translation units that include
 * the header share one object for it.
 */
#pragma once

#include <QString>
#include <QStringList>

// Vocabulary of the settings import/export package.
namespace vek::core::settingsexport {

inline const QString PackageFolder = QStringLiteral("imex");
inline const QString PackageName = QStringLiteral("settings_export_package.zip");

inline const QString Engine = QStringLiteral("engine");
inline const QString Hash = QStringLiteral("#");
inline const QString Wildcard = QStringLiteral("*");
// The slash and underscore spellings are different strings: "external_scanner" does not equal
// "external/scanners", so the singular and plural constants cannot stand in for each other.
inline const QString ExternalActions = QStringLiteral("external/actions");
inline const QString ExternalScanner = QStringLiteral("external_scanner");
inline const QString ExternalScanners = QStringLiteral("external/scanners");
inline const QString HealthCheck = QStringLiteral("healthcheck");
inline const QString Inventory = QStringLiteral("inventory");
inline const QString Password = QStringLiteral("password");
inline const QString PostAction = QStringLiteral("postaction");
inline const QString Proxy = QStringLiteral("proxy");
inline const QString Statistic = QStringLiteral("statistic");
inline const QString ReportPdf = QStringLiteral("report_pdf");
inline const QString Session = QStringLiteral("session");
inline const QString Setup = QStringLiteral("setup");

inline const QStringList engineColumns { "engine_prototype", "engine_type", "configuration", "schema", "pin_engine",
    "pin_database", "instance_id" };
// Never exported: mail and proxy credentials, and the shared field-encryption key.
inline const QStringList exportExcludedSettings { "/admin/config/email", "xpqgx_fbul_nho", "/admin/config/proxy" };
inline const QStringList externalEntryColumns { "name", "type", "active", "enabled", "settings" };
inline const QStringList externalCommandColumns { "name", "command", "cmd_hash" };
inline const QStringList roleColumns { "name", "display_name", "active", "rights" };
// Names no password column, so code that takes its columns from this list carries none.
inline const QStringList userColumns { "name", "display_name", "ui_settings", "active", "api_key", "directory_id",
    "settings" };
// Two identifiers and no names: a row means something only beside the user and the role it refers
// to.
inline const QStringList userRoleColumns { "user_id", "role_id" };

} // namespace vek::core::settingsexport
