#pragma once

#include <QString>

namespace vek::test {

// Ends a server that a test started when the test program ends, however it ends: killed, crashed or
// stopped by a sanitizer, when no destructor runs. A detached watcher (outside the test's process tree, so
// that a runner killing the tree does not take it along) waits for the end of a pipe that only this
// process holds; it then sends `signal` to the process named by the first line of pidFile (to its process
// group with `group`), provided that process's command line still contains `marker`, so a number reused
// by another process is left alone. Destroying the guard ends the watch in the same way.
class ServerGuard
{
public:
    ServerGuard(const QString &pidFile, const QString &marker, int signal, bool group = false);
    ~ServerGuard();

    ServerGuard(const ServerGuard &) = delete;
    ServerGuard &operator=(const ServerGuard &) = delete;

private:
    int m_writeEnd = -1;
};

} // namespace vek::test
