#include "common/base/httpdownloader.h"

#include "common/base/batchedread.h"
#include "common/base/exception.h"
#include "common/base/logurl.h"
#include "common/base/redirectrules.h"
#include "common/base/sanitizerannotations.h"
#include "common/log/debugtext.h"
#include "common/log/log.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMetaEnum>
#include <QMetaMethod>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QSemaphore>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace vek {

namespace {

constexpr const char *Category = "common.communication";
constexpr qint32 DefaultMaxRetries = 3;
// Progress of no more than this many bytes does not count against a stall.
constexpr qint64 StallProgressBytes = 256;
constexpr qint64 CopyChunkBytes = 256 * 1024;
// How long fewer bytes than a chunk may wait in the reply before they are written.
constexpr std::chrono::milliseconds ReadDelay(10);
// What a reply may hold that has not been written yet. Qt's HTTP thread stops reading the socket at this
// bound, so a target or a thread that falls behind slows the transfer down instead of growing memory.
constexpr qint64 ReplyBufferBytes = 1024 * 1024;

const QString StoppedText = QStringLiteral("Downloader stopped");
const QString TimedOutText = QStringLiteral("Request timed out");
const QString OversizeText = QStringLiteral("Maximum size exceeded");

QString errorKey(QNetworkReply::NetworkError code)
{
    return QString::fromLatin1(QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(code));
}

bool isHttpError(const QVariant &status)
{
    return status.isValid() && status.toInt() >= 400;
}

// The body of an error status or of a redirect is not the resource: it is read and dropped.
bool isBodyDropped(const QNetworkReply *reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (isHttpError(status))
        return true;
    return status.toInt() >= 300 && status.toInt() < 400
        && reply->attribute(QNetworkRequest::RedirectionTargetAttribute).isValid();
}

// Starts the target afresh: an attempt must not leave bytes of an earlier, longer one behind.
void truncateTarget(QIODevice *device)
{
    if (auto *file = qobject_cast<QFileDevice *>(device)) {
        file->resize(0);
    } else if (auto *buffer = qobject_cast<QBuffer *>(device)) {
        buffer->buffer().clear();
    }
    device->reset();
}

// The receiver of one reply's signals. Once detached it has no reply and no connections; a call already
// queued to it then finds no reply, as a slot finds no sender once its reply was disconnected.
class ReplyLink : public QObject
{
public:
    explicit ReplyLink(QNetworkReply *reply)
        : m_reply(reply)
    {
    }

    QNetworkReply *reply() const { return m_reply; }

    void detach()
    {
        QObject::disconnect(m_reply, nullptr, this, nullptr);
        m_reply = nullptr;
        deleteLater();
    }

private:
    QNetworkReply *m_reply;
};

void detachLink(DownloadContext *context)
{
    if (context->replyLink)
        static_cast<ReplyLink *>(context->replyLink)->detach();
    context->replyLink = nullptr;
}

} // namespace

HttpDownloader::HttpDownloader(const QString &baseUrl)
    : m_manager(std::make_unique<QNetworkAccessManager>())
    , m_baseUrl(baseUrl + QLatin1Char('/'), QUrl::TolerantMode)
{
    qRegisterMetaType<vek::DownloadContext *>();
    qRegisterMetaType<vek::DownloadResource *>();
    m_manager->moveToThread(this);
    connect(
        this, &HttpDownloader::startDownload_signal, this, &HttpDownloader::startDownload_slot, Qt::QueuedConnection);
    // Not a blocking queued connection: that would wait for ever when no thread serves the request.
    connect(this, &HttpDownloader::getDownloadedSize_signal, this, &HttpDownloader::answerDownloadedSize,
        Qt::DirectConnection);
}

void HttpDownloader::answerDownloadedSize(const QString &filePath, qint64 *size)
{
    if (QThread::currentThread() == this) {
        getDownloadedSize_slot(filePath, size);
        return;
    }
    // Shared with the queued call, which may still run after this caller has given up.
    struct Answer
    {
        QSemaphore done;
        qint64 size = 0;
    };
    auto answer = std::make_shared<Answer>();
    answer->size = *size;
    if (!isRunning()) {
        *size = 0;
        return;
    }
    {
        // The semaphore orders the two threads out of ThreadSanitizer's sight: the hand-off is marked.
        const SanitizerCallerHop hop(answer.get());
        QMetaObject::invokeMethod(
            this,
            [this, answer, filePath] {
                sanitizerAcquire(answer.get());
                getDownloadedSize_slot(filePath, &answer->size);
                sanitizerRelease(answer.get());
                answer->done.release();
            },
            Qt::QueuedConnection);
    }
    while (!answer->done.tryAcquire(1, 50)) {
        if (!isRunning()) {
            *size = 0;
            return;
        }
    }
    sanitizerAcquire(answer.get());
    *size = answer->size;
}

HttpDownloader::~HttpDownloader()
{
    if (isRunning())
        stopAndWait();
    m_manager.reset();
}

int HttpDownloader::stallTimeout() const
{
    return 120000;
}

QUrl HttpDownloader::baseUrl() const
{
    QReadLocker lock(&m_baseUrlLock);
    return m_baseUrl;
}

bool HttpDownloader::acceptsRequests() const
{
    QMutexLocker lock(&m_queueMutex);
    return !m_closed;
}

bool HttpDownloader::download(const QUrl &url, QIODevice *device, const DownloadOptions &options)
{
    if (!device || isInterruptionRequested() || !isRunning())
        return false;

    auto *context = new DownloadContext(url, device, options, DownloadContext::FinishedSlot::WaitForDownloadFinished);
    {
        QMutexLocker lock(&m_queueMutex);
        if (m_closed) {
            context->resource->detachDevice();
            delete context;
            return false;
        }
        // The context was filled here, out of ThreadSanitizer's sight of Qt's event queue: the hand-over is marked.
        sanitizerRelease(context);
        emit startDownload_signal(context);
    }

    bool ended = false;
    {
        std::unique_lock<std::mutex> lock(context->mutex);
        while (!context->ended) {
            if (context->waitCondition.wait_for(lock, std::chrono::seconds(1)) == std::cv_status::timeout
                && !context->ended && !isRunning())
                break;
        }
        ended = context->ended;
    }
    if (!ended) {
        // Unreachable while finalize() ends every request; the worker may still hold the context, so it is
        // left alone rather than freed under it.
        return false;
    }

    const bool failed = context->resource->failed || isHttpError(context->resource->httpStatus);
    context->resource->detachDevice();
    delete context;
    return !failed;
}

bool HttpDownloader::downloadAsync(const QUrl &url, QIODevice *device, const DownloadOptions &options)
{
    if (!device)
        return false;
    QMutexLocker lock(&m_queueMutex);
    // A request queued to a thread that never runs, or no longer runs, would never end.
    if (m_closed || !isRunning())
        return false;
    auto *context = new DownloadContext(url, device, options, DownloadContext::FinishedSlot::DownloadFinished);
    sanitizerRelease(context);
    emit startDownload_signal(context);
    return true;
}

void HttpDownloader::prepare()
{
    QMutexLocker lock(&m_queueMutex);
    m_closed = false;
}

void HttpDownloader::startDownload_slot(DownloadContext *context)
{
    sanitizerAcquire(context);
    DownloadResource &resource = *context->resource;
    if (isInterruptionRequested() || !acceptsRequests()) {
        resource.failed = true;
        resource.errorText = StoppedText;
        endRequest(context);
        return;
    }

    truncateTarget(resource.device.get());
    resource.writtenBytes = 0;
    resource.failed = false;
    resource.httpStatus = QVariant();
    resource.errorText.clear();
    context->progressMark = 0;
    context->abortReason.clear();
    if (context->options.stalled)
        *context->options.stalled = false;

    if (context->options.stallTimeout == -1)
        context->options.stallTimeout = stallTimeout();
    if (context->options.maxRetries == -1)
        context->options.maxRetries = DefaultMaxRetries;

    if (resource.url.isRelative())
        resource.url = baseUrl().resolved(resource.url);

    VEK_LOG_DEBUG(331, Category, "Downloading", { "url", logUrl(resource.url) });

    QNetworkRequest request(resource.url);
    for (auto it = context->options.rawHeaders.cbegin(); it != context->options.rawHeaders.cend(); ++it)
        request.setRawHeader(it.key(), it.value());
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setProtocol(QSsl::TlsV1_2OrLater);
    request.setSslConfiguration(ssl);
    // Redirects are followed here, with their limit and their checks, never by the network manager.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    // Every attempt sends the whole body again.
    if (context->options.body)
        context->options.body->reset();
    QNetworkReply *reply = m_manager->sendCustomRequest(request, context->options.verb, context->options.body);
    reply->setReadBufferSize(ReplyBufferBytes);
    context->reply = reply;

    if (!context->stallTimer) {
        context->stallTimer = std::make_unique<QTimer>();
        context->stallTimer->setSingleShot(true);
    }
    detachLink(context);
    auto *link = new ReplyLink(reply);
    context->replyLink = link;
    connect(reply, &QNetworkReply::downloadProgress, link,
        [this, link](qlonglong received, qlonglong total) { progress(link->reply(), received, total); });
    QObject::disconnect(context->stallConnection);
    context->stallConnection = connect(
        context->stallTimer.get(), &QTimer::timeout, this, [this, context] { stallDetected(context); },
        Qt::DirectConnection);
    context->stallTimer->setInterval(context->options.stallTimeout);

    m_contexts.insert(reply, context);
    // Both finished slots complete the reply alike.
    connect(
        reply, &QNetworkReply::finished, link, [this, link] { completeReply(link->reply()); }, Qt::QueuedConnection);
    // Read where the reply announces the data, in batches; what is left when it finishes is written then.
    connectBatchedRead(reply, link, CopyChunkBytes, ReadDelay, [this, link] {
        if (QNetworkReply *current = link->reply())
            readData(current);
    });
    connect(
        reply, &QNetworkReply::errorOccurred, link,
        [this, link](QNetworkReply::NetworkError code) { networkError(link->reply(), code); }, Qt::QueuedConnection);
    connect(
        reply, &QNetworkReply::sslErrors, link,
        [this, link](const QList<QSslError> &errors) { sslFailure(link->reply(), errors); }, Qt::QueuedConnection);

    context->stallTimer->start();
    // Once for the whole request: a restart or a redirect gets no time of its own.
    if (context->options.timeLimit >= 0 && !context->limitTimer) {
        context->limitTimer = std::make_unique<QTimer>();
        context->limitTimer->setSingleShot(true);
        connect(
            context->limitTimer.get(), &QTimer::timeout, this, [this, context] { timeLimitReached(context); },
            Qt::DirectConnection);
        context->limitTimer->start(context->options.timeLimit);
    }
}

void HttpDownloader::downloadData_slot()
{
    readData(qobject_cast<QNetworkReply *>(sender()));
}

void HttpDownloader::readData(QNetworkReply *reply)
{
    if (!reply) {
        VEK_LOG_DEBUG(4256, Category, "Proceed to download data but reply was already deleted");
        return;
    }
    DownloadContext *context = m_contexts.value(reply);
    if (!context) {
        VEK_LOG_WARNING(931, Category, "Error occurred in request", { "url", logUrl(reply->url()) });
        reply->abort();
        return;
    }

    DownloadResource &resource = *context->resource;
    if (isBodyDropped(reply)) {
        reply->skip(reply->bytesAvailable());
        return;
    }
    if (m_chunk.size() < CopyChunkBytes)
        m_chunk.resize(CopyChunkBytes);
    while (reply->bytesAvailable() > 0) {
        const qint64 read = reply->read(m_chunk.data(), CopyChunkBytes);
        if (read <= 0)
            break;
        if (context->options.maxSize >= 0 && resource.writtenBytes + read > context->options.maxSize) {
            refuseOversize(context, reply);
            return;
        }
        const qint64 written = resource.device->write(m_chunk.constData(), read);
        if (written != read) {
            // A target that takes no more (a full disk) must not end as a complete download.
            const QString error = resource.device->errorString();
            VEK_LOG_WARNING(
                558, Category, "Writing downloaded data failed", { "url", logUrl(resource.url) }, { "error", error });
            if (written > 0)
                resource.writtenBytes += written;
            abortRequest(context, reply, error);
            return;
        }
        resource.writtenBytes += written;
    }
}

// A body past the caller's bound is not read to its end: the reply is cancelled, and nothing of it stays.
void HttpDownloader::refuseOversize(DownloadContext *context, QNetworkReply *reply)
{
    DownloadResource &resource = *context->resource;
    VEK_LOG_WARNING(5243, Category, "Download exceeds its maximum size", { "url", logUrl(resource.url) },
        { "maxSize", QString::number(context->options.maxSize) });
    truncateTarget(resource.device.get());
    resource.writtenBytes = 0;
    if (auto *file = qobject_cast<QFile *>(resource.device.get()))
        file->remove();
    abortRequest(context, reply, OversizeText);
}

void HttpDownloader::abortRequest(DownloadContext *context, QNetworkReply *reply, const QString &reason)
{
    context->resource->failed = true;
    context->resource->errorText = reason;
    context->abortReason = reason;
    if (context->stallTimer)
        context->stallTimer->stop();
    reply->abort();
}

void HttpDownloader::downloadProgress_slot(qlonglong bytesReceived, qlonglong bytesTotal)
{
    progress(qobject_cast<QNetworkReply *>(sender()), bytesReceived, bytesTotal);
}

void HttpDownloader::progress(QNetworkReply *reply, qlonglong bytesReceived, qlonglong bytesTotal)
{
    Q_UNUSED(bytesTotal);
    DownloadContext *context = m_contexts.value(reply);
    if (!context || !context->stallTimer)
        return;
    if (bytesReceived - context->progressMark > StallProgressBytes) {
        context->progressMark = bytesReceived;
        context->stallTimer->start();
    }
}

void HttpDownloader::error_slot(QNetworkReply::NetworkError code)
{
    networkError(qobject_cast<QNetworkReply *>(sender()), code);
}

void HttpDownloader::networkError(QNetworkReply *reply, QNetworkReply::NetworkError code)
{
    if (!reply) {
        VEK_LOG_DEBUG(4257, Category, "Network error but reply was already deleted");
        return;
    }
    const QString key = errorKey(code);
    VEK_LOG_WARNING(485, Category, "Error while downloading file", { "url", logUrl(reply->url()) }, { "error", key },
        { "errorDetails", hideUrlUserInfo(reply->errorString(), reply->url()) });
    DownloadContext *context = m_contexts.value(reply);
    // The cancellation that follows an abort of our own does not replace the reason for it.
    if (context && !(code == QNetworkReply::OperationCanceledError && !context->abortReason.isEmpty()))
        markFailed(reply, key);
}

void HttpDownloader::sslErrors_slot(QList<QSslError> errors)
{
    sslFailure(qobject_cast<QNetworkReply *>(sender()), errors);
}

void HttpDownloader::sslFailure(QNetworkReply *reply, const QList<QSslError> &errors)
{
    if (!reply) {
        VEK_LOG_DEBUG(4258, Category, "SSL error but reply was already deleted");
        return;
    }
    const QString url = logUrl(reply->url());
    VEK_LOG_WARNING(486, Category, "SSL errors while downloading file", { "url", url },
        { "count", QString::number(errors.size()) });

    VEK_LOG_WARNING(1220, Category, "Certificate chain for the ssl error", { "url", url });
    const QList<QSslCertificate> chain = reply->sslConfiguration().peerCertificateChain();
    for (qsizetype i = 0; i < chain.size(); ++i) {
        const QSslCertificate &cert = chain.at(i);
        VEK_LOG_WARNING(1221, Category, "Certificate chain item", { "index", QString::number(i) },
            { "digest", QString::fromLatin1(cert.digest(QCryptographicHash::Md5).toHex()) },
            { "issuerOrganization", Log::debugText(cert.issuerInfo(QSslCertificate::Organization)) },
            { "issuerOrganizationalUnitName",
                Log::debugText(cert.issuerInfo(QSslCertificate::OrganizationalUnitName)) },
            { "issuerCommonName", Log::debugText(cert.issuerInfo(QSslCertificate::CommonName)) },
            { "subjectOrganization", Log::debugText(cert.subjectInfo(QSslCertificate::Organization)) },
            { "subjectOrganizationalUnitName",
                Log::debugText(cert.subjectInfo(QSslCertificate::OrganizationalUnitName)) },
            { "subjectCommonName", Log::debugText(cert.subjectInfo(QSslCertificate::CommonName)) });
        VEK_LOG_DEBUG(1222, Category, "Certificate dump", { "cert", cert.toText() });
    }

    QStringList texts;
    for (const QSslError &error : errors) {
        VEK_LOG_WARNING(497, Category, "SSL error", { "error", error.errorString() },
            { "errorCode", QString::number(int(error.error())) });
        texts << error.errorString();
    }
    markFailed(reply, texts.join(QStringLiteral("::")));
}

void HttpDownloader::waitForDownloadFinished_slot()
{
    completeReply(qobject_cast<QNetworkReply *>(sender()));
}

void HttpDownloader::downloadFinished_slot()
{
    completeReply(qobject_cast<QNetworkReply *>(sender()));
}

void HttpDownloader::completeReply(QNetworkReply *reply)
{
    DownloadContext *context = m_contexts.value(reply);
    if (!context)
        return;
    // The last bytes may still wait for their batch.
    if (context->abortReason.isEmpty())
        readData(reply);
    DownloadResource &resource = *context->resource;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);

    // An aborted reply and a dropped body are short by design, not by a broken transfer.
    const QVariant contentLength = reply->header(QNetworkRequest::ContentLengthHeader);
    if (contentLength.isValid() && context->abortReason.isEmpty() && !isBodyDropped(reply)
        && contentLength.toLongLong() != resource.writtenBytes) {
        if (context->retryCount < context->options.maxRetries) {
            stallDetected(context);
            return;
        }
        VEK_LOG_WARNING(1994, Category, "Content length mismatch:", { "expected", contentLength.toString() },
            { "actual", QString::number(resource.writtenBytes) });
        markFailed(reply, QStringLiteral("Invalid size"));
    }

    m_contexts.remove(reply);
    detachLink(context);
    if (context->stallTimer)
        context->stallTimer->stop();
    QUrl target;
    const QVariant redirect = reply->attribute(QNetworkRequest::RedirectionTargetAttribute);
    if (redirect.isValid()) {
        const QUrl resolved = reply->url().resolved(redirect.toUrl());
        if (!resolved.isEmpty() && resolved != reply->url()) {
            target = resolved;
            VEK_LOG_DEBUG(555, Category, "Redirection detected for downloading", { "from", logUrl(reply->url()) },
                { "to", logUrl(target) });
        }
    }
    const QUrl from = reply->url();
    reply->deleteLater();
    context->reply = nullptr;

    const bool limitReached = context->redirectCount + 1 >= RedirectLimit;
    if (limitReached) {
        VEK_LOG_WARNING(556, Category, "Redirect limit reached for download",
            { "count", QString::number(context->redirectCount) }, { "lastUrl", logUrl(resource.url) });
    }

    if (!target.isEmpty()) {
        if (limitReached) {
            // The redirect reply is not the resource.
            resource.failed = true;
            resource.errorText = QStringLiteral("Too many redirects");
        } else if (!isAllowedRedirect(from, target)) {
            VEK_LOG_WARNING(
                557, Category, "Redirect refused for download", { "from", logUrl(from) }, { "to", logUrl(target) });
            resource.failed = true;
            resource.errorText = QStringLiteral("Insecure redirect");
        } else {
            // Credentials are for the origin they were given for.
            if (!sameOrigin(from, target))
                dropCredentialHeaders(context->options.rawHeaders);
            ++context->redirectCount;
            resource.url = target;
            startDownload_slot(context);
            return;
        }
    }

    resource.httpStatus = status;
    endRequest(context);
}

void HttpDownloader::stallDetected(DownloadContext *context)
{
    DownloadResource &resource = *context->resource;
    VEK_LOG_INFO(601, Category, "Stall detected for download", { "url", logUrl(resource.url) });
    if (context->retryCount < context->options.maxRetries) {
        ++context->retryCount;
        releaseReply(context);
        context->stallTimer->stop();
        QObject::disconnect(context->stallConnection);
        startDownload_slot(context);
        return;
    }

    VEK_LOG_WARNING(602, Category, "Download failed because of stall", { "url", logUrl(resource.url) });
    if (context->options.stalled)
        *context->options.stalled = true;
    markFailed(context->reply, TimedOutText);
    context->abortReason = TimedOutText;
    context->stallTimer->stop();
    if (context->reply)
        context->reply->abort();
}

// A server that keeps sending, however slowly, never stalls: the time limit ends it.
void HttpDownloader::timeLimitReached(DownloadContext *context)
{
    if (!context->reply || !context->abortReason.isEmpty())
        return;
    VEK_LOG_WARNING(5460, Category, "Download exceeds its time limit", { "url", logUrl(context->resource->url) },
        { "timeLimit", QString::number(context->options.timeLimit) });
    abortRequest(context, context->reply, TimedOutText);
}

void HttpDownloader::markFailed(QNetworkReply *reply, const QString &text)
{
    DownloadContext *context = m_contexts.value(reply);
    if (!context)
        return;
    context->resource->failed = true;
    context->resource->errorText = text;
}

// Drops the current attempt; its reply is cancelled so that it stops reading the body and the target.
void HttpDownloader::releaseReply(DownloadContext *context)
{
    QNetworkReply *reply = context->reply;
    if (!reply)
        return;
    detachLink(context);
    m_contexts.remove(reply);
    reply->abort();
    reply->deleteLater();
    context->reply = nullptr;
}

void HttpDownloader::endRequest(DownloadContext *context)
{
    if (context->stallTimer) {
        // This may run inside the timer's own timeout.
        context->stallTimer->stop();
        QObject::disconnect(context->stallConnection);
        context->stallTimer.release()->deleteLater();
    }
    if (context->limitTimer) {
        context->limitTimer->stop();
        context->limitTimer.release()->deleteLater();
    }
    if (context->finishedSlot == DownloadContext::FinishedSlot::WaitForDownloadFinished) {
        // The waiter frees the context as soon as it sees the end: nothing touches it after the unlock.
        std::lock_guard<std::mutex> lock(context->mutex);
        context->ended = true;
        context->waitCondition.notify_all();
        return;
    }
    DownloadResource *resource = context->resource.release();
    delete context;
    if (isSignalConnected(QMetaMethod::fromSignal(&HttpDownloader::downloadDone_signal))) {
        // Handed over through Qt's event queue, out of ThreadSanitizer's sight: a receiver on another thread
        // acquires it.
        sanitizerRelease(resource);
        emit downloadDone_signal(resource);
    } else {
        delete resource;
    }
}

void HttpDownloader::finalize()
{
    {
        QMutexLocker lock(&m_queueMutex);
        m_closed = true;
    }
    const auto contexts = m_contexts;
    m_contexts.clear();
    for (auto it = contexts.cbegin(); it != contexts.cend(); ++it) {
        QNetworkReply *reply = it.key();
        DownloadContext *context = it.value();
        detachLink(context);
        reply->abort();
        delete reply;
        context->reply = nullptr;
        context->resource->failed = true;
        context->resource->errorText = StoppedText;
        endRequest(context);
    }
    // Requests still queued, and completions and restarts still pending, run now: with the queue closed
    // each one ends as failed instead of being dropped with the event loop.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

void HttpDownloader::getDownloadedSize_slot(QString filePath, qint64 *size)
{
    const QString wanted = QDir::cleanPath(filePath);
    for (DownloadContext *context : std::as_const(m_contexts)) {
        auto *file = qobject_cast<QFile *>(context->resource->device.get());
        if (file && QDir::cleanPath(file->fileName()) == wanted) {
            *size = context->resource->writtenBytes;
            return;
        }
    }
}

bool hasFreeSpace(quint64 bytes, const QString &path)
{
    struct statvfs info;
    if (::statvfs(QFile::encodeName(path).constData(), &info) != 0)
        throw Exception(QStringLiteral("Can't query free disk space"));
    return bytes < quint64(info.f_bavail) * quint64(info.f_frsize);
}

QString osName()
{
    return QStringLiteral("Linux");
}

} // namespace vek
