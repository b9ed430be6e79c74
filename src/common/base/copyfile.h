#pragma once

#include <QString>

namespace vek {

// Copies a file's bytes and permissions to a new file; false, with nothing left at target, when the
// source cannot be read or is no regular file (it is opened without waiting, see openRegularFile), or
// target exists or cannot be written. Unlike QFile::copy it does not flush each copy to disk, which costs
// milliseconds a file: callers copying many files verify them afterwards.
bool copyFile(const QString &source, const QString &target);
// The same from a file already open for reading, from its current offset.
bool copyOpenFile(int source, const QString &target);
// Copies the rest of source, from its current offset, to target at its own; both stay the caller's.
bool copyBytes(int source, int target);

} // namespace vek
