/*
 * Chooses where the settings come from: the file in the working directory if something is present
 * at its path, else the system-wide settings. A file that fails the trust check ends in an
 * exception, not in a silent switch to the system settings.
 */
#include "common/platform/configsource.h"

#include "common/base/exception.h"
#include "common/platform/filetrust.h"

#include <QDir>

namespace vek::platform {

ConfigSource openConfigSource()
{
    const QString path = QDir::current().absoluteFilePath(QString::fromLatin1(ConfigurationPath));

    ConfigSource source;
    const FileTrust trust = checkFileTrust(path);
    // A path that could not be examined also counts as present and carries the reason as its
    // refusal.
    if (trust.present) {
        if (!trust.refusal.isEmpty())
            throw ConfigException(QStringLiteral("Refusing configuration file %1: %2").arg(path, trust.refusal));
        source.settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
        source.isIniFile = true;
        return source;
    }

    source.settings = std::make_unique<QSettings>(
        QSettings::NativeFormat, QSettings::SystemScope, QStringLiteral("Halvorn"), QStringLiteral("Kovrant"));
    // One file stands for the registry key; the organisation-wide fallback file does not.
    source.settings->setFallbacksEnabled(false);
    return source;
}

} // namespace vek::platform
