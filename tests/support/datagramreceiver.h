#pragma once

#include <QByteArray>
#include <QString>

namespace vek::test {

// A local syslog daemon's datagram socket, at a path of the test's choosing.
class DatagramReceiver
{
public:
    explicit DatagramReceiver(const QString &path);
    ~DatagramReceiver();

    DatagramReceiver(const DatagramReceiver &) = delete;
    DatagramReceiver &operator=(const DatagramReceiver &) = delete;

    bool isBound() const { return m_bound; }

    // The next datagram, or a null array after the time-out.
    QByteArray receive(int timeoutMs = 10000);

private:
    int m_fd;
    bool m_bound = false;
};

} // namespace vek::test
