#include "common/platform/filetrust.h"

#include "common/base/regularfile.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vek::platform {

namespace {

// The one rule, for what lstat or fstat found.
QString refusalOf(const struct stat &info, uid_t processUser)
{
    if (!S_ISREG(info.st_mode))
        return QStringLiteral("not a regular file");
    if (info.st_uid != processUser && info.st_uid != 0)
        return QStringLiteral("owned by user %1, neither the process user nor root").arg(info.st_uid);
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return QStringLiteral("writable by group or others");
    return QString();
}

} // namespace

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
    trust.refusal = refusalOf(info, processUser);
    return trust;
}

FileTrust checkFileTrust(const QString &path)
{
    return checkFileTrust(path, ::geteuid());
}

namespace {

// Without a bound the whole file is read, however large.
constexpr qint64 Unbounded = -1;

TrustedFileContent readTrusted(const QString &path, uid_t processUser, qint64 maxBytes)
{
    TrustedFileContent content;
    // Opened before it is checked, so neither following a link nor waiting for a writer of a FIFO.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        // What cannot be opened is described by the path; a trusted file that cannot be opened is unreadable.
        content.trust = checkFileTrust(path, processUser);
        return content;
    }
    content.trust.present = true;
    struct stat info;
    content.trust.refusal
        = ::fstat(fd, &info) != 0 ? QString::fromLocal8Bit(std::strerror(errno)) : refusalOf(info, processUser);
    if (content.trust.refusal.isEmpty() && maxBytes != Unbounded && info.st_size > maxBytes)
        content.trust.refusal = QStringLiteral("larger than %1 bytes").arg(maxBytes);
    if (content.trust.refusal.isEmpty() && maxBytes != Unbounded) {
        // A file that grows past the bound after the check is not read either.
        content.read = readRegularFile(fd, maxBytes, &content.bytes).isEmpty();
        ::close(fd);
        return content;
    }
    QFile file;
    if (!content.trust.refusal.isEmpty() || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return content;
    }
    content.bytes = file.readAll();
    content.read = file.error() == QFileDevice::NoError;
    if (!content.read)
        content.bytes.clear();
    return content;
}

} // namespace

TrustedFileContent readTrustedFile(const QString &path, uid_t processUser)
{
    return readTrusted(path, processUser, Unbounded);
}

TrustedFileContent readTrustedFile(const QString &path)
{
    return readTrustedFile(path, ::geteuid());
}

TrustedFileContent readTrustedFile(const QString &path, uid_t processUser, qint64 maxBytes)
{
    return readTrusted(path, processUser, maxBytes);
}

} // namespace vek::platform
