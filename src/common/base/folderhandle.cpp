#include "folderhandle.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vek {

namespace {

constexpr int FolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// O_EXCL refuses any entry already there, a dangling link included; O_NOFOLLOW says so once more.
constexpr int CreateFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;

using Listing = std::unique_ptr<DIR, int (*)(DIR *)>;

Listing openListing(int folderFd)
{
    // A listing of its own: fdopendir takes the descriptor it is given.
    const int fd = ::openat(folderFd, ".", FolderFlags);
    DIR *const listing = fd < 0 ? nullptr : ::fdopendir(fd);
    if (fd >= 0 && !listing)
        ::close(fd);
    return Listing(listing, ::closedir);
}

bool isDotOrDotDot(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool removeTreeAt(int parentFd, const char *name);

// Empties the folder open on fd, going on past an entry it cannot remove. The listing is taken again while
// entries come back (a writer adding them during the walk), a few times at most; the removal of the folder
// itself then tells.
bool emptyFolder(int fd)
{
    constexpr int Passes = 3;
    for (int pass = 0; pass < Passes; ++pass) {
        const Listing listing = openListing(fd);
        if (!listing)
            return false;
        bool sawAny = false;
        bool removedAll = true;
        while (const dirent *entry = ::readdir(listing.get())) {
            if (isDotOrDotDot(entry->d_name))
                continue;
            sawAny = true;
            // Whatever the listing said, the entry is removed for what it is now: unlinkat takes a link as a
            // link, and a folder answers EISDIR and is walked through its own descriptor.
            if (::unlinkat(fd, entry->d_name, 0) == 0 || errno == ENOENT)
                continue;
            if ((errno != EISDIR && errno != EPERM) || !removeTreeAt(fd, entry->d_name))
                removedAll = false;
        }
        if (!removedAll)
            return false;
        if (!sawAny)
            return true;
    }
    return true;
}

bool removeTreeAt(int parentFd, const char *name)
{
    const int fd = ::openat(parentFd, name, FolderFlags | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT)
            return true;
        // A link or a file by now: removed as what it is.
        if (errno == ELOOP || errno == ENOTDIR)
            return ::unlinkat(parentFd, name, 0) == 0 || errno == ENOENT;
        return false;
    }
    const bool emptied = emptyFolder(fd);
    ::close(fd);
    if (!emptied)
        return false;
    if (::unlinkat(parentFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT)
        return true;
    // Swapped for a link or a file after the walk: that goes, and what it leads to stays.
    if (errno == ENOTDIR)
        return ::unlinkat(parentFd, name, 0) == 0 || errno == ENOENT;
    return false;
}

} // namespace

FolderHandle::FolderHandle(int fd, QString path)
    : m_fd(fd)
    , m_path(std::move(path))
{
}

FolderHandle::FolderHandle(const QString &path, Links lastLink, QString *error, Access access)
    : m_path(path)
{
    int flags = access == Access::NamesOnly ? O_PATH | O_DIRECTORY | O_CLOEXEC : FolderFlags;
    if (lastLink == Links::Refuse)
        flags |= O_NOFOLLOW;
    m_fd = ::open(QFile::encodeName(path).constData(), flags);
    if (m_fd < 0 && error)
        *error = qt_error_string(errno);
}

FolderHandle::FolderHandle(FolderHandle &&other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
    , m_path(std::move(other.m_path))
{
}

FolderHandle &FolderHandle::operator=(FolderHandle &&other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_path = std::move(other.m_path);
    }
    return *this;
}

FolderHandle::~FolderHandle()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QString FolderHandle::filePath(const QString &name) const
{
    return m_path.endsWith(QLatin1Char('/')) ? m_path + name : m_path + QLatin1Char('/') + name;
}

bool FolderHandle::isEntryName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/'));
}

FolderHandle FolderHandle::folder(const QString &name, QString *error) const
{
    if (!isEntryName(name)) {
        if (error)
            *error = QStringLiteral("not a name of the folder");
        return FolderHandle();
    }
    const QByteArray native = QFile::encodeName(name);
    const int fd = ::openat(m_fd, native.constData(), FolderFlags | O_NOFOLLOW);
    if (fd < 0) {
        const int openError = errno;
        // O_DIRECTORY answers a link with ENOTDIR.
        struct stat info;
        const bool isLink
            = ::fstatat(m_fd, native.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
        if (error)
            *error = isLink ? QStringLiteral("folder to open is a symbolic link") : qt_error_string(openError);
        return FolderHandle();
    }
    return FolderHandle(fd, filePath(name));
}

FolderHandle FolderHandle::makeFolder(const QString &name, mode_t mode, QString *error) const
{
    if (isEntryName(name) && ::mkdirat(m_fd, QFile::encodeName(name).constData(), mode) != 0 && errno != EEXIST) {
        if (error)
            *error = qt_error_string(errno);
        return FolderHandle();
    }
    return folder(name, error);
}

int FolderHandle::openFile(const QString &name, struct stat *status, QString *error) const
{
    if (!isEntryName(name)) {
        if (error)
            *error = QStringLiteral("not a name of the folder");
        return -1;
    }
    return openRegularFileAt(m_fd, name, status, error);
}

QString FolderHandle::openFile(const QString &name, QFile &file, QIODevice::OpenMode mode) const
{
    QString error;
    const int fd = openFile(name, nullptr, &error);
    return fd < 0 ? error : adoptDescriptor(fd, file, mode | QIODevice::ReadOnly);
}

QString FolderHandle::readFile(const QString &name, qint64 maxBytes, QByteArray *content) const
{
    content->clear();
    QString error;
    const int fd = openFile(name, nullptr, &error);
    if (fd < 0)
        return error;
    error = readRegularFile(fd, maxBytes, content);
    ::close(fd);
    return error;
}

int FolderHandle::createFile(const QString &name, mode_t mode, QString *error) const
{
    if (!isEntryName(name)) {
        if (error)
            *error = QStringLiteral("not a name of the folder");
        return -1;
    }
    const int fd = ::openat(m_fd, QFile::encodeName(name).constData(), CreateFlags, mode);
    if (fd < 0 && error)
        *error = qt_error_string(errno);
    return fd;
}

QString FolderHandle::createFile(const QString &name, mode_t mode, QFile &file, QIODevice::OpenMode openMode) const
{
    QString error;
    const int fd = createFile(name, mode, &error);
    return fd < 0 ? error : adoptDescriptor(fd, file, openMode);
}

bool FolderHandle::status(const QString &name, struct stat *status) const
{
    struct stat own;
    return isEntryName(name)
        && ::fstatat(m_fd, QFile::encodeName(name).constData(), status ? status : &own, AT_SYMLINK_NOFOLLOW) == 0;
}

bool FolderHandle::contains(const QString &name) const
{
    return status(name, nullptr);
}

QList<FolderHandle::Entry> FolderHandle::entries() const
{
    QList<Entry> found;
    const Listing listing = m_fd < 0 ? Listing(nullptr, ::closedir) : openListing(m_fd);
    if (!listing)
        return found;
    while (const dirent *entry = ::readdir(listing.get())) {
        if (isDotOrDotDot(entry->d_name))
            continue;
        unsigned char type = entry->d_type;
        struct stat info;
        if (type == DT_UNKNOWN && ::fstatat(m_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0)
            type = IFTODT(info.st_mode);
        found.append({ QFile::decodeName(entry->d_name), type });
    }
    return found;
}

bool FolderHandle::remove(const QString &name) const
{
    return isEntryName(name) && (::unlinkat(m_fd, QFile::encodeName(name).constData(), 0) == 0 || errno == ENOENT);
}

bool FolderHandle::removeTree(const QString &name) const
{
    return isEntryName(name) && removeTreeAt(m_fd, QFile::encodeName(name).constData());
}

bool FolderHandle::rename(const QString &from, const QString &to) const
{
    if (!isEntryName(from) || !isEntryName(to))
        return false;
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::renameat2(m_fd, source.constData(), m_fd, target.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return false;
    // A file system without the flag: a hard link cannot replace either, and the old name then goes.
    if (::linkat(m_fd, source.constData(), m_fd, target.constData(), 0) == 0)
        return ::unlinkat(m_fd, source.constData(), 0) == 0;
    if (errno == EEXIST)
        return false;
    // Nor with hard links (shared folders, some FUSE mounts): a plain rename where nothing lies yet. It replaces
    // an entry, never what a link there leads to, and within this folder neither name is looked up through one.
    struct stat info;
    if (::fstatat(m_fd, target.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
        return false;
    return ::renameat(m_fd, source.constData(), m_fd, target.constData()) == 0;
}

} // namespace vek
