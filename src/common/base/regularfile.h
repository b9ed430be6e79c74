#pragma once

#include <QIODevice>
#include <QString>

class QFile;
struct stat;

namespace vek {

// Whether the open of a name takes a link there to where it leads. Refuse where others write the folder:
// a name checked a moment ago may have become a link to anything the process can read.
enum class Links { Follow, Refuse };

// Opens path for reading without waiting, and keeps it open only when it is a regular file, also one
// reached through a link unless links is Refuse: a FIFO, a device or a socket would hold the caller until a
// writer comes or sends. A file under a lease that the open cannot take at once is refused as well
// (EWOULDBLOCK). Answers the descriptor, with the file's status in *status when given; -1 otherwise, with
// why in *error when given: Qt's text for a failed open, "file to open is a directory", "file to open is
// not a regular file" or "file to open is a symbolic link".
int openRegularFile(const QString &path, struct stat *status, QString *error, Links links = Links::Follow);

// The same opened into file (read-only, with the further flags of mode), which then owns the descriptor.
// Answers why not, empty when open.
QString openRegularFile(
    const QString &path, QFile &file, QIODevice::OpenMode mode = QIODevice::ReadOnly, Links links = Links::Follow);

// The same for the entry name of the folder open on folderFd, never through a link.
int openRegularFileAt(int folderFd, const QString &name, struct stat *status, QString *error);

// Reads the whole regular file at path, opened as above, when it holds at most maxBytes; answers why not,
// empty when read: a file named by someone else (a setting, a folder others write) must neither hold the
// reader nor fill its memory.
QString readRegularFile(const QString &path, qint64 maxBytes, QByteArray *content, Links links = Links::Follow);
// The same from a descriptor open for reading, from its start; the descriptor stays the caller's.
QString readRegularFile(int fd, qint64 maxBytes, QByteArray *content);

// Takes an open descriptor into file, which then owns it; on failure it is closed. Answers why not.
QString adoptDescriptor(int fd, QFile &file, QIODevice::OpenMode mode);

} // namespace vek
