#pragma once

#include <QString>

#include <sys/types.h>

class QProcess;

namespace vek::platform {

// The account the database server's programs run under. PostgreSQL refuses to run as root, so a
// root process runs them as the "postgres" system account; any other user runs them as itself.
class ServerAccount
{
public:
    static ServerAccount current();

    bool dropsPrivileges() const { return m_drop; }
    uid_t uid() const { return m_uid; }
    gid_t gid() const { return m_gid; }
    bool isValid() const { return m_valid; }
    QString errorString() const { return m_error; }

    // Makes the process run the program as this account, by absolute path, with a fixed minimal
    // environment (nothing inherited from the caller).
    void prepare(QProcess &process) const;

    // Gives a path to this account (no-op when privileges are not dropped).
    bool takeOwnership(const QString &path) const;
    // The same for the file open on fd, which no link swapped in meanwhile can redirect.
    bool takeOwnership(int fd) const;

private:
    bool m_drop = false;
    bool m_valid = true;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    QString m_error;
};

} // namespace vek::platform
