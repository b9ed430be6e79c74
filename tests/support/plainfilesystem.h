#pragma once

#include <QString>

#include <functional>

namespace vek::test {

// Runs work on a thread of its own on which the file system calls that some file systems lack (a virtual
// machine's shared folder, FUSE mounts without them) fail as they do there: a rename with flags (EINVAL), hard
// links (EPERM) and unnamed temporary files (EOPNOTSUPP). The rest of the process is not touched. Returns an
// empty text once work has run, otherwise why the calls could not be taken away.
QString runWithoutExclusiveRenameOrLinks(const std::function<void()> &work);

} // namespace vek::test
