#include "common/platform/configsource.h"

#include "common/base/exception.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace vek::platform {

namespace {

// Empty when the file may be trusted, else why not. Refuses anything that a user other
// than the process user or root could have put in place or changed.
QString untrustedReason(const struct stat &info)
{
    if (!S_ISREG(info.st_mode))
        return QStringLiteral("not a regular file");
    if (info.st_uid != ::geteuid() && info.st_uid != 0)
        return QStringLiteral("owned by user %1, neither the process user nor root").arg(info.st_uid);
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return QStringLiteral("writable by group or others");
    return QString();
}

} // namespace

ConfigSource openConfigSource()
{
    const QString path = QDir::current().absoluteFilePath(QString::fromLatin1(ConfigurationPath));
    const QByteArray native = QFile::encodeName(path);

    ConfigSource source;
    struct stat info;
    // lstat, so that a symbolic link counts as present and is refused.
    if (::lstat(native.constData(), &info) == 0) {
        const QString reason = untrustedReason(info);
        if (!reason.isEmpty())
            throw ConfigException(QStringLiteral("Refusing configuration file %1: %2").arg(path, reason));
        source.settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
        source.isIniFile = true;
        return source;
    }
    if (errno != ENOENT)
        throw ConfigException(QStringLiteral("Refusing configuration file %1: %2")
                                  .arg(path, QString::fromLocal8Bit(std::strerror(errno))));

    source.settings = std::make_unique<QSettings>(
        QSettings::NativeFormat, QSettings::SystemScope, QStringLiteral("Halvorn"), QStringLiteral("Kovrant"));
    // One file stands for the registry key; the organisation-wide fallback file does not.
    source.settings->setFallbacksEnabled(false);
    return source;
}

} // namespace vek::platform
