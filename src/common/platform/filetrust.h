#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

namespace vek::platform {

// What was found at a path that the system reads trusted settings from.
struct FileTrust
{
    // False only when nothing at all is there; a dangling symbolic link is present.
    bool present = false;
    // Why the file may not be used; empty when it may.
    QString refusal;
};

// A file is trusted when it is a regular file (a symbolic link is not) owned by the process user or
// root and not writable by group or others: nobody else can have put it in place or changed it.
FileTrust checkFileTrust(const QString &path, uid_t processUser);
// The same for the process's effective user.
FileTrust checkFileTrust(const QString &path);

// A file's content read through the very descriptor whose file passed the check, so that the bytes used
// are those of the trusted file even when the path is replaced in between.
struct TrustedFileContent
{
    FileTrust trust;
    // False when the file is absent, refused or could not be read; the bytes are then empty.
    bool read = false;
    QByteArray bytes;
};

TrustedFileContent readTrustedFile(const QString &path, uid_t processUser);
// The same for the process's effective user.
TrustedFileContent readTrustedFile(const QString &path);
// The same for a file that must hold at most maxBytes: a larger one is refused ("larger than N bytes").
TrustedFileContent readTrustedFile(const QString &path, uid_t processUser, qint64 maxBytes);

} // namespace vek::platform
