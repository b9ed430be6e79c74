#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace vek::platform {

// Sends messages to the local syslog daemon as datagrams on its socket, in the form syslog(3) uses:
// "<PRI>Mmm dd hh:mm:ss ident[pid]: text". The socket path can be pointed elsewhere, for tests.
// Sending never waits: a message the daemon cannot take at once is dropped.
class LocalSyslogClient
{
public:
    // "/dev/log", unless a test has pointed the clients made from now on elsewhere.
    static QString defaultSocketPath();
    static void setDefaultSocketPath(const QString &path);

    explicit LocalSyslogClient(const QString &socketPath = defaultSocketPath());
    ~LocalSyslogClient();

    // False when the message was not delivered (no daemon, a full queue, a path too long).
    bool send(int priority, const QString &ident, qint64 pid, const QString &text,
        const QDateTime &time = QDateTime::currentDateTime());

    QString socketPath() const { return m_socketPath; }

    // The datagram send() writes.
    static QByteArray datagram(
        int priority, const QString &ident, qint64 pid, const QString &text, const QDateTime &time);

private:
    Q_DISABLE_COPY(LocalSyslogClient)

    QString m_socketPath;
    QByteArray m_nativePath;
    int m_fd = -1;
};

} // namespace vek::platform
