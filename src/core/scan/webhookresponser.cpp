#include "core/scan/webhookresponser.h"

#include "common/base/sanitizerannotations.h"
#include "common/log/debugtext.h"
#include "common/log/log.h"

#include <QCoreApplication>
#include <QHash>
#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <future>

namespace vek::core {

namespace {

constexpr const char *Category = "core.webhook";
const QByteArray UserAgent = QStringLiteral("Halvorn Sentavia Core").toUtf8();
constexpr int NoHttpStatus = 444;
// Passes over this thread's posted events when it stops.
constexpr int FinalEventPasses = 3;

QString threadId()
{
    return Log::debugText(QThread::currentThread());
}

QString requestId(const WebhookResponseInfoBase *info)
{
    return QString::number(quintptr(info));
}

// Queues every record of the signal to the receiver's slot on the receiver's thread. Qt copies the record
// into the queued call inside its own code, where ThreadSanitizer cannot see the ordering: in such builds the
// emitter publishes what it did before, its copy is left out of the record, and the receiver takes the
// emitter's side before it reads the record.
template <class Sender, class Signal, class Receiver, class Slot>
void connectHandOver(Sender *sender, Signal signal, Receiver *receiver, Slot slot)
{
#ifdef VEK_TSAN_ANNOTATIONS
    QObject::connect(
        sender, signal, receiver,
        [receiver] {
            sanitizerRelease(receiver);
            __tsan_ignore_thread_begin();
        },
        Qt::DirectConnection);
#endif
    QObject::connect(
        sender, signal, receiver,
        [receiver, slot](const webhook_info_ptr &info) {
            sanitizerAcquire(receiver);
            (receiver->*slot)(info);
        },
        Qt::QueuedConnection);
#ifdef VEK_TSAN_ANNOTATIONS
    QObject::connect(
        sender, signal, receiver, [] { __tsan_ignore_thread_end(); }, Qt::DirectConnection);
#endif
}

} // namespace

const QStringList WebhookRequestOptionNames = { QStringLiteral("batch"), QStringLiteral("filename"),
    QStringLiteral("callbackurl"), QStringLiteral("sanitizedurl") };

QString webhookErrorDescription(int code)
{
    static const QHash<int, QString> descriptions = {
        { QNetworkReply::ConnectionRefusedError,
            QStringLiteral("the remote server refused the connection (the server is not accepting requests)") },
        { QNetworkReply::RemoteHostClosedError,
            QStringLiteral("the remote server closed the connection prematurely, before the entire reply was received "
                           "and processed") },
        { QNetworkReply::HostNotFoundError, QStringLiteral("the remote host name was not found (invalid hostname)") },
        { QNetworkReply::TimeoutError, QStringLiteral("the connection to the remote server timed out") },
        { QNetworkReply::OperationCanceledError, QStringLiteral("operation canceled before it was finished") },
        { QNetworkReply::SslHandshakeFailedError,
            QStringLiteral("the SSL/TLS handshake failed and the encrypted channel could not be established") },
        { QNetworkReply::TemporaryNetworkFailureError, QStringLiteral("temporary network failure") },
        { QNetworkReply::NetworkSessionFailedError,
            QStringLiteral("the connection was broken due to disconnection from the network or failure to start the "
                           "network") },
        { QNetworkReply::BackgroundRequestNotAllowedError,
            QStringLiteral("the background request is not currently allowed due to platform policy") },
        { QNetworkReply::TooManyRedirectsError,
            QStringLiteral("while following redirects, the maximum limit was reached") },
        { QNetworkReply::InsecureRedirectError,
            QStringLiteral("while following redirects, a redirect from a encrypted protocol (https) to an unencrypted "
                           "one (http) is detected") },
        { QNetworkReply::UnknownNetworkError, QStringLiteral("an unknown network-related error was detected") },
        { QNetworkReply::ProxyConnectionRefusedError,
            QStringLiteral("the connection to the proxy server was refused (the proxy server is not accepting "
                           "requests)") },
        { QNetworkReply::ProxyConnectionClosedError,
            QStringLiteral("the proxy server closed the connection prematurely, before the entire reply was received "
                           "and processed") },
        { QNetworkReply::ProxyNotFoundError,
            QStringLiteral("the proxy host name was not found (invalid proxy hostname)") },
        { QNetworkReply::ProxyTimeoutError,
            QStringLiteral("the connection to the proxy timed out or the proxy did not reply in time to the request "
                           "sent") },
        { QNetworkReply::ProxyAuthenticationRequiredError,
            QStringLiteral("the proxy requires authentication but did not accept any offered credentials (if any)") },
        { QNetworkReply::UnknownProxyError, QStringLiteral("an unknown proxy-related error was detected") },
        { QNetworkReply::ContentAccessDenied, QStringLiteral("the access to the remote content was denied") },
        { QNetworkReply::ContentOperationNotPermittedError,
            QStringLiteral("the operation requested on the remote content is not permitted") },
        { QNetworkReply::ContentNotFoundError, QStringLiteral("the remote content was not found at the server") },
        { QNetworkReply::AuthenticationRequiredError,
            QStringLiteral("the remote server requires authentication to serve the content but the credentials "
                           "provided were not accepted (if any)") },
        { QNetworkReply::ContentReSendError,
            QStringLiteral("the request needed to be sent again, but this failed for example because the upload data "
                           "could not be read a second time") },
        { QNetworkReply::ContentConflictError,
            QStringLiteral("the request could not be completed due to a conflict with the current state of the "
                           "resource") },
        { QNetworkReply::ContentGoneError,
            QStringLiteral("the requested resource is no longer available at the server") },
        { QNetworkReply::UnknownContentError,
            QStringLiteral("an unknown error related to the remote content was detected") },
        { QNetworkReply::ProtocolUnknownError, QStringLiteral("the protocol is unknown") },
        { QNetworkReply::ProtocolInvalidOperationError,
            QStringLiteral("the requested operation is invalid for this protocol") },
        { QNetworkReply::ProtocolFailure,
            QStringLiteral("a breakdown in protocol was detected (parsing error, invalid or unexpected responses, "
                           "etc.)") },
        { QNetworkReply::InternalServerError,
            QStringLiteral("the server encountered an unexpected condition which prevented it from fulfilling the "
                           "request") },
        { QNetworkReply::OperationNotImplementedError,
            QStringLiteral("the server does not support the functionality required to fulfill the request") },
        { QNetworkReply::ServiceUnavailableError,
            QStringLiteral("the server is unable to handle the request at this time") },
        { QNetworkReply::UnknownServerError,
            QStringLiteral("an unknown error related to the server response was detected") },
    };
    return descriptions.value(code, QStringLiteral("unknown error"));
}

// Runs the status callbacks of ended deliveries one after another, so that a slow store never holds up
// the network work.
class WebhookStatusDbWorker : public EventLoopThread
{
    Q_OBJECT

public:
    WebhookStatusDbWorker()
    {
        connectHandOver(this, &WebhookStatusDbWorker::store_signal, this, &WebhookStatusDbWorker::store_slot);
    }

signals:
    void store_signal(vek::core::webhook_info_ptr info);

public slots:
    void store_slot(vek::core::webhook_info_ptr info)
    {
        VEK_LOG_DEBUG(3932, Category, "Store webhook result", { "thread_id", threadId() },
            { "request_id", requestId(info.data()) }, { "status", QString::number(info->status) });
        info->statusCallback(info->status);
        info->status = 0;
    }
};

WebhookResponser::WebhookResponser(int postDeadlineMs)
    : m_postDeadlineMs(postDeadlineMs)
{
    m_sslConfiguration = QSslConfiguration::defaultConfiguration();
    m_sslConfiguration.setProtocol(QSsl::TlsV1_2OrLater);
    qRegisterMetaType<vek::core::webhook_info_ptr>("webhook_info_ptr");
    // Through the virtual slot, so that each kind of sender posts its own kind of record.
    connectHandOver(this, &WebhookResponser::newRequest_signal, this, &WebhookResponser::newRequest_slot);
}

WebhookResponser::~WebhookResponser()
{
    if (isRunning())
        stopAndWait();
}

void WebhookResponser::prepare()
{
    m_manager = new QNetworkAccessManager;
    connect(m_manager, &QNetworkAccessManager::finished, this, &WebhookResponser::finished_slot);
    connect(m_manager, &QNetworkAccessManager::sslErrors, this, &WebhookResponser::sslErrors_slot);
    // Replies and pending retry timers are the manager's children and go with it.
    connect(this, &QThread::finished, m_manager, &QObject::deleteLater);

    m_statusThread = std::make_unique<WebhookStatusDbWorker>();
    m_statusThread->start(priority());
}

void WebhookResponser::finalize()
{
    if (!m_statusThread)
        return;
    // quit() leaves what reached this thread while it was busy, answers among it: those are handled now, in a
    // few passes, as one step of a reply may post the next. Deliveries not yet begun are dropped, not begun now.
    QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
    for (int pass = 0; pass < FinalEventPasses; ++pass)
        QCoreApplication::sendPostedEvents();
    // Stopping ends the status thread's event loop with the stores still queued behind a running one; let
    // those run first, unless a store is stuck.
    auto drained = std::make_shared<std::promise<void>>();
    std::future<void> done = drained->get_future();
    QMetaObject::invokeMethod(
        m_statusThread.get(), [drained] { drained->set_value(); }, Qt::QueuedConnection);
    done.wait_for(std::chrono::milliseconds(StatusDrainWaitMs));
    m_statusThread->stopAndWait();
    m_statusThread.reset();
}

void WebhookResponser::completeRequest(QNetworkRequest &request, const WebhookResponseInfoBase &info) const
{
    request.setUrl(QUrl(info.url, QUrl::TolerantMode));
    request.setSslConfiguration(m_sslConfiguration);
    // The record's headers may carry a signature or credentials, and the body is the client's: neither may
    // follow a redirect to a host nobody configured.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    // Receivers are chosen by clients: one receiver's cookies must not reach another.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    for (auto it = info.headers.constBegin(); it != info.headers.constEnd(); ++it)
        request.setRawHeader(it.key().toUtf8(), it.value().toByteArray());
}

void WebhookResponser::addReply(QNetworkReply *reply, const webhook_info_ptr &info)
{
    // The answer is of no use and a receiver may send any amount of it: hold little and drop it as it comes.
    reply->setReadBufferSize(ReplyBufferBytes);
    connect(reply, &QIODevice::readyRead, reply, [reply] { reply->skip(reply->bytesAvailable()); });
    // The transfer time-out ends only stalls; a receiver that trickles its answer ends here.
    QTimer::singleShot(m_postDeadlineMs, reply, &QNetworkReply::abort);
    m_replies.insert(reply, info);
}

void WebhookResponser::newRequest_slot(webhook_info_ptr info)
{
    const auto record = info.staticCast<WebhookResponseInfo>();
    QNetworkRequest request;
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setRawHeader("User-Agent", UserAgent);
    request.setRawHeader("Accept-Charset", "ISO-8859-1,utf-8;q=0.7,*;q=0.7");
    request.setRawHeader("Accept-Language", "en-us,en;q=0.5");
    request.setRawHeader("Connection", "close");
    completeRequest(request, *record);
    VEK_LOG_DEBUG(3924, Category, "Ready to send webhook result", { "thread_id", threadId() },
        { "request_id", requestId(record.data()) });
    m_manager->setTransferTimeout(transferTimeout());
    addReply(m_manager->post(request, record->body), info);
}

void SanitizedWebhookResponser::newRequest_slot(webhook_info_ptr info)
{
    const auto record = info.staticCast<SanitizedWebhookResponseInfo>();
    QNetworkRequest request;
    request.setHeader(QNetworkRequest::UserAgentHeader, UserAgent);
    completeRequest(request, *record);
    VEK_LOG_DEBUG(4533, Category, "Ready to send sanitized webhook result", { "thread_id", threadId() },
        { "request_id", requestId(record.data()) });
    QNetworkReply *reply = nullptr;
    if (record->device) {
        record->device->seek(0);
        reply = networkManager()->post(request, record->device);
    } else {
        reply = networkManager()->post(request, QByteArray());
    }
    addReply(reply, info);
}

void WebhookResponser::finished_slot(QNetworkReply *reply)
{
    const webhook_info_ptr info = m_replies.take(reply);
    if (!info) {
        VEK_LOG_WARNING(3925, Category, "Unknown webhook reply", { "thread_id", threadId() }, { "request_id", "0" });
    } else if (!handleWebhookReply(info, reply)) {
        emit m_statusThread->store_signal(info);
    }
    reply->deleteLater();
}

bool WebhookResponser::handleWebhookReply(const webhook_info_ptr &info, QNetworkReply *reply)
{
    int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 0)
        status = NoHttpStatus;
    const QNetworkReply::NetworkError error = reply->error();
    if (error == QNetworkReply::NoError) {
        info->status = status;
        VEK_LOG_DEBUG(3927, Category, "Webhook client reply", { "thread_id", threadId() },
            { "request_id", requestId(info.data()) }, { "status", QString::number(status) },
            { "retry count", QString::number(info->retryCount) });
        return false;
    }
    if (error == QNetworkReply::OperationCanceledError) {
        VEK_LOG_WARNING(5112, Category, "Webhook client not response", { "thread_id", threadId() },
            { "request_id", requestId(info.data()) }, { "status", QString::number(status) },
            { "error_code", QString::number(error) });
    } else {
        VEK_LOG_WARNING(3926, Category, "Webhook response failed", { "request_id", requestId(info.data()) },
            { "status", QString::number(status) }, { "error_code", QString::number(error) },
            { "description", webhookErrorDescription(error) });
        VEK_LOG_DEBUG(4716, Category, "Webhook response failed", { "thread_id", threadId() },
            { "request_id", requestId(info.data()) }, { "status", QString::number(status) },
            { "error_code", QString::number(error) });
    }
    return retry(info, status);
}

bool WebhookResponser::retry(const webhook_info_ptr &info, int status)
{
    int maxRetryTime = 0;
    int delayDuration = 0;
    int delayProgression = 0;
    retrySettings(maxRetryTime, delayDuration, delayProgression);

    // The count arrives with the record: a negative one would give a negative delay and a timer that never
    // fires, and comparing before the raise keeps the largest one from overflowing.
    info->retryCount = std::max(info->retryCount, 0);
    if (info->retryCount >= maxRetryTime) {
        info->status = status;
        VEK_LOG_DEBUG(3928, Category, "No more attempt to resend webhook result", { "thread_id", threadId() },
            { "request_id", requestId(info.data()) }, { "retry count", QString::number(info->retryCount) });
        return false;
    }

    ++info->retryCount;
    info->retryCallback(info->retryCount);
    // Wraps instead of overflowing; the validated settings stay far below the limit.
    const int delay = int(quint32(info->retryCount - 1) * quint32(delayProgression) + quint32(delayDuration));
    VEK_LOG_DEBUG(3929, Category, "Ready to resend webhook result", { "thread_id", threadId() },
        { "request_id", requestId(info.data()) }, { "wait_in", QString::number(delay) },
        { "retry count", QString::number(info->retryCount) });
    // A child of the manager, so that a retry still pending when the thread ends goes with it.
    auto *timer = new QTimer(m_manager);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, info, timer] {
        timer->deleteLater();
        VEK_LOG_DEBUG(3930, Category, "Resend webhook result", { "thread_id", threadId() },
            { "request_id", requestId(info.data()) });
        newRequest_slot(info);
    });
    timer->start(delay);
    return true;
}

void WebhookResponser::sslErrors_slot(QNetworkReply *reply, QList<QSslError> errors)
{
    Q_UNUSED(reply)
    QStringList texts;
    for (const QSslError &error : std::as_const(errors))
        texts.append(error.errorString());
    VEK_LOG_WARNING(4174, Category, "SSL/TLS failed", { "issue", texts.join(QStringLiteral(", ")) });
}

} // namespace vek::core

#include "webhookresponser.moc"
