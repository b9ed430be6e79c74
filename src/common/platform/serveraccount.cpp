/*
 * Chooses the user and group for the database programs and applies them to child processes and
 * files. current() takes the effective ids, or looks up "postgres" when running as root; prepare()
 * and takeOwnership() then act on that choice. Check isValid() before prepare(), because a failed
 * lookup leaves the root user id in place.
 */
#include "common/platform/serveraccount.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace vek::platform {

ServerAccount ServerAccount::current()
{
    ServerAccount account;
    account.m_uid = geteuid();
    account.m_gid = getegid();
    if (account.m_uid != 0)
        return account;

    account.m_drop = true;
    struct passwd entry;
    struct passwd *found = nullptr;
    char buffer[4096];
    // A missing account is reported as success with a null result, so both are tested.
    if (getpwnam_r("postgres", &entry, buffer, sizeof buffer, &found) != 0 || !found) {
        account.m_valid = false;
        account.m_error = QStringLiteral("the system account 'postgres' does not exist");
        return account;
    }
    account.m_uid = found->pw_uid;
    account.m_gid = found->pw_gid;
    return account;
}

void ServerAccount::prepare(QProcess &process) const
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    process.setProcessEnvironment(env);
    if (!m_drop)
        return;
    const uid_t uid = m_uid;
    const gid_t gid = m_gid;
    // Runs in the child between fork and exec: async-signal-safe calls only.
    process.setChildProcessModifier([uid, gid] {
        // The groups go first: after setuid() the child no longer has the right to change them. A
        // failure ends the child instead of running the program as root.
        if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(126);
    });
}

bool ServerAccount::takeOwnership(const QString &path) const
{
    if (!m_drop)
        return true;
    return lchown(QFile::encodeName(path).constData(), m_uid, m_gid) == 0;
}

bool ServerAccount::takeOwnership(int fd) const
{
    if (!m_drop)
        return true;
    return fchown(fd, m_uid, m_gid) == 0;
}

} // namespace vek::platform
