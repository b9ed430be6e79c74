#include "common/platform/filetrust.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace vek::platform {

FileTrust checkFileTrust(const QString &path, uid_t processUser)
{
    FileTrust trust;
    struct stat info;
    // lstat, so that a symbolic link counts as present and is refused.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        trust.present = errno != ENOENT;
        if (trust.present)
            trust.refusal = QString::fromLocal8Bit(std::strerror(errno));
        return trust;
    }
    trust.present = true;
    if (!S_ISREG(info.st_mode))
        trust.refusal = QStringLiteral("not a regular file");
    else if (info.st_uid != processUser && info.st_uid != 0)
        trust.refusal = QStringLiteral("owned by user %1, neither the process user nor root").arg(info.st_uid);
    else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        trust.refusal = QStringLiteral("writable by group or others");
    return trust;
}

FileTrust checkFileTrust(const QString &path)
{
    return checkFileTrust(path, ::geteuid());
}

} // namespace vek::platform
