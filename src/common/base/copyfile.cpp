#include "copyfile.h"

#include "regularfile.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vek {

namespace {

class FileDescriptor
{
public:
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    {
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

bool readAndWrite(int in, int out)
{
    constexpr qint64 BlockSize = 256 * 1024;
    QByteArray block(BlockSize, Qt::Uninitialized);
    for (;;) {
        const ssize_t got = ::read(in, block.data(), BlockSize);
        if (got == 0)
            return true;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        for (ssize_t written = 0; written < got;) {
            const ssize_t n = ::write(out, block.constData() + written, size_t(got - written));
            if (n > 0)
                written += n;
            else if (n == 0 || errno != EINTR)
                return false;
        }
    }
}

bool copyFrom(int source, const struct stat &status, const QString &target)
{
    const QByteArray targetName = QFile::encodeName(target);
    const FileDescriptor out(::open(targetName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0)
        return false;
    // The permission bits as QFile carries them: no set-id or sticky bit.
    if (!copyBytes(source, out.get()) || ::fchmod(out.get(), status.st_mode & 0777) != 0) {
        ::unlink(targetName.constData());
        return false;
    }
    return true;
}

} // namespace

// Inside the kernel where the file systems allow it; proc files and the like (EXDEV, EINVAL) are read and
// written, from where the kernel copy stopped. Some kernels answer such a file with nothing copied instead
// of an error, so a source of which the kernel copied nothing is read to its end as well.
bool copyBytes(int in, int out)
{
    bool copiedAny = false;
    for (;;) {
        const ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (copied == 0)
            return copiedAny || readAndWrite(in, out);
        if (copied > 0) {
            copiedAny = true;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
            return readAndWrite(in, out);
        return false;
    }
}

// Plain system calls: QFile spends about twice as many on each file (access and stat checks), which
// shows when a package's unchanged files are copied by the ten thousand.
bool copyFile(const QString &source, const QString &target)
{
    struct stat status;
    const FileDescriptor in(openRegularFile(source, &status, nullptr));
    return in.get() >= 0 && copyFrom(in.get(), status, target);
}

bool copyOpenFile(int source, const QString &target)
{
    struct stat status;
    return ::fstat(source, &status) == 0 && !S_ISDIR(status.st_mode) && copyFrom(source, status, target);
}

} // namespace vek
