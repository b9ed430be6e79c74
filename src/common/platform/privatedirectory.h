#pragma once

#include <QString>

namespace vek::platform {

// What became of a directory that only the process user may enter.
struct PrivateDirectory
{
    // False when the directory could not be created; refusal then says why.
    bool present = false;
    // Why the directory cannot be used as a private one; empty when it can.
    QString refusal;
};

// Creates the directory with mode 0700, or makes an existing one of the process user 0700. A symbolic link,
// something that is not a directory, a directory of another user and one that others can write into (group- or
// other-writable, or sticky) are refused and left as they are: whatever sits inside (sockets, service records)
// must be out of other users' reach.
PrivateDirectory ensurePrivateDirectory(const QString &path);

} // namespace vek::platform
