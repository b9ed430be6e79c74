#pragma once

#include "common/base/downloadcontext.h"
#include "common/base/downloadoptions.h"
#include "common/base/downloadresource.h"
#include "common/base/eventloopthread.h"

#include <QList>
#include <QMap>
#include <QMutex>
#include <QNetworkReply>
#include <QReadWriteLock>
#include <QSslError>
#include <QUrl>

#include <memory>

class QNetworkAccessManager;

namespace vek {

// Downloads one resource per request into a caller's device, on a thread of its own. Start it before use;
// download() blocks its caller until the request has ended, downloadAsync() reports through
// downloadDone_signal, whose receiver owns the resource and its device; a receiver on another thread calls
// sanitizerAcquire(resource) first, as the queued hand-over is out of ThreadSanitizer's sight. Every attempt
// (restart, followed redirect) empties the device first, files and buffers by truncation, other devices by
// rewinding.
class HttpDownloader : public EventLoopThread
{
    Q_OBJECT

public:
    // Relative request URLs are resolved against baseUrl with "/" appended, so its last segment stays.
    explicit HttpDownloader(const QString &baseUrl);
    ~HttpDownloader() override;

    // Blocks until the request has ended; true only for a complete transfer with an HTTP status below
    // 400. The device stays the caller's. Never call it on the downloader's own thread.
    virtual bool download(const QUrl &url, QIODevice *device, const DownloadOptions &options = DownloadOptions());
    // Queues the request; the device passes to the resource that downloadDone_signal delivers, also when
    // the downloader stops first. False, with nothing taken, for a null device or a stopped downloader.
    bool downloadAsync(const QUrl &url, QIODevice *device, const DownloadOptions &options = DownloadOptions());

    // Period without progress after which a transfer counts as stalled, in ms.
    virtual int stallTimeout() const;

    QUrl baseUrl() const;

signals:
    void startDownload_signal(vek::DownloadContext *context);
    void downloadDone_signal(vek::DownloadResource *resource);
    // Blocks while the downloader runs: fills size with the bytes written so far to the file at filePath when
    // a request is writing it, else leaves it as it is. Answers 0 at once when no thread serves it.
    void getDownloadedSize_signal(QString filePath, qint64 *size);

private slots:
    void startDownload_slot(vek::DownloadContext *context);
    void downloadData_slot();
    void waitForDownloadFinished_slot();
    void downloadFinished_slot();
    void downloadProgress_slot(qlonglong bytesReceived, qlonglong bytesTotal);
    void error_slot(QNetworkReply::NetworkError code);
    void sslErrors_slot(QList<QSslError> errors);
    void getDownloadedSize_slot(QString filePath, qint64 *size);

protected:
    void prepare() override;
    // Ends every request still queued or under way as failed, so that no caller waits for ever.
    void finalize() override;

private:
    void answerDownloadedSize(const QString &filePath, qint64 *size);
    // The slots' work for a known reply; a null reply is one already released.
    void readData(QNetworkReply *reply);
    void progress(QNetworkReply *reply, qlonglong bytesReceived, qlonglong bytesTotal);
    void networkError(QNetworkReply *reply, QNetworkReply::NetworkError code);
    void sslFailure(QNetworkReply *reply, const QList<QSslError> &errors);
    void completeReply(QNetworkReply *reply);
    void stallDetected(DownloadContext *context);
    void timeLimitReached(DownloadContext *context);
    void refuseOversize(DownloadContext *context, QNetworkReply *reply);
    // Ends the request as failed for this reason, which the cancellation that follows does not replace.
    void abortRequest(DownloadContext *context, QNetworkReply *reply, const QString &reason);
    void markFailed(QNetworkReply *reply, const QString &text);
    void releaseReply(DownloadContext *context);
    void endRequest(DownloadContext *context);
    bool acceptsRequests() const;

    std::unique_ptr<QNetworkAccessManager> m_manager;
    QUrl m_baseUrl;
    mutable QReadWriteLock m_baseUrlLock;
    QMap<QNetworkReply *, DownloadContext *> m_contexts; // downloader's thread only
    QByteArray m_chunk; // copy buffer of the downloader's thread

    // Requests are queued under this mutex, and finalize() closes the queue under it, so a request is
    // either drained by finalize() or refused.
    mutable QMutex m_queueMutex;
    bool m_closed = false;
};

// True when the volume of path has strictly more than bytes free for this user; throws vek::Exception
// when the free space cannot be queried.
bool hasFreeSpace(quint64 bytes, const QString &path);

// Name of the operating system as the system reports it.
QString osName();

} // namespace vek
