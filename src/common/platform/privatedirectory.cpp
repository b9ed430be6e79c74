/*
 * Makes sure a directory exists that only the process user can enter, and reports why when it
 * cannot be used. Creation is tried first and an existing entry is examined only after EEXIST, so
 * there is no separate existence test before mkdir().
 */
#include "common/platform/privatedirectory.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace vek::platform {

namespace {

QString systemError()
{
    // Reads errno, so it has to run before another call can overwrite the failed one's code.
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

PrivateDirectory ensurePrivateDirectory(const QString &path)
{
    PrivateDirectory result;
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) == 0) {
        result.present = true;
        return result;
    }
    if (errno != EEXIST) {
        result.refusal = QStringLiteral("it cannot be created: %1").arg(systemError());
        return result;
    }

    struct stat info;
    // lstat() describes a link itself, where stat() would describe its target and hide the link.
    if (::lstat(native.constData(), &info) != 0) {
        result.refusal = QStringLiteral("it cannot be examined: %1").arg(systemError());
        return result;
    }
    result.present = true;
    // The mode is changed only after type, owner and write bits have passed. A directory with mode
    // 0755 is set to 0700, while 1777 is refused and reported as "1777".
    if (S_ISLNK(info.st_mode))
        result.refusal = QStringLiteral("it is a symbolic link");
    else if (!S_ISDIR(info.st_mode))
        result.refusal = QStringLiteral("it is not a directory");
    else if (info.st_uid != ::geteuid())
        result.refusal = QStringLiteral("it is owned by user %1").arg(info.st_uid);
    else if ((info.st_mode & (S_ISVTX | S_IWGRP | S_IWOTH)) != 0)
        // Others may already keep entries in it; re-moding it would take it from them.
        result.refusal = QStringLiteral("it is shared with other users (mode %1)")
                             .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
    else if ((info.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0)
        result.refusal = QStringLiteral("its mode cannot be set to 0700: %1").arg(systemError());
    return result;
}

} // namespace vek::platform
