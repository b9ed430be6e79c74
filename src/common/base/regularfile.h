#pragma once

#include <QIODevice>
#include <QString>

class QFile;
struct stat;

namespace vek {

// Opens path for reading without waiting, and keeps it open only when it is a regular file, also one
// reached through a link: a FIFO, a device or a socket would hold the caller until a writer comes or sends.
// A file under a lease that the open cannot take at once is refused as well (EWOULDBLOCK). Answers the
// descriptor, with the file's status in *status when given; -1 otherwise, with why in *error when given:
// Qt's text for a failed open, "file to open is a directory" or "file to open is not a regular file".
int openRegularFile(const QString &path, struct stat *status, QString *error);

// The same opened into file (read-only, with the further flags of mode), which then owns the descriptor.
// Answers why not, empty when open.
QString openRegularFile(const QString &path, QFile &file, QIODevice::OpenMode mode = QIODevice::ReadOnly);

} // namespace vek
