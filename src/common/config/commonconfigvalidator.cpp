/*
 * Registers the configuration keys shared by the products and adds two checks on logging keys that
 * belong together to the inherited validation.
 */
#include "common/config/commonconfigvalidator.h"

namespace vek::config {

CommonConfigValidator::CommonConfigValidator(QSettings *source, SourceKind kind)
    : ConfigValidator(source, kind)
{
    // Names are written in full as "group/key", and ungrouped ones such as "installed" stand bare.
    // A key newly read by CommonConfigLoader belongs here too.
    addKnownKeys({
        QStringLiteral("installed"),
        QStringLiteral("InstallationFolder"),
        QStringLiteral("logger/wineventlog_level"),
        QStringLiteral("logger/log_rotation"),
        QStringLiteral("logger/logfile"),
        QStringLiteral("logger/loglevel"),
        QStringLiteral("logger/syslog"),
        QStringLiteral("logger/syslog_level"),
        QStringLiteral("logger/override"),
        QStringLiteral("logger/cef"),
        QStringLiteral("logger/local_timezone"),
        QStringLiteral("logger/nginx_logfile"),
        QStringLiteral("internal/console_level"),
        QStringLiteral("internal/runtime_directory"),
        QStringLiteral("internal/data_directory"),
        QStringLiteral("internal/ignition_file_location"),
        QStringLiteral("global/use_proxy"),
        QStringLiteral("internal/library_path"),
    });
}

void CommonConfigValidator::validate()
{
    ConfigValidator::validate();
    const QStringList keys = source()->allKeys();
    // setupLogger() reads the level as soon as the key of its sink is present, and value() throws
    // when that level is missing.
    checkAllOrNone(keys, { QStringLiteral("logger/logfile"), QStringLiteral("logger/loglevel") });
    checkAllOrNone(keys, { QStringLiteral("logger/syslog"), QStringLiteral("logger/syslog_level") });
}

} // namespace vek::config
