#include "regularfile.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vek {

int openRegularFile(const QString &path, struct stat *status, QString *error)
{
    // O_NOCTTY: a terminal is refused below, and opening it must not make it this process's own first.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (error)
            *error = qt_error_string(errno);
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

QString openRegularFile(const QString &path, QFile &file, QIODevice::OpenMode mode)
{
    QString error;
    const int fd = openRegularFile(path, nullptr, &error);
    if (fd >= 0 && !file.open(fd, mode | QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        error = file.errorString();
        ::close(fd);
    }
    return error;
}

} // namespace vek
