/*
 * Binds a Unix datagram socket to a path and hands out one datagram per call, waiting in poll()
 * first so that a sender that never writes ends in a time-out.
 */
#include "datagramreceiver.h"

#include <QFile>

#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vek::test {

DatagramReceiver::DatagramReceiver(const QString &path)
    : m_fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0))
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    // The path needs room for its terminating null: with Linux's 108-byte sun_path, 107 bytes fit,
    // while 108 return here and leave isBound() false.
    if (size_t(native.size()) >= sizeof(address.sun_path))
        return;
    std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
    m_bound = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
}

DatagramReceiver::~DatagramReceiver()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QByteArray DatagramReceiver::receive(int timeoutMs)
{
    pollfd entry { m_fd, POLLIN, 0 };
    if (::poll(&entry, 1, timeoutMs) != 1)
        return QByteArray();
    QByteArray buffer(65536, Qt::Uninitialized);
    const ssize_t length = ::recv(m_fd, buffer.data(), size_t(buffer.size()), 0);
    return length < 0 ? QByteArray() : buffer.left(length);
}

} // namespace vek::test
