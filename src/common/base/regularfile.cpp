/*
 * Opens files by name, keeps the descriptor only for a regular file, and reads content up to a
 * bound. The path and folder variants all go through openRegular, which opens first and then
 * judges the open descriptor. Functions that answer a QString use an empty one for success, and
 * each failure path closes a descriptor opened or adopted here.
 */
#include "regularfile.h"

#include <QFile>

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vek {

namespace {

// O_NOCTTY: a terminal is refused below, and opening it must not make it this process's own first.
constexpr int ReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Checking with fstat on the descriptor, not with stat on the name, means that the file judged is
// the file returned, even if the name is replaced in between.
int openRegular(int folderFd, const QString &name, int flags, struct stat *status, QString *error)
{
    const int fd = ::openat(folderFd, QFile::encodeName(name).constData(), flags);
    if (fd < 0) {
        // Without O_NOFOLLOW, ELOOP means too many links on the way, so the system's text is kept
        // for that case.
        if (error)
            *error = errno == ELOOP && (flags & O_NOFOLLOW) != 0 ? QStringLiteral("file to open is a symbolic link")
                                                                 : qt_error_string(errno);
        return -1;
    }
    struct stat own;
    struct stat &found = status ? *status : own;
    QString refusal;
    if (::fstat(fd, &found) != 0)
        refusal = qt_error_string(errno);
    else if (S_ISDIR(found.st_mode))
        refusal = QStringLiteral("file to open is a directory");
    else if (!S_ISREG(found.st_mode))
        refusal = QStringLiteral("file to open is not a regular file");
    if (refusal.isEmpty())
        return fd;
    if (error)
        *error = refusal;
    ::close(fd);
    return -1;
}

} // namespace

int openRegularFile(const QString &path, struct stat *status, QString *error, Links links)
{
    // AT_FDCWD makes openat resolve a relative path against the working directory, as a plain open
    // would.
    return openRegular(AT_FDCWD, path, links == Links::Refuse ? ReadFlags | O_NOFOLLOW : ReadFlags, status, error);
}

QString openRegularFile(const QString &path, QFile &file, QIODevice::OpenMode mode, Links links)
{
    QString error;
    const int fd = openRegularFile(path, nullptr, &error, links);
    return fd < 0 ? error : adoptDescriptor(fd, file, mode | QIODevice::ReadOnly);
}

int openRegularFileAt(int folderFd, const QString &name, struct stat *status, QString *error)
{
    return openRegular(folderFd, name, ReadFlags | O_NOFOLLOW, status, error);
}

QString readRegularFile(const QString &path, qint64 maxBytes, QByteArray *content, Links links)
{
    QString error;
    const int fd = openRegularFile(path, nullptr, &error, links);
    if (fd < 0)
        return error;
    error = readRegularFile(fd, maxBytes, content);
    ::close(fd);
    return error;
}

QString readRegularFile(int fd, qint64 maxBytes, QByteArray *content)
{
    // Cleared before anything can fail, so the caller finds an empty array, not old or partial
    // data, after an error.
    content->clear();
    struct stat status;
    if (::fstat(fd, &status) != 0)
        return qt_error_string(errno);
    const QString tooLarge = QStringLiteral("file is larger than %1 bytes").arg(maxBytes);
    if (status.st_size > maxBytes)
        return tooLarge;
    // One byte past the bound tells a file that grew since the fstat.
    QByteArray bytes(qsizetype(status.st_size) + 1, Qt::Uninitialized);
    qint64 got = 0;
    for (;;) {
        if (got == bytes.size()) {
            if (got > maxBytes)
                return tooLarge;
            // The size from fstat is only a first guess. With maxBytes 10000 and a reported size
            // of 0, the buffer goes from 1 to 4098 to 10001 bytes; filling the last one proves the
            // file too large. Since got is at most maxBytes here, the buffer always grows.
            bytes.resize(qMin<qint64>(maxBytes + 1, 2 * got + 4096));
        }
        // pread takes its own offset, so reading starts at the beginning wherever the descriptor
        // stands, and leaves that position unchanged.
        const ssize_t n = ::pread(fd, bytes.data() + got, size_t(bytes.size() - got), off_t(got));
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return qt_error_string(errno);
        }
        got += n;
    }
    if (got > maxBytes)
        return tooLarge;
    bytes.truncate(qsizetype(got));
    *content = std::move(bytes);
    return QString();
}

QString adoptDescriptor(int fd, QFile &file, QIODevice::OpenMode mode)
{
    // AutoCloseHandle hands the descriptor to file only when the open succeeds; after a failure it
    // is still ours to close.
    if (file.open(fd, mode, QFileDevice::AutoCloseHandle))
        return QString();
    const QString error = file.errorString();
    ::close(fd);
    return error;
}

} // namespace vek
