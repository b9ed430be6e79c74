#include "common/log/remotesyslogoutput.h"

#include "common/base/exception.h"

#include <QDeadlineTimer>
#include <QHostInfo>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>
#include <QtDebug>

namespace Log {

RemoteSyslogOutput::RemoteSyslogOutput(const QString &url, std::unique_ptr<LogFormatter> formatter)
    : LogOutput(std::move(formatter))
    , m_url(url, QUrl::TolerantMode)
{
    const QString invalid = QStringLiteral("The given URL is invalid: %1").arg(url);
    if (!m_url.isValid())
        throw vek::InvalidValueException(invalid);
    const QString scheme = m_url.scheme();
    if (scheme != QLatin1String("udp") && scheme != QLatin1String("tcp"))
        throw vek::InvalidValueException(QStringLiteral("Invalid scheme in URL: ") + scheme);
    // Without a host nothing could ever be sent.
    if (m_url.host().isEmpty())
        throw vek::InvalidValueException(invalid);
    m_tcp = scheme == QLatin1String("tcp");
    m_port = quint16(m_url.port(DefaultPort));
}

RemoteSyslogOutput::~RemoteSyslogOutput()
{
    stop();
    wait();
}

void RemoteSyslogOutput::threadStarted()
{
    m_timer = std::make_unique<QTimer>();
    m_timer->setSingleShot(true);
    m_timer->setInterval(m_reconnectIntervalMs);
    QObject::connect(
        m_timer.get(), &QTimer::timeout, this, [this] { reconnect(); }, Qt::QueuedConnection);
    reconnect();
}

void RemoteSyslogOutput::reconnect()
{
    if (m_socket) {
        m_socket->disconnect();
        m_socket->close();
        m_socket.release()->deleteLater();
    }
    if (!m_tcp) {
        auto socket = std::make_unique<QUdpSocket>();
        socket->setProxy(QNetworkProxy::NoProxy);
        m_socket = std::move(socket);
        // Looked up once per connection rather than for every line; tried again after a pause.
        if (!resolve()) {
            qWarning("Remote syslog server %s has no address, trying again later", qPrintable(m_url.toString()));
            m_timer->start();
        }
        return;
    }
    auto socket = std::make_unique<QTcpSocket>();
    socket->setProxy(QNetworkProxy::NoProxy);
    QObject::connect(socket.get(), &QTcpSocket::connected, this, [this] { connected(); });
    QObject::connect(socket.get(), &QIODevice::bytesWritten, this, [this] { bytesWritten(); });
    // Nothing the server says is of use; unread, it would pile up here.
    QObject::connect(socket.get(), &QIODevice::readyRead, this, [this] { m_socket->skip(m_socket->bytesAvailable()); });
    QObject::connect(socket.get(), &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        qWarning("Connection attempt to remote syslog server failed: %s (error: %d)", qPrintable(m_url.toString()),
            int(error));
        m_timer->start();
    });
    m_socket = std::move(socket);
    m_socket->connectToHost(m_url.host(), m_port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

bool RemoteSyslogOutput::resolve()
{
    const QHostAddress literal(m_url.host());
    if (!literal.isNull()) {
        m_address = literal;
        return true;
    }
    const QList<QHostAddress> addresses = QHostInfo::fromName(m_url.host()).addresses();
    m_address = addresses.isEmpty() ? QHostAddress() : addresses.first();
    return !m_address.isNull();
}

void RemoteSyslogOutput::connected()
{
    handOver();
    m_socket->flush();
    qInfo("Connect remote syslog server OK");
}

void RemoteSyslogOutput::writeLine(qint32, const QString &line)
{
    if (!m_socket)
        return;
    const QByteArray bytes = line.toUtf8() + '\n';
    if (m_tcp) {
        if (m_socket->state() != QAbstractSocket::ConnectedState)
            enqueue(bytes);
        else if (m_queue.empty())
            send(bytes);
        // Behind the lines still waiting, so that none is overtaken; a full queue is a server that has not
        // taken them in time.
        else if (m_queue.size() < size_t(MaxQueuedLines))
            m_queue.push_back(bytes);
        else
            ++m_dropped;
    } else if (!m_address.isNull()) {
        static_cast<QUdpSocket *>(m_socket.get())->writeDatagram(bytes, m_address, m_port);
    }
    m_socket->flush();
}

void RemoteSyslogOutput::send(const QByteArray &line)
{
    // A server that stops reading would otherwise make the process hold every later line.
    if (m_socket->bytesToWrite() + line.size() > MaxPendingBytes)
        ++m_dropped;
    else if (m_socket->write(line) < 0)
        enqueue(line);
}

// The waiting lines are bounded by their count, not their size: handed over at once, those past the bound
// would be dropped, so they go as the connection frees room.
void RemoteSyslogOutput::handOver()
{
    while (!m_queue.empty()) {
        const QByteArray &line = m_queue.front();
        const qint64 unsent = m_socket->bytesToWrite();
        if (unsent + line.size() > MaxPendingBytes) {
            if (unsent > 0)
                return;
            ++m_dropped; // larger than the bound itself: it would never go
        } else if (m_socket->write(line) < 0) {
            return;
        }
        m_queue.pop_front();
    }
}

void RemoteSyslogOutput::bytesWritten()
{
    handOver();
    if (m_socket->bytesToWrite() == 0)
        reportDropped();
}

void RemoteSyslogOutput::reportDropped()
{
    if (m_dropped > 0)
        qWarning("Remote syslog output dropped %lld lines that the server did not take in time", m_dropped);
    m_dropped = 0;
}

void RemoteSyslogOutput::enqueue(const QByteArray &line)
{
    m_queue.push_back(line);
    while (m_queue.size() > size_t(MaxQueuedLines))
        m_queue.pop_front();
}

void RemoteSyslogOutput::close()
{
    if (m_timer)
        m_timer->stop();
    if (m_socket) {
        m_socket->disconnect();
        // The last lines handed to a live connection, and those still waiting for room, get the stop's time
        // to leave.
        if (m_tcp && m_socket->state() == QAbstractSocket::ConnectedState) {
            const QDeadlineTimer deadline(drainTimeout());
            handOver();
            while (m_socket->bytesToWrite() > 0 && !deadline.hasExpired()
                && m_socket->waitForBytesWritten(int(deadline.remainingTime())))
                handOver();
        }
        m_socket->close();
    }
    reportDropped();
    m_socket.reset();
    m_timer.reset();
}

} // namespace Log
