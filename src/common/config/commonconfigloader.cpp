/*
 * Turns the configuration source into directories, file paths and a set of log outputs. sync()
 * refreshes the settings and then runs setupLogger(), which reads the logging keys through the
 * accessors below and hands the finished outputs to the process-wide logger in one call. Accessors
 * built on value() throw when their key is missing or null, so setupLogger() asks the matching has
 * accessor before it builds each sink. dataDirectory() and runtimeDirectory() prefer a configured
 * key and otherwise use a default derived from productName().
 */
#include "common/config/commonconfigloader.h"

#include "common/base/exception.h"
#include "common/log/logger.h"
#include "common/log/logoutput.h"
#include "common/log/logoverrides.h"
#include "common/log/remotesyslogcefformatter.h"
#include "common/log/remotesyslogformatter.h"
#include "common/log/remotesyslogoutput.h"
#include "common/log/siemcefformatter.h"
#include "common/log/streamformatter.h"
#include "common/log/streamoutput.h"
#include "common/log/syslogcefformatter.h"
#include "common/log/syslogformatter.h"
#include "common/log/syslogoutput.h"
#include "common/log/wineventformatter.h"
#include "common/log/wineventlogoutput.h"
#include "common/platform/privatedirectory.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <unistd.h>

namespace vek::config {

CommonConfigLoader::CommonConfigLoader(QSettings *source, SourceKind kind, const QString &configPath)
    : ConfigLoader(source, kind)
    , m_configPath(configPath)
{
}

void CommonConfigLoader::sync()
{
    ConfigLoader::sync();
    // This call is virtual, so a derived loader's own setup runs here. If it throws, the settings
    // have already been refreshed.
    setupLogger();
}

void CommonConfigLoader::setupLogger()
{
    // The whole new set is built before anything is replaced: a key, level, override or sink that fails
    // leaves the outputs in place as they were, and the failure leaves sync().
    const bool localTime = localTimezone();
    const bool cef = useCef();
    Log::LogOverrides overrides;
    if (hasLogOverrides())
        overrides = Log::parseOverrides(logOverrides());

    // Takes a factory instead of a finished formatter, so the plain one is constructed only when
    // CEF is off. The explicit return type lets both branches convert to the common base pointer.
    auto plainOrSiem = [&](auto plain) -> std::unique_ptr<Log::LogFormatter> {
        if (cef)
            return std::make_unique<Log::SiemCEFFormatter>(localTime);
        return plain();
    };

    std::vector<Log::Logger::OutputEntry> outputs;
    if (hasWinEventLogLevel()) {
        const qint32 level = Log::levelFromName(winEventLogLevel());
        auto formatter = plainOrSiem([] { return std::make_unique<Log::WinEventFormatter>(); });
        outputs.push_back({ level, std::make_unique<Log::WinEventLogOutput>(std::move(formatter)) });
    }
    if (hasLogFile()) {
        // hasLogFile() tests only logger/logfile. Without logger/loglevel, logLevel() throws here,
        // before createFile() is called.
        const qint32 level = Log::levelFromName(logLevel());
        const bool rotation = logRotation();
        const QString path = logFile();
        auto formatter = plainOrSiem([] { return std::make_unique<Log::StreamFormatter>(); });
        outputs.push_back({ level, Log::StreamOutput::createFile(path, std::move(formatter), rotation) });
    }
    if (hasConsoleLevel()) {
        const qint32 level = Log::levelFromName(consoleLevel());
        auto formatter = plainOrSiem([] { return std::make_unique<Log::StreamFormatter>(); });
        outputs.push_back({ level, Log::StreamOutput::createStdout(std::move(formatter)) });
    }
    if (hasSyslog()) {
        const qint32 level = Log::levelFromName(syslogLevel());
        // Each target gets its own formatter, because the output takes it over by move; the level
        // is shared. The list "local,loghost" gives one SyslogOutput and one RemoteSyslogOutput
        // for "loghost". The match with "local" is exact, including case.
        for (const QString &target : syslogTargets()) {
            std::unique_ptr<Log::LogOutput> output;
            if (target == QLatin1String("local")) {
                std::unique_ptr<Log::LogFormatter> formatter;
                // The plain local formatter takes no time zone flag, unlike the other three syslog
                // formatters.
                if (cef)
                    formatter = std::make_unique<Log::SyslogCEFFormatter>(localTime);
                else
                    formatter = std::make_unique<Log::SyslogFormatter>();
                output = std::make_unique<Log::SyslogOutput>(std::move(formatter));
            } else {
                std::unique_ptr<Log::LogFormatter> formatter;
                if (cef)
                    formatter = std::make_unique<Log::RemoteSyslogCEFFormatter>(localTime);
                else
                    formatter = std::make_unique<Log::RemoteSyslogFormatter>(localTime);
                output = std::make_unique<Log::RemoteSyslogOutput>(target, std::move(formatter));
            }
            outputs.push_back({ level, std::move(output) });
        }
    }
    // With none of the sink keys present the list is empty and is still handed over, so a sink
    // dropped from the configuration is not carried along from the previous sync.
    Log::Logger::instance()->replaceOutputs(std::move(outputs), overrides);
}

QString CommonConfigLoader::defaultRuntimeDirectory() const
{
    // A name in the shared temporary folder can be taken by any local user first; root's /run and the
    // user's own runtime folder are writable by nobody else.
    const QString base
        = ::geteuid() == 0 ? QStringLiteral("/run") : QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    // writableLocation() returns an empty text when it finds no location. Without this check the
    // path below would be relative to the working directory.
    if (base.isEmpty())
        throw ConfigException(QStringLiteral("Runtime directory cannot be chosen: user %1 has no private runtime "
                                             "folder; set XDG_RUNTIME_DIR or internal/runtime_directory")
                                  .arg(::geteuid()));
    // For root and a product named "demo" this is /run/demo.
    const QString path = QDir(base).filePath(productName());
    // A path that cannot be created is still returned; one that exists but cannot be made private is
    // refused, since the runtime directory holds sockets and service records.
    const platform::PrivateDirectory directory = platform::ensurePrivateDirectory(path);
    if (directory.present && !directory.refusal.isEmpty())
        throw ConfigException(QStringLiteral("Runtime directory %1 is not private: %2").arg(path, directory.refusal));
    return path;
}

QString CommonConfigLoader::defaultDataDirectory() const
{
    // Used only when InstallationFolder is not set. With a generic configuration folder of
    // /home/u/.config and a product named "demo", the result is /home/u/.config/demo/data/, with
    // the closing slash.
    const QString fallback
        = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/') + productName();
    const QString installationFolder = setting(QStringLiteral("InstallationFolder"), fallback).toString();
    return QDir(installationFolder).absoluteFilePath(QStringLiteral("data")) + QLatin1Char('/');
}

QString CommonConfigLoader::defaultConfigPath() const
{
    // A stored text that names the configuration file of other installations.
    return QStringLiteral("c:\\halvorn\\%1.conf").arg(productName());
}

QString CommonConfigLoader::dataDirectory() const
{
    // The default is worked out on every call, even when the key is set. The version in this class
    // only builds text and creates no directory, so this has no side effect, unlike
    // defaultRuntimeDirectory().
    return setting(QStringLiteral("internal/data_directory"), defaultDataDirectory()).toString();
}

QString CommonConfigLoader::runtimeDirectory() const
{
    // The default is made only when it is used, so a configured directory does not
    // depend on the state of the default's place.
    const QString key = QStringLiteral("internal/runtime_directory");
    // A key that is present but empty is returned as an empty text; only an absent key leads to
    // the default.
    if (contains(key))
        return setting(key).toString();
    return defaultRuntimeDirectory();
}

QString CommonConfigLoader::libraryPath() const
{
    // Here InstallationFolder falls back to the executable's directory, not to the per-user folder
    // of defaultDataDirectory(). applicationDirPath() needs an existing QCoreApplication. A
    // configured internal/library_path is returned as written, while the fallback is made
    // absolute.
    const QString installationFolder
        = setting(QStringLiteral("InstallationFolder"), QCoreApplication::applicationDirPath()).toString();
    return setting(QStringLiteral("internal/library_path"), QDir(installationFolder).absolutePath()).toString();
}

QString CommonConfigLoader::auditLogDbPath() const
{
    // The separator is added because a configured data directory may lack a closing slash. The
    // default has one, which gives "data//auditlog.sqlite"; the doubled slash counts as a single
    // separator.
    return dataDirectory() + QStringLiteral("/auditlog.sqlite");
}

QString CommonConfigLoader::configDbPath() const
{
    return dataDirectory() + QStringLiteral("/config.db.sqlite");
}

bool CommonConfigLoader::hasWinEventLogLevel() const
{
    return contains(QStringLiteral("logger/wineventlog_level"));
}

QString CommonConfigLoader::winEventLogLevel() const
{
    return value(QStringLiteral("logger/wineventlog_level")).toString();
}

bool CommonConfigLoader::hasLogFile() const
{
    return contains(QStringLiteral("logger/logfile"));
}

QString CommonConfigLoader::logFile() const
{
    return value(QStringLiteral("logger/logfile")).toString();
}

QString CommonConfigLoader::logLevel() const
{
    // This key has no has accessor of its own. It is read once logger/logfile is known to exist,
    // and CommonConfigValidator checks the two keys as a pair.
    return value(QStringLiteral("logger/loglevel")).toString();
}

bool CommonConfigLoader::logRotation() const
{
    // toBool() is more lenient than boolValue(): a text other than "0", "false" or the empty one,
    // such as "yes", counts as true, and nothing throws.
    return setting(QStringLiteral("logger/log_rotation"), false).toBool();
}

bool CommonConfigLoader::hasConsoleLevel() const
{
    return contains(QStringLiteral("internal/console_level"));
}

QString CommonConfigLoader::consoleLevel() const
{
    return value(QStringLiteral("internal/console_level")).toString();
}

bool CommonConfigLoader::hasSyslog() const
{
    return contains(QStringLiteral("logger/syslog"));
}

QStringList CommonConfigLoader::syslogTargets() const
{
    // A single INI entry also arrives as text and becomes a list of one. Empty parts are kept, so
    // the text "a,,b" gives three targets, the middle one empty.
    const QVariant targets = value(QStringLiteral("logger/syslog"));
    // An INI file yields a list for a comma-separated value, the registry one text.
    if (targets.metaType() == QMetaType::fromType<QString>())
        return targets.toString().split(QLatin1Char(','), Qt::KeepEmptyParts);
    return targets.toStringList();
}

QString CommonConfigLoader::syslogLevel() const
{
    return value(QStringLiteral("logger/syslog_level")).toString();
}

bool CommonConfigLoader::hasLogOverrides() const
{
    return contains(QStringLiteral("logger/override"));
}

QStringList CommonConfigLoader::logOverrides() const
{
    // toStringList() turns a single text into a list of one, so one override and several are
    // handled alike.
    return value(QStringLiteral("logger/override")).toStringList();
}

bool CommonConfigLoader::useCef() const
{
    // Stricter than logRotation(): a text such as "yes" throws, and setupLogger() then ends before
    // it replaces the outputs.
    return boolValue(QStringLiteral("logger/cef"), false);
}

bool CommonConfigLoader::localTimezone() const
{
    return boolValue(QStringLiteral("logger/local_timezone"), false);
}

} // namespace vek::config
