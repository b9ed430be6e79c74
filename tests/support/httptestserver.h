#pragma once

#include "testcertificates.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QPair>
#include <QUrl>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QThread;

namespace vek::test {

// A scripted HTTP/1.1 server on 127.0.0.1 with a free port, plain or TLS, running on a thread of its own
// so that a test may block on a client. Each connection carries one request; the handler decides the
// answer, including misbehaviour: a Content-Length the body does not meet, or a stall.
class HttpTestServer
{
public:
    struct Request
    {
        QByteArray method;
        QByteArray target; // path and query as sent
        QHash<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
    };

    struct Response
    {
        int status = 200;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        qint64 contentLength = -1; // the announced length; -1: the body's size
        // After the body nothing more is sent and the connection stays open until the server stops.
        bool stall = false;
        // Nothing at all is sent, not even the head; the connection stays open until the server stops.
        bool silent = false;
        // The body as chunked transfer coding, without Content-Length.
        bool chunked = false;
        // The body goes out in pieces of dripBytes (chunks, when chunked), one every dripIntervalMs.
        qint64 dripBytes = 0;
        int dripIntervalMs = 0;

        static Response redirect(const QByteArray &location, int status = 302);
    };

    using Handler = std::function<Response(const Request &)>;

    // Plain HTTP.
    HttpTestServer();
    // HTTPS with the given server certificate.
    explicit HttpTestServer(const TestCertificates &certificates);
    ~HttpTestServer();

    // Listens; throws std::runtime_error when it cannot.
    void start();
    quint16 port() const { return m_port; }
    QUrl url(const QString &path = QStringLiteral("/")) const;

    // Called on the server's thread; without one every request gets 404.
    void setHandler(Handler handler);
    QList<Request> requests() const;
    int requestCount() const;
    // Bytes of answers (status line, headers and body) that the sockets have handed to the network so far.
    qint64 bytesSent() const { return m_bytesSent.load(); }
    // Connections that have ended; one with a stalled answer ends only when the client closes it.
    int closedCount() const { return m_closed.load(); }

private:
    class Listener;

    std::optional<TestCertificates> m_certificates;
    std::unique_ptr<QThread> m_thread;
    Listener *m_listener = nullptr; // lives on m_thread
    quint16 m_port = 0;

    mutable QMutex m_mutex;
    Handler m_handler;
    QList<Request> m_requests;
    std::atomic<qint64> m_bytesSent { 0 };
    std::atomic<int> m_closed { 0 };

    friend class Listener;
};

} // namespace vek::test
