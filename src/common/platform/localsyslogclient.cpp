/*
 * Formats a message with the classic syslog header and hands it to a Unix datagram socket. The
 * constructor fixes the path and opens one unconnected socket that lives as long as the object;
 * send() gets the bytes from datagram() and names the path again on each call, so a daemon that
 * restarts on the same path is reached without reopening anything. The default path is
 * process-wide state behind a mutex and affects a client only at construction.
 */
#include "common/platform/localsyslogclient.h"

#include <QFile>
#include <QLocale>
#include <QMutex>
#include <QMutexLocker>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vek::platform {

namespace {

struct DefaultPath
{
    QMutex mutex;
    QString path = QStringLiteral("/dev/log");
};

DefaultPath &defaultPath()
{
    static DefaultPath shared;
    return shared;
}

} // namespace

QString LocalSyslogClient::defaultSocketPath()
{
    DefaultPath &shared = defaultPath();
    QMutexLocker locker(&shared.mutex);
    // The copy is made before the locker goes out of scope, so a concurrent setter cannot change
    // the string under it.
    return shared.path;
}

void LocalSyslogClient::setDefaultSocketPath(const QString &path)
{
    DefaultPath &shared = defaultPath();
    QMutexLocker locker(&shared.mutex);
    shared.path = path.isEmpty() ? QStringLiteral("/dev/log") : path;
}

LocalSyslogClient::LocalSyslogClient(const QString &socketPath)
    : m_socketPath(socketPath)
    , m_nativePath(QFile::encodeName(socketPath))
    , m_fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0))
{
}

LocalSyslogClient::~LocalSyslogClient()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QByteArray LocalSyslogClient::datagram(
    int priority, const QString &ident, qint64 pid, const QString &text, const QDateTime &time)
{
    // The day is padded with a blank, as the classic syslog header has it.
    static const QLocale english(QLocale::English, QLocale::UnitedStates);
    const QDateTime local = time.toLocalTime();
    QByteArray out;
    // One UTF-16 unit takes at most three bytes in UTF-8.
    out.reserve(32 + ident.size() + text.size() * 3);
    out.append('<').append(QByteArray::number(priority)).append('>');
    out.append(english.toString(local, QStringLiteral("MMM")).toLatin1());
    // The width of three includes the separating blank: day 5 gives "  5", day 15 gives " 15".
    out.append(QByteArray::number(local.date().day()).rightJustified(3, ' '));
    out.append(' ').append(local.toString(QStringLiteral("hh:mm:ss")).toLatin1());
    out.append(' ').append(ident.toUtf8()).append('[').append(QByteArray::number(pid)).append("]: ");
    out.append(text.toUtf8());
    return out;
}

bool LocalSyslogClient::send(int priority, const QString &ident, qint64 pid, const QString &text, const QDateTime &time)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // A path must be shorter than sun_path, so that the zeroed structure still ends it with a NUL
    // after the copy.
    if (m_fd < 0 || m_nativePath.isEmpty() || size_t(m_nativePath.size()) >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, m_nativePath.constData(), size_t(m_nativePath.size()));

    const QByteArray message = datagram(priority, ident, pid, text, time);
    const ssize_t sent = ::sendto(m_fd, message.constData(), size_t(message.size()), MSG_DONTWAIT | MSG_NOSIGNAL,
        reinterpret_cast<const sockaddr *>(&address), socklen_t(sizeof(address)));
    return sent == ssize_t(message.size());
}

} // namespace vek::platform
