#include "serverguard.h"

#include <QByteArray>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace vek::test {

namespace {

// $1 the PID file, $2 the marker, $3 the signal name, $4 "-" for the process group or "".
const char *const WatcherScript = "cat >/dev/null\n"
                                  "pid=$(head -n 1 \"$1\" 2>/dev/null) || exit 0\n"
                                  "case \"$pid\" in ''|*[!0-9]*) exit 0 ;; esac\n"
                                  "tr '\\000' ' ' <\"/proc/$pid/cmdline\" 2>/dev/null | grep -qF -- \"$2\" || exit 0\n"
                                  "kill -s \"$3\" -- \"$4$pid\" 2>/dev/null\n";

} // namespace

ServerGuard::ServerGuard(const QString &pidFile, const QString &marker, int signal, bool group)
{
    const char *name = sigabbrev_np(signal);
    if (!name)
        throw std::invalid_argument("ServerGuard: unknown signal");
    // Everything the child needs is made before the fork: after it, only async-signal-safe calls.
    const QByteArray pidPath = pidFile.toLocal8Bit();
    const QByteArray markerText = marker.toLocal8Bit();
    const char *const argv[] = { "sh", "-c", WatcherScript, "server-guard", pidPath.constData(), markerText.constData(),
        name, group ? "-" : "", nullptr };
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("ServerGuard: no pipe");
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error("ServerGuard: no fork");
    }
    if (child == 0) {
        // A grandchild in a session of its own, adopted by init once its parent has gone.
        ::setsid();
        if (::fork() != 0)
            ::_exit(0);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(fds[0], 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // Nothing else of the test's stays open in the watcher (listening sockets above all).
        ::close_range(3, ~0U, 0);
        ::execv("/bin/sh", const_cast<char *const *>(argv));
        ::_exit(127);
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    m_writeEnd = fds[1];
}

ServerGuard::~ServerGuard()
{
    ::close(m_writeEnd);
}

} // namespace vek::test
