#pragma once

#include "regularfile.h"

#include <QIODevice>
#include <QList>
#include <QString>

#include <sys/types.h>

class QFile;
struct stat;

namespace vek {

// A folder held open by its descriptor, for a folder that others may write: its entries are reached by
// name relative to it, one level at a time, and no link there is followed, no open waits, a file is created
// only where nothing lies and a removal or move never looks through a link. A name checked and then used by
// path may meanwhile have become a link to anywhere, a FIFO or a device.
class FolderHandle
{
public:
    // An entry as the listing found it; type is a DT_ value of dirent.h, a link counting as DT_LNK.
    struct Entry
    {
        QString name;
        unsigned char type;
    };

    // What the folder is held for: Listing also lists it; NamesOnly only reaches names in it, which needs no
    // right to read the folder (search is enough), and lists none.
    enum class Access { Listing, NamesOnly };

    FolderHandle() = default;
    // The folder at path. The links on the way are the namer's (an administrator's setting, the system's
    // folders) and are followed; the last one too unless lastLink is Refuse.
    FolderHandle(const QString &path, Links lastLink, QString *error = nullptr, Access access = Access::Listing);
    FolderHandle(FolderHandle &&other) noexcept;
    FolderHandle &operator=(FolderHandle &&other) noexcept;
    ~FolderHandle();
    FolderHandle(const FolderHandle &) = delete;
    FolderHandle &operator=(const FolderHandle &) = delete;

    bool isOpen() const { return m_fd >= 0; }
    int descriptor() const { return m_fd; }
    // The path it was reached by, for messages.
    const QString &path() const { return m_path; }
    QString filePath(const QString &name) const;

    // The subfolder name, which must be a folder and no link.
    FolderHandle folder(const QString &name, QString *error = nullptr) const;
    // The same, made first (with mode) when nothing lies there.
    FolderHandle makeFolder(const QString &name, mode_t mode, QString *error = nullptr) const;

    // Opens a regular file for reading, as openRegularFileAt.
    int openFile(const QString &name, struct stat *status, QString *error = nullptr) const;
    QString openFile(const QString &name, QFile &file, QIODevice::OpenMode mode = QIODevice::ReadOnly) const;
    // Reads the whole regular file name, as readRegularFile.
    QString readFile(const QString &name, qint64 maxBytes, QByteArray *content) const;
    // Creates name for reading and writing where nothing lies yet, not even a dangling link; mode as
    // open(2) takes it, under the umask. -1 otherwise, with why in *error.
    int createFile(const QString &name, mode_t mode, QString *error = nullptr) const;
    QString createFile(
        const QString &name, mode_t mode, QFile &file, QIODevice::OpenMode openMode = QIODevice::ReadWrite) const;

    // What lies at name, a link not followed; false when nothing does (or it cannot be looked at).
    bool status(const QString &name, struct stat *status) const;
    bool contains(const QString &name) const;
    // The entries but "." and "..", in directory order; a failure to list gives none.
    QList<Entry> entries() const;

    // Removes the entry, a link as a link; a folder is refused. True when it is gone or was not there.
    bool remove(const QString &name) const;
    // Removes the entry with everything below it, following no link at any depth, also an entry that
    // becomes a link while the walk goes on. True when it is gone or was not there.
    bool removeTree(const QString &name) const;
    // Moves an entry of this folder to another name of it, never replacing what lies there; on a file system
    // with neither an exclusive rename nor hard links, but for an entry put there in the instant before the move.
    bool rename(const QString &from, const QString &to) const;

    // A single name of a folder: not empty, not "." or "..", without "/".
    static bool isEntryName(const QString &name);

private:
    FolderHandle(int fd, QString path);

    int m_fd = -1;
    QString m_path;
};

} // namespace vek
