/*
 * Serves scripted HTTP or HTTPS answers on the loopback address from a thread of its own. start()
 * moves the listener to that thread and has it listen there; each connection then gets a socket
 * that collects bytes until one request is complete, records it, asks the handler for a response
 * and writes that whole or in timed pieces. The request list and the handler are shared with the
 * test's thread under the mutex, while sockets are touched only in the server's thread, which is
 * why the destructor closes them there before it stops the thread.
 */
#include "httptestserver.h"
#include "threadend.h"

#include "common/base/sanitizerannotations.h"

#include <QHostAddress>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QThread>
#include <QTimer>

#include <stdexcept>

namespace vek::test {

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

// Parses one complete request from the front of buffer; false while it is incomplete.
bool parseRequest(const QByteArray &buffer, HttpTestServer::Request *request)
{
    // Splitting at the line feed leaves a carriage return on each line, which trimmed() removes.
    // Header names are stored in lower case, so look them up that way.
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return false;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request->method = requestLine.value(0);
    request->target = requestLine.value(1);
    request->headers.clear();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            request->headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    // Without a Content-Length the body counts as empty and the request is complete at the blank
    // line. With headerEnd at 40 and a length of 10, the body starts at 44 and the buffer must
    // hold 54 bytes.
    const qint64 length = request->headers.value("content-length", "0").toLongLong();
    if (buffer.size() - (headerEnd + 4) < length)
        return false;
    request->body = buffer.mid(headerEnd + 4, length);
    return true;
}

} // namespace

class HttpTestServer::Listener : public QTcpServer
{
public:
    explicit Listener(HttpTestServer *owner)
        : m_owner(owner)
    {
    }

    void closeAll()
    {
        close();
        // A TLS socket owns a plain socket of its own, which goes with it.
        const auto sockets = findChildren<QTcpSocket *>(Qt::FindDirectChildrenOnly);
        for (QTcpSocket *socket : sockets) {
            // abort() emits disconnected, so the connection is still counted in m_closed; deleting
            // the socket then also drops the deferred deletion that handler queued.
            socket->abort();
            delete socket;
        }
    }

protected:
    // Takes the descriptor itself, so QTcpServer's queue of pending connections stays unused. The
    // sockets are children of the listener, which is how closeAll() finds them.
    void incomingConnection(qintptr descriptor) override
    {
        QTcpSocket *socket = nullptr;
        if (m_owner->m_certificates) {
            auto *ssl = new QSslSocket(this);
            QSslConfiguration configuration = ssl->sslConfiguration();
            configuration.setLocalCertificate(m_owner->m_certificates->cert);
            configuration.setPrivateKey(m_owner->m_certificates->key);
            configuration.setProtocol(QSsl::TlsV1_2OrLater);
            ssl->setSslConfiguration(configuration);
            socket = ssl;
        } else {
            socket = new QTcpSocket(this);
        }
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { serve(socket); });
        connect(socket, &QTcpSocket::bytesWritten, socket, [this](qint64 bytes) { m_owner->m_bytesSent += bytes; });
        connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
            ++m_owner->m_closed;
            socket->deleteLater();
        });
        // Started after the signals are connected; a plain socket gives a null cast and skips the
        // handshake.
        if (auto *ssl = qobject_cast<QSslSocket *>(socket))
            ssl->startServerEncryption();
    }

private:
    void serve(QTcpSocket *socket)
    {
        // A request may arrive in several pieces, so what came before is kept as a property of the
        // socket and parsed again from its start.
        QByteArray buffer = socket->property("vekBuffer").toByteArray() + socket->readAll();
        socket->setProperty("vekBuffer", buffer);
        Request request;
        // One request is answered per connection: whatever arrives after it is buffered but not
        // parsed.
        if (socket->property("vekAnswered").toBool() || !parseRequest(buffer, &request))
            return;
        socket->setProperty("vekAnswered", true);

        Handler handler;
        {
            // The handler is copied under the lock and called outside it, so a slow one does not
            // hold up the test's thread in setHandler() or requests().
            QMutexLocker lock(&m_owner->m_mutex);
            m_owner->m_requests.append(request);
            handler = m_owner->m_handler;
        }
        Response response;
        if (handler) {
            response = handler(request);
        } else {
            response.status = 404;
            response.body = "not found";
        }
        // Nothing is written and the socket stays open, until the client leaves or closeAll()
        // aborts it.
        if (response.silent)
            return;

        QByteArray head
            = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
        for (const auto &header : std::as_const(response.headers))
            head += header.first + ": " + header.second + "\r\n";
        if (response.chunked) {
            head += "Transfer-Encoding: chunked\r\n";
        } else {
            // A contentLength of zero or more is sent as given, even if it disagrees with the
            // body: 10 announced for a 5-byte body leaves the client 5 bytes short. A negative one
            // means the real size.
            const qint64 length = response.contentLength >= 0 ? response.contentLength : response.body.size();
            head += "Content-Length: " + QByteArray::number(length) + "\r\n";
        }
        head += "Connection: close\r\n\r\n";
        if (response.dripBytes <= 0) {
            socket->write(head + encoded(response, response.body));
            if (response.chunked)
                socket->write("0\r\n\r\n");
            finish(socket, response);
            return;
        }
        socket->write(head);
        // Being a child of the socket, the timer dies with it, so no piece is written to a deleted
        // socket.
        auto *timer = new QTimer(socket);
        connect(timer, &QTimer::timeout, socket, [this, socket, timer, response, sent = qint64(0)]() mutable {
            // A 10-byte body with dripBytes 4 goes out as 4, 4 and 2 bytes, and the third tick
            // finishes. An empty body finishes on the first tick.
            const QByteArray piece = response.body.mid(sent, response.dripBytes);
            sent += piece.size();
            socket->write(encoded(response, piece));
            if (sent < response.body.size())
                return;
            timer->stop();
            if (response.chunked)
                socket->write("0\r\n\r\n");
            finish(socket, response);
        });
        timer->start(response.dripIntervalMs);
    }

    static QByteArray encoded(const Response &response, const QByteArray &piece)
    {
        // An empty piece must not be framed, since a chunk of size zero would end the body early.
        // Sizes are hexadecimal: 26 bytes are announced as 1a.
        if (!response.chunked || piece.isEmpty())
            return piece;
        return QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
    }

    static void finish(QTcpSocket *socket, const Response &response)
    {
        // disconnectFromHost() sends what is still queued before it closes; a stalled response
        // leaves the connection open after its last byte.
        if (!response.stall)
            socket->disconnectFromHost();
    }

    HttpTestServer *m_owner;
};

HttpTestServer::Response HttpTestServer::Response::redirect(const QByteArray &location, int status)
{
    Response response;
    response.status = status;
    response.headers.append({ "Location", location });
    return response;
}

HttpTestServer::HttpTestServer() = default;

HttpTestServer::HttpTestServer(const TestCertificates &certificates)
    : m_certificates(certificates)
{
}

HttpTestServer::~HttpTestServer()
{
    // Without start() there is neither a thread nor a listener to take down.
    if (!m_thread)
        return;
    vek::invokeBlocking(m_listener, [this] {
        m_listener->closeAll();
        delete m_listener;
    });
    m_thread->quit();
    m_thread->wait();
}

void HttpTestServer::start()
{
    m_thread = std::make_unique<QThread>();
    m_thread->setObjectName(QStringLiteral("HttpTestServer"));
    releaseOpenSslStateAtFinish(m_thread.get());
    // Created without a parent, because moveToThread() refuses an object that has one; the
    // destructor deletes it.
    m_listener = new Listener(this);
    m_listener->moveToThread(m_thread.get());
    m_thread->start();
    bool listening = false;
    vek::invokeBlocking(m_listener, [this, &listening] {
        // Port 0 lets the system pick a free port, so the real one is known only after listen().
        listening = m_listener->listen(QHostAddress::LocalHost, 0);
        m_port = m_listener->serverPort();
    });
    if (!listening)
        throw std::runtime_error("the test server cannot listen on 127.0.0.1");
}

// Usable after start(), which fills in the port. The path is resolved as a relative reference, so
// a query in it is kept.
QUrl HttpTestServer::url(const QString &path) const
{
    QUrl url;
    url.setScheme(m_certificates ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(m_port);
    return url.resolved(QUrl(path));
}

void HttpTestServer::setHandler(Handler handler)
{
    QMutexLocker lock(&m_mutex);
    m_handler = std::move(handler);
}

QList<HttpTestServer::Request> HttpTestServer::requests() const
{
    QMutexLocker lock(&m_mutex);
    // Copied here, sharing nothing: Qt changes the list in place once no copy shares it, after a check that
    // orders nothing with a reader that let go of its copy outside the lock.
    return QList<Request>(m_requests.cbegin(), m_requests.cend());
}

int HttpTestServer::requestCount() const
{
    QMutexLocker lock(&m_mutex);
    return int(m_requests.size());
}

} // namespace vek::test
