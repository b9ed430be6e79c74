/*
 * Runs downloads on the event loop of one thread and writes each body to the device of its
 * resource. A context arrives through a queued signal at startDownload_slot(), which sends the
 * request, arms the timers and enters the reply in m_downloads, the map the other slots use to
 * find their context. Data goes through writeData() to writeChunk(), and a finished reply through
 * endAttempt(), which either follows a redirect by calling startDownload_slot() again or lets
 * finishDownload() settle the outcome and delete the context. Contexts belong to this thread,
 * while status, error and sizes in the resource are guarded by its lock.
 */
#include "core/services/basedownloader.h"

#include "common/base/batchedread.h"
#include "common/base/clock.h"
#include "common/base/commonfunctions.h"
#include "common/base/logurl.h"
#include "common/base/ownercall.h"
#include "common/base/redirectrules.h"
#include "common/base/sanitizerannotations.h"
#include "common/log/debugtext.h"
#include "common/log/log.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFileDevice>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace vek::core {

namespace {

constexpr const char *Category = "core.network";
constexpr qint32 DefaultStallTimeoutMs = 120000;
constexpr qint32 DefaultMaxRestarts = 3;
// Progress that does not exceed this many bytes since the last mark does not restart the stall
// timer, so a trickle of data still counts as a stall.
constexpr qint64 StallProgressBytes = 256;
constexpr qint64 MaxChunkBytes = 1073741824;
// A chunk is read through a buffer of this size that the downloader's thread keeps, rather than into a new
// array as large as all the reply holds.
constexpr qint64 ReadPieceBytes = 256 * 1024;
// How long fewer bytes than a piece may wait in the reply before they are written.
constexpr std::chrono::milliseconds ReadDelay(10);
// Unread data a reply may hold; beyond it the network layer stops reading the socket.
constexpr qint64 ReplyBufferBytes = 104857600;
constexpr int MaxFlushReads = 10;
// An answer other than 200 with no more body than this ends as any other, its error told by the network
// layer; a larger one is ended at its status, its body unread.
constexpr qint64 SmallAnswerBytes = 64 * 1024;

// Values of the resource's status. Downloading is the one state in which data is written and in
// which finishDownload() works out the result itself; any other value counts as already decided.
enum Status : qint32 { Downloading = 0, Success = 1, Timeout = 2, Failed = 3, Cancelled = 4 };

// Neither user information nor a query reaches the log: either may carry a password or a signed token.
QString plainUrl(const QUrl &url)
{
    return logUrl(url, LogUrlQuery::Drop);
}

QString debugUrl(const QUrl &url)
{
    return Log::debugText(QUrl(plainUrl(url)));
}

qint32 statusOf(BaseDownloadResource *resource)
{
    QReadLocker lock(&resource->lock);
    const SanitizerLockScope scope(&resource->lock);
    return resource->status;
}

// The caller reads status and error on other threads, so they change under the resource's lock.
void setOutcome(BaseDownloadResource *resource, qint32 status, const QString &error, bool onlyWhileDownloading)
{
    QWriteLocker lock(&resource->lock);
    const SanitizerLockScope scope(&resource->lock);
    // With onlyWhileDownloading the first outcome stands: the network error that follows a cancel
    // finds Cancelled and leaves it. Without it the new outcome replaces whatever is there.
    if (onlyWhileDownloading && resource->status != Downloading)
        return;
    resource->status = status;
    resource->error = error;
}

// Gives an empty string for a device that is not a file, such as a buffer, so the log entry then
// carries no path.
QString deviceName(const QIODevice *device)
{
    const auto *file = qobject_cast<const QFileDevice *>(device);
    return file ? file->fileName() : QString();
}

} // namespace

BaseDownloadResource::~BaseDownloadResource() = default;

BaseDownloader::BaseDownloader(std::chrono::milliseconds minute, const Clock *clock)
    : m_manager(std::make_unique<QNetworkAccessManager>())
    , m_minute(minute)
    , m_clock(clock ? clock : Clock::system())
{
    // Queued connections copy their arguments into an event, for which Qt must know these types at
    // run time.
    qRegisterMetaType<vek::core::BaseDownloadContext *>();
    qRegisterMetaType<QNetworkReply::NetworkError>();
    qRegisterMetaType<QList<QSslError>>();
    m_manager->moveToThread(this);
    // The caller's side of the hand-over, on its own thread before Qt queues the call (ownerEvent() takes it
    // here): the context was filled by the caller, out of ThreadSanitizer's sight of Qt's event queue.
    connect(
        this, &BaseDownloader::startDownload_signal, this, [this] { sanitizerRelease(this); }, Qt::DirectConnection);
    // Connected after the direct lambda because Qt serves connections in the order they were made:
    // the release has to come before the call is queued. Queued, the slot runs on the downloader's
    // thread whichever thread emits.
    connect(this, &BaseDownloader::startDownload_signal, this, &BaseDownloader::startDownload_slot,
        Qt::QueuedConnection);
    // Blocks the emitting thread until the slot has run, which keeps the reference to the caller's
    // result valid while the slot writes it.
    connect(this, &BaseDownloader::cancelDownload_signal, this, &BaseDownloader::cancelDownload_slot,
        Qt::BlockingQueuedConnection);
}

BaseDownloader::~BaseDownloader()
{
    // The thread has to stop before the manager goes, since running downloads still use its
    // replies.
    if (isRunning())
        stopAndWait();
    m_manager.reset();
}

bool BaseDownloader::event(QEvent *event)
{
    return ownerEvent(this, event, [this](QEvent *e) { return EventLoopThread::event(e); });
}

bool BaseDownloader::cancelDownload(const QString &dataId)
{
    if (dataId.isEmpty())
        return false;
    // A stopped thread has no event loop to answer a blocking call either, so the slot is then
    // called directly as well. An empty dataId never reaches it, as it would match a context whose
    // dataId was left empty.
    bool result = false;
    // On its own thread a blocking queued call would wait for itself.
    const bool direct = QThread::currentThread() == this || !isRunning();
    callOnOwner(this, direct, &BaseDownloader::cancelDownload_slot, &BaseDownloader::cancelDownload_signal,
        dataId, result);
    return result;
}

qint64 BaseDownloader::timeLimitMs(const BaseDownloadContext *context) const
{
    // A timer's interval is a 32-bit count of milliseconds: longer limits are clamped to it.
    constexpr qint64 TimerMax = std::numeric_limits<int>::max();
    // At least 1, so that the division below cannot be by zero. Dividing the maximum instead of
    // multiplying the minutes also avoids overflow: with a minute of 60000 ms, 35791 minutes give
    // 2147460000 ms and still fit, while 35792 are clamped to 2147483647.
    const qint64 minuteMs = std::max<qint64>(1, m_minute.count());
    if (context->timeoutMinutes > TimerMax / minuteMs)
        return TimerMax;
    return context->timeoutMinutes * minuteMs;
}

// Starts one attempt. It runs for a new context and again, with the same context, after a stall or
// a redirect, so timers may already exist and the counters must not be reset here. The -1
// placeholders are replaced on the first pass and keep their values afterwards. Except on the
// early exit, context->resource must not be null.
void BaseDownloader::startDownload_slot(BaseDownloadContext *context)
{
    BaseDownloadResource *resource = context->resource;
    if (isInterruptionRequested() || !isRunning() || m_finalizing) {
        // Released here, so that the caller does not wait for a download that never starts.
        if (resource)
            setOutcome(resource, Failed, QStringLiteral("Downloader stopped"), false);
        if (context->timeoutTimer)
            context->timeoutTimer->deleteLater();
        if (context->stallTimer)
            context->stallTimer->deleteLater();
        delete context;
        return;
    }

    resource->reset();
    context->progressMark = 0;
    if (context->stallTimeoutMs == -1)
        context->stallTimeoutMs = DefaultStallTimeoutMs;
    if (context->maxRestarts == -1)
        context->maxRestarts = DefaultMaxRestarts;
    if (context->maxRedirects == -1)
        context->maxRedirects = RedirectLimit;
    if (context->maxUnannouncedBytes < 0)
        context->maxUnannouncedBytes = DefaultMaxUnannouncedBytes;

    // Since redirects come back through this slot, the scheme of a redirect target is checked here
    // too, not just that of the caller's URL. finishDownload() keeps the Failed set here and
    // deletes the context, hence the return.
    if (!isFetchableUrl(resource->url)) {
        VEK_LOG_WARNING(4175, Category, "Download refused for its URL scheme", { "url", debugUrl(resource->url) });
        setOutcome(resource, Failed, QStringLiteral("Unsupported URL scheme"), false);
        finishDownload(context);
        return;
    }

    // The timer of an earlier attempt is replaced, so a restart or a followed redirect counts
    // timeoutMinutes from its own start. With 0 minutes no timer is made and the stall timer alone
    // watches the download.
    if (context->timeoutTimer) {
        context->timeoutTimer->stop();
        context->timeoutTimer->deleteLater();
        context->timeoutTimer = nullptr;
    }
    if (context->timeoutMinutes > 0) {
        auto *timer = new QTimer();
        timer->setSingleShot(true);
        timer->setInterval(int(timeLimitMs(context)));
        connect(timer, &QTimer::timeout, this, &BaseDownloader::downloadTimeout_slot);
        context->timeoutTimer = timer;
        timer->start();
    }

    VEK_LOG_INFO(4156, Category, "Downloading file to scan", { "url", plainUrl(resource->url) });

    QNetworkRequest request(resource->url);
    for (auto it = context->headers.cbegin(); it != context->headers.cend(); ++it)
        request.setRawHeader(it.key(), it.value());
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setProtocol(QSsl::TlsV1_2OrLater);
    request.setSslConfiguration(ssl);
    // Redirects are followed here, with their limit and their checks, never by the network manager.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    QNetworkReply *reply = m_manager->sendCustomRequest(request, context->verb, context->body);
    // Bounds the memory a reply takes when the server sends faster than the device can write.
    reply->setReadBufferSize(ReplyBufferBytes);
    context->reply = reply;

    if (!context->stallTimer)
        context->stallTimer = new QTimer();

    connect(reply, &QNetworkReply::downloadProgress, this, &BaseDownloader::downloadProgress_slot);
    if (resource->expectedSize == -1)
        connect(reply, &QNetworkReply::downloadProgress, this, &BaseDownloader::updateFileSize_slot,
            Qt::QueuedConnection);

    // The stall timer outlives an attempt. Without this disconnect each restart would add a
    // connection, and one timeout would call stallDetected() several times.
    QObject::disconnect(context->stallConnection);
    context->stallConnection = connect(
        context->stallTimer, &QTimer::timeout, context->stallTimer, [this, context] { stallDetected(context); },
        Qt::DirectConnection);
    context->stallTimer->setInterval(context->stallTimeoutMs);
    // Counted from the request on: a server that accepts and never answers stalls as well.
    context->stallTimer->start();

    // From here on cancel, timeout and the reply's slots can find the context. The map holds one
    // entry per context at a time; a second would let two replies finish, and delete, the same
    // context.
    m_downloads.insert(reply, context);

    // Read where the reply announces the data, in batches; what is left when it finishes is written then.
    connectBatchedRead(reply, this, ReadPieceBytes, ReadDelay, [this, reply] {
        // A delayed batch may come due after the attempt has ended, so the pointer serves only as
        // a key until the map confirms it.
        if (m_downloads.contains(reply))
            writeData(reply);
    });
    connect(
        reply, &QNetworkReply::metaDataChanged, this, [this, reply] { endAtStatus(reply); }, Qt::DirectConnection);
    // Queued on purpose for the abort() calls below: abort() emits finished() at once, but the
    // slot runs only after the caller has returned. cancelDownload_slot() can thus abort first and
    // set Cancelled second, and the finish still finds the outcome set.
    connect(reply, &QNetworkReply::finished, this, &BaseDownloader::downloadFinished_slot, Qt::QueuedConnection);
    connect(reply, &QNetworkReply::errorOccurred, this, &BaseDownloader::error_slot, Qt::QueuedConnection);
    connect(reply, &QNetworkReply::sslErrors, this, &BaseDownloader::sslErrors_slot, Qt::QueuedConnection);
}

// Removes all connections from the reply to this object, lambdas that name it as context included.
// Calls already queued may still arrive, which is why the slots check sender() and the map.
void BaseDownloader::detachReply(QNetworkReply *reply)
{
    reply->disconnect(this);
}

// Moves what the reply holds, at most 1 GiB a call, to the device in pieces. Failed means a short
// write or more bytes than expectedSize; PastBound means a body of unannounced length reached its
// bound with data left over. The caller decides what follows, so neither status nor reply is
// changed here.
BaseDownloader::ChunkResult BaseDownloader::writeChunk(BaseDownloadContext *context, QNetworkReply *reply)
{
    BaseDownloadResource *resource = context->resource;
    qint64 left = std::min(reply->bytesAvailable(), MaxChunkBytes);
    // The reply's own header counts at once: the resource learns it only at the next progress report.
    const bool announced = reply->header(QNetworkRequest::ContentLengthHeader).isValid();
    if (m_readBuffer.size() < ReadPieceBytes)
        m_readBuffer.resize(ReadPieceBytes);
    // Held over the whole loop, device writes included, so other threads never see a bytesWritten
    // that lags behind a finished piece, but they wait while a large chunk is written.
    QWriteLocker lock(&resource->lock);
    const SanitizerLockScope scope(&resource->lock);
    const bool bounded = !announced && resource->expectedSize == -1;
    // With a bound of 1000, 900 bytes written and 300 waiting, 100 are taken. bytesWritten is then
    // 1000 with 200 left in the reply, which gives PastBound. Had just 100 been waiting, the body
    // would end exactly at the bound and be accepted.
    if (bounded)
        left = std::min(left, std::max<qint64>(0, context->maxUnannouncedBytes - resource->bytesWritten));
    bool complete = true;
    while (left > 0) {
        const qint64 read = reply->read(m_readBuffer.data(), std::min(left, ReadPieceBytes));
        if (read <= 0)
            break;
        left -= read;
        // After a short write the rest of the chunk is read and dropped, as one write of it would have lost it.
        if (!complete)
            continue;
        const qint64 written = resource->device->write(m_readBuffer.constData(), read);
        if (written > 0)
            resource->bytesWritten += written;
        complete = written == read;
    }
    if (!complete || (resource->expectedSize != -1 && resource->bytesWritten > resource->expectedSize))
        return ChunkResult::Failed;
    if (bounded && resource->bytesWritten >= context->maxUnannouncedBytes && reply->bytesAvailable() > 0)
        return ChunkResult::PastBound;
    return ChunkResult::Written;
}

void BaseDownloader::refuseOversize(BaseDownloadContext *context, QNetworkReply *reply)
{
    VEK_LOG_WARNING(5451, Category, "Download exceeds its maximum size", { "url", debugUrl(reply->url()) },
        { "maxSize", QString::number(context->maxUnannouncedBytes) });
    setOutcome(context->resource, Failed, QStringLiteral("Maximum size exceeded"), true);
    // The abort that follows is this refusal, not a network error of its own.
    disconnect(reply, &QNetworkReply::errorOccurred, this, &BaseDownloader::error_slot);
    reply->abort();
}

void BaseDownloader::downloadData_slot()
{
    writeData(qobject_cast<QNetworkReply *>(sender()));
}

// Called for each batch and once more when the reply finishes. Only the body of a 200 answer is
// written, and only while the status is Downloading, so nothing is added after a cancel, a timeout
// or a failed write.
void BaseDownloader::writeData(QNetworkReply *reply)
{
    if (!reply)
        return;
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) {
        endAtStatus(reply);
        return;
    }
    BaseDownloadContext *context = m_downloads.value(reply);
    if (!context || statusOf(context->resource) != Downloading)
        return;
    BaseDownloadResource *resource = context->resource;
    const ChunkResult result = writeChunk(context, reply);
    if (result == ChunkResult::PastBound) {
        refuseOversize(context, reply);
    } else if (result == ChunkResult::Failed) {
        VEK_LOG_WARNING(4157, Category, "Failed to write downloaded data", { "url", debugUrl(reply->url()) },
            { "path", deviceName(resource->device) });
        // The abort leads to a queued downloadFinished_slot(), which cleans up. By then the status
        // below is Failed, so that slot writes no more.
        reply->abort();
        setOutcome(resource, Failed, QStringLiteral("Data writing error"), true);
    }
}

// Ends an answer other than 200 early once its body proves too large to wait for. It runs when the
// headers arrive and again from writeData(), because without a Content-Length only the bytes piled
// up unread tell the size. A 404 announcing 70000 bytes is ended here at once; one announcing 500
// runs to its normal finish.
void BaseDownloader::endAtStatus(QNetworkReply *reply)
{
    BaseDownloadContext *context = m_downloads.value(reply);
    const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!context || reply->isFinished() || !code.isValid() || code.toInt() == 200)
        return;
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() ? length.toLongLong() <= SmallAnswerBytes : reply->bytesAvailable() <= SmallAnswerBytes)
        return;
    // A redirect gets no outcome here: its body is given up, but endAttempt() still has to follow
    // it.
    if (!isRedirect(reply)) {
        VEK_LOG_WARNING(5450, Category, "Download ended at its HTTP status", { "url", debugUrl(reply->url()) },
            { "status", QString::number(code.toInt()) });
        setOutcome(context->resource, Failed, QStringLiteral("Connection error"), true);
    }
    // From here on nothing of the reply reaches the downloader; it is aborted and its attempt ended once Qt
    // is done with the signal that brought it here.
    detachReply(reply);
    QMetaObject::invokeMethod(
        this,
        [this, reply] {
            // Looked up again because the context may have gone in the meantime: a stall restart
            // or finalize() takes the reply out of the map before this call runs.
            BaseDownloadContext *context = m_downloads.value(reply);
            if (!context)
                return;
            reply->abort();
            endAttempt(context, reply);
        },
        Qt::QueuedConnection);
}

void BaseDownloader::downloadProgress_slot(qlonglong bytesReceived, qlonglong bytesTotal)
{
    Q_UNUSED(bytesTotal);
    BaseDownloadContext *context = m_downloads.value(qobject_cast<QNetworkReply *>(sender()));
    if (!context || !context->stallTimer)
        return;
    if (!context->stallTimer->isActive())
        context->stallTimer->start();
    // With the mark at 1000, a report of 1200 bytes changes nothing, while 1257 moves the mark and
    // restarts the timer. The mark stays put on small steps, so slow progress adds up until it
    // passes 256 bytes.
    if (bytesReceived - context->progressMark > StallProgressBytes) {
        context->progressMark = bytesReceived;
        context->stallTimer->start();
    }
}

void BaseDownloader::updateFileSize_slot()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    BaseDownloadContext *context = m_downloads.value(reply);
    if (!context) {
        VEK_LOG_WARNING(4162, Category, "BaseDownloader: Error occurred in request", { "url", debugUrl(reply->url()) });
        reply->abort();
        return;
    }
    BaseDownloadResource *resource = context->resource;
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    QWriteLocker lock(&resource->lock);
    const SanitizerLockScope scope(&resource->lock);
    // A size already known is kept. Without a Content-Length, as with a chunked body, expectedSize
    // stays -1 and finishDownload() later takes the bytes written as the size.
    if (resource->expectedSize > 0 || !length.isValid())
        return;
    const bool ok = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
    resource->expectedSize = ok ? length.toLongLong() : 0;
    disconnect(reply, &QNetworkReply::downloadProgress, this, &BaseDownloader::updateFileSize_slot);
}

// Restarts the download from the resource's current URL, which after a redirect is the target,
// until maxRestarts is used up. With 3, three stalls restart it and the fourth fails it.
// restartCount is not reset by a redirect, so the limit holds for the whole download.
void BaseDownloader::stallDetected(BaseDownloadContext *context)
{
    BaseDownloadResource *resource = context->resource;
    VEK_LOG_INFO(4160, Category, "Stall detected for download", { "url", debugUrl(resource->url) });
    if (context->restartCount < context->maxRestarts) {
        ++context->restartCount;
        QNetworkReply *reply = context->reply;
        // The old reply must be detached and out of the map before startDownload_slot() enters a
        // new one for the same context, or its late signals would act on the new attempt.
        detachReply(reply);
        m_downloads.remove(reply);
        context->stallTimer->stop();
        QObject::disconnect(context->stallConnection);
        reply->deleteLater();
        context->reply = nullptr;
        startDownload_slot(context);
        return;
    }
    VEK_LOG_WARNING(4161, Category, "Download failed because of stall", { "url", debugUrl(resource->url) });
    setOutcome(resource, Failed, QStringLiteral("Server took too long to respond"), false);
    context->reply->abort();
}

void BaseDownloader::downloadFinished_slot()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    // The finish is queued and may arrive after the reply has left the map. The look-up then gives
    // null, and nothing is finished twice.
    BaseDownloadContext *context = m_downloads.value(reply);
    if (!context)
        return;
    BaseDownloadResource *resource = context->resource;

    // The last bytes may still wait for their batch.
    writeData(reply);
    if (statusOf(resource) == Downloading && reply->bytesAvailable() > 0) {
        const qint64 limitMs = context->timeoutMinutes > 0 ? timeLimitMs(context) : 0;
        // A reply that has finished signals no further data, so what one writeData() call left
        // behind is fetched here, in at most ten chunks. The clock is checked before each one
        // because the timeout timer cannot fire while this loop keeps the thread busy.
        for (int i = 0; i < MaxFlushReads && reply->bytesAvailable() > 0; ++i) {
            if (limitMs > 0 && m_clock->now().toMSecsSinceEpoch() - context->startTime >= limitMs) {
                setOutcome(resource, Timeout, QString(), false);
                break;
            }
            // The length check below judges the outcome, not these writes; only a body past its bound is refused.
            if (writeChunk(context, reply) == ChunkResult::PastBound) {
                refuseOversize(context, reply);
                break;
            }
        }
        qint64 written = 0;
        qint64 expected = 0;
        {
            QReadLocker lock(&resource->lock);
            const SanitizerLockScope scope(&resource->lock);
            written = resource->bytesWritten;
            expected = resource->expectedSize;
        }
        VEK_LOG_DEBUG(4158, Category, "Write stuck remaining data on finish",
            { "result", written == expected ? QStringLiteral("success") : QStringLiteral("failed") });
    }
    endAttempt(context, reply);
}

// A target equal to the reply's own URL does not count, so such an answer ends the download
// instead of requesting the same URL again.
bool BaseDownloader::isRedirect(const QNetworkReply *reply)
{
    const QUrl redirect = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    return !redirect.isEmpty() && redirect != reply->url();
}

// Closes one attempt and decides whether another follows. The reply leaves the map and is detached
// first, so no later signal of it reaches the context. On the paths through finishDownload() the
// context is gone afterwards, hence the return after each call.
void BaseDownloader::endAttempt(BaseDownloadContext *context, QNetworkReply *reply)
{
    BaseDownloadResource *resource = context->resource;
    m_downloads.remove(reply);
    detachReply(reply);
    context->stallTimer->stop();

    QUrl target;
    if (isRedirect(reply)) {
        // The target may be relative and is resolved against the URL that answered: "c" received
        // for /a/b becomes /a/c.
        target = reply->url().resolved(reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl());
        VEK_LOG_DEBUG(4173, Category, "Redirect link detected", { "from", debugUrl(reply->url()) },
            { "to", debugUrl(target) });
    }
    const QUrl from = reply->url();
    reply->deleteLater();
    context->reply = nullptr;

    if (target.isEmpty()) {
        finishDownload(context);
        return;
    }
    // The limit counts the redirect at hand: with 5, four are followed and the fifth fails the
    // download. A limit of 1 or 0 follows none.
    if (context->redirectCount + 1 >= context->maxRedirects) {
        VEK_LOG_WARNING(4159, Category, "Redirect limit reached for download",
            { "count", QString::number(context->redirectCount) }, { "lastUrl", debugUrl(resource->url) });
        setOutcome(resource, Failed, QStringLiteral("Reach redirect limit"), false);
        finishDownload(context);
        return;
    }
    if (!isAllowedRedirect(from, target)) {
        VEK_LOG_WARNING(
            4176, Category, "Redirect refused for download", { "from", debugUrl(from) }, { "to", debugUrl(target) });
        setOutcome(resource, Failed, QStringLiteral("Insecure redirect"), false);
        finishDownload(context);
        return;
    }
    // Credentials sent to one origin must not reach another. They are removed from the context
    // itself, so a later redirect back to the first origin does not bring them back.
    if (!sameOrigin(from, target))
        dropCredentialHeaders(context->headers);
    ++context->redirectCount;
    resource->url = target;
    QObject::disconnect(context->stallConnection);
    startDownload_slot(context);
}

// The common end of a download that was started or refused. It settles the status, closes the
// device and deletes the context, which callers must not touch afterwards. The device is closed,
// not deleted, and the resource stays with its owner.
void BaseDownloader::finishDownload(BaseDownloadContext *context)
{
    BaseDownloadResource *resource = context->resource;
    qint32 status = Downloading;
    QString error;
    {
        QWriteLocker lock(&resource->lock);
        const SanitizerLockScope scope(&resource->lock);
        // A status set earlier, such as Cancelled or Timeout, is kept. Otherwise the sizes decide:
        // 4200 bytes written of 5000 expected fail as a mismatch, while 4200 with expectedSize -1
        // succeed and become the size.
        if (resource->status == Downloading) {
            if (resource->bytesWritten == resource->expectedSize) {
                resource->status = Success;
                resource->error.clear();
            } else if (resource->expectedSize != -1) {
                resource->status = Failed;
                resource->error = QStringLiteral("Content length mismatched");
            } else {
                resource->expectedSize = resource->bytesWritten;
                resource->status = Success;
                resource->error.clear();
            }
        }
        status = resource->status;
        error = resource->error;
    }
    VEK_LOG_INFO(4172, Category, "File download finished", { "last url", debugUrl(resource->url) },
        { "result", status == Success ? QStringLiteral("success") : QStringLiteral("failed") }, { "error", error });

    if (context->timeoutTimer) {
        context->timeoutTimer->stop();
        context->timeoutTimer->deleteLater();
        context->timeoutTimer = nullptr;
    }
    {
        QWriteLocker lock(&resource->lock);
        const SanitizerLockScope scope(&resource->lock);
        if (resource->device)
            resource->device->close();
    }
    if (context->stallTimer) {
        // This may run inside the timer's own timeout.
        QObject::disconnect(context->stallConnection);
        context->stallTimer->deleteLater();
        context->stallTimer = nullptr;
    }
    delete context;
}

void BaseDownloader::cancelDownload_slot(QString dataId, bool &result)
{
    result = false;
    BaseDownloadContext *context = nullptr;
    for (BaseDownloadContext *candidate : std::as_const(m_downloads)) {
        if (candidate->dataId == dataId) {
            context = candidate;
            break;
        }
    }
    // A reply that has finished but waits for its queued slot is no longer cancelled: result stays
    // false and the normal finish decides the outcome.
    if (!context || !context->reply || context->reply->isFinished() || !context->resource)
        return;
    context->reply->abort();
    setOutcome(context->resource, Cancelled, QString(), false);
    result = true;
    VEK_LOG_DEBUG(4163, Category, "BaseDownloader: Download cancelled", { "dataId", dataId });
}

// Finds its download by comparing the sending timer with those of the contexts, so a timeout from
// a timer already replaced or released matches nothing.
void BaseDownloader::downloadTimeout_slot()
{
    BaseDownloadContext *context = nullptr;
    for (BaseDownloadContext *candidate : std::as_const(m_downloads)) {
        if (candidate->timeoutTimer && candidate->timeoutTimer == sender()) {
            context = candidate;
            break;
        }
    }
    if (!context || !context->reply || context->reply->isFinished() || !context->resource)
        return;
    context->reply->abort();
    setOutcome(context->resource, Timeout, QString(), false);
    VEK_LOG_WARNING(4164, Category, "BaseDownloader: File download process reached timeout",
        { "context->dataId", context->dataId });
}

// Shared by network and TLS errors. It changes the status only while Downloading, so the error Qt
// raises for our own abort() does not hide the real reason.
void BaseDownloader::markFailed(QNetworkReply *reply)
{
    BaseDownloadContext *context = m_downloads.value(reply);
    if (context && context->resource)
        setOutcome(context->resource, Failed, QStringLiteral("Connection error"), true);
}

void BaseDownloader::error_slot(QNetworkReply::NetworkError code)
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply) {
        VEK_LOG_DEBUG(4165, Category, "BaseDownloader: Network error but reply was already deleted");
        return;
    }
    // Qt's error text can quote the URL, so it is stripped of user information and query like the
    // logged URL itself.
    VEK_LOG_WARNING(4166, Category, "Error while downloading file", { "url", debugUrl(reply->url()) },
        { "error", enumKey(QNetworkReply::staticMetaObject, code, "NetworkError") },
        { "errorDetails", hideUrlUserInfo(reply->errorString(), reply->url(), LogUrlQuery::Drop) });
    markFailed(reply);
}

// Logs the errors and the peer's certificates, then marks the download failed. Nothing here calls
// ignoreSslErrors(), so Qt does not carry on with the connection.
void BaseDownloader::sslErrors_slot(QList<QSslError> errors)
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply) {
        VEK_LOG_DEBUG(4167, Category, "BaseDownloader: SSL error but reply was already deleted");
        return;
    }
    const QString url = debugUrl(reply->url());
    VEK_LOG_WARNING(4168, Category, "SSL errors while downloading file", { "url", url },
        { "count", QString::number(errors.size()) });

    const QList<QSslCertificate> chain = reply->sslConfiguration().peerCertificateChain();
    VEK_LOG_WARNING(4169, Category, "Certificate chain for the ssl error", { "url", url });
    for (qsizetype i = 0; i < chain.size(); ++i) {
        const QSslCertificate &cert = chain.at(i);
        VEK_LOG_WARNING(4170, Category, "Certificate chain item", { "cert", cert.toText() },
            { "index", QString::number(i) },
            { "digest", Log::debugText(cert.digest(QCryptographicHash::Md5).toHex()) },
            { "issuerOrganization", Log::debugText(cert.issuerInfo(QSslCertificate::Organization)) },
            { "issuerOrganizationalUnitName",
                Log::debugText(cert.issuerInfo(QSslCertificate::OrganizationalUnitName)) },
            { "issuerCommonName", Log::debugText(cert.issuerInfo(QSslCertificate::CommonName)) },
            { "subjectOrganization", Log::debugText(cert.subjectInfo(QSslCertificate::Organization)) },
            { "subjectOrganizationalUnitName",
                Log::debugText(cert.subjectInfo(QSslCertificate::OrganizationalUnitName)) },
            { "subjectCommonName", Log::debugText(cert.subjectInfo(QSslCertificate::CommonName)) });
    }
    for (const QSslError &error : errors) {
        VEK_LOG_WARNING(4171, Category, "SSL error", { "error", error.errorString() },
            { "errorCode", Log::debugText(error.error()) });
    }
    markFailed(reply);
}

// Releases running downloads at shutdown without going through finishDownload(). It has to run on
// the thread this object belongs to, as sendPostedEvents() requires. m_finalizing is set first so
// that the start calls delivered at the end are turned away by startDownload_slot() instead of
// opening new requests.
void BaseDownloader::finalize()
{
    m_finalizing = true;
    // The loop works on a copy and the map is emptied beforehand, so anything the aborts below set
    // off finds no context to act on while these are being deleted.
    const auto downloads = m_downloads;
    m_downloads.clear();
    for (auto it = downloads.cbegin(); it != downloads.cend(); ++it) {
        QNetworkReply *reply = it.key();
        BaseDownloadContext *context = it.value();
        detachReply(reply);
        reply->abort();
        reply->deleteLater();
        if (context->stallTimer) {
            context->stallTimer->stop();
            QObject::disconnect(context->stallConnection);
            delete context->stallTimer;
        }
        // Null when the download has no time limit, which delete accepts.
        delete context->timeoutTimer;
        delete context;
    }
    // Downloads handed over but not started yet are released now rather than lost with the event loop.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

} // namespace vek::core
