#pragma once

#include "common/log/logoutput.h"

#include <QHostAddress>
#include <QStringList>
#include <QUrl>

#include <deque>
#include <memory>

class QAbstractSocket;
class QTimer;

namespace Log {

class RemoteSyslogOutputTestAccess;

// Sends lines to a remote syslog receiver given as "udp://host[:port]" or "tcp://host[:port]" (port 514
// when none is given). Over TCP the lines wait while the connection is down, the newest 1000 kept; once
// it is up again they are handed to it in order as it frees room, lines logged meanwhile behind them.
// Connection attempts are repeated after a pause. A connection holds at most MaxPendingBytes unsent: a
// line logged while none waits is dropped past it, as is one that finds 1000 waiting, and how many were
// is reported once the connection has sent what it held. What the server sends is read and thrown away.
// Over UDP each line is one datagram, to the address the host name had when the output connected.
class RemoteSyslogOutput : public LogOutput
{
public:
    static constexpr quint16 DefaultPort = 514;
    static constexpr int MaxQueuedLines = 1000;
    // Room for many lines of a few KiB each; the kept lines go into it as it frees.
    static constexpr qint64 MaxPendingBytes = 4 * 1024 * 1024;
    static constexpr int DefaultReconnectIntervalMs = 5000;

    // Throws vek::InvalidValueException for a URL that is invalid or of another scheme.
    RemoteSyslogOutput(const QString &url, std::unique_ptr<LogFormatter> formatter);
    ~RemoteSyslogOutput() override;

    // The pause before the next connection attempt; set before start().
    void setReconnectInterval(int ms) { m_reconnectIntervalMs = ms; }

    QUrl url() const { return m_url; }
    quint16 port() const { return m_port; }
    bool isTcp() const { return m_tcp; }

protected:
    void threadStarted() override;
    void writeLine(qint32 level, const QString &line) override;
    void close() override;

private:
    friend class RemoteSyslogOutputTestAccess;

    void reconnect();
    void connected();
    // TCP, connected: hands the line to the socket unless that would hold more than MaxPendingBytes unsent.
    void send(const QByteArray &line);
    // TCP, connected: hands waiting lines to the socket, oldest first, while they fit in MaxPendingBytes.
    void handOver();
    void bytesWritten();
    void reportDropped();
    void enqueue(const QByteArray &line);
    bool resolve();

    const QUrl m_url;
    bool m_tcp = false;
    quint16 m_port = DefaultPort;
    int m_reconnectIntervalMs = DefaultReconnectIntervalMs;
    // Output thread only, from here on.
    std::unique_ptr<QAbstractSocket> m_socket;
    std::unique_ptr<QTimer> m_timer;
    std::deque<QByteArray> m_queue; // TCP: lines not yet handed to the socket, oldest first, encoded as sent
    qint64 m_dropped = 0; // lines not sent for want of room, not yet reported
    QHostAddress m_address;
};

} // namespace Log
