#pragma once

#include "common/base/eventloopthread.h"
#include "core/services/basedownloadcontext.h"
#include "core/services/basedownloadresource.h"

#include <QList>
#include <QMap>
#include <QNetworkReply>
#include <QSslError>

#include <chrono>
#include <memory>

class QNetworkAccessManager;

namespace vek {
class Clock;
}

namespace vek::core {

// Fetches files to scan over HTTP or HTTPS on a thread of its own, any number at once, each into the
// caller's device. Hand a filled context over with startDownload_signal; the outcome arrives in its
// resource. Start the thread before handing anything over.
class BaseDownloader : public EventLoopThread
{
    Q_OBJECT

public:
    // Bound on a body whose length nobody announced: the default largest download a workflow accepts.
    static constexpr qint64 DefaultMaxUnannouncedBytes = 200 * 1024 * 1024;

    // minute and clock let tests shorten the overall time limit and move the time it is checked against.
    explicit BaseDownloader(
        std::chrono::milliseconds minute = std::chrono::minutes(1), const Clock *clock = nullptr);
    ~BaseDownloader() override;

    // Cancels the download of the scan with this data id; false when there is none under way. Safe on any
    // thread, the downloader's own included.
    bool cancelDownload(const QString &dataId);

signals:
    void startDownload_signal(vek::core::BaseDownloadContext *context);
    void cancelDownload_signal(QString dataId, bool &result);

public slots:
    void startDownload_slot(vek::core::BaseDownloadContext *context);
    void downloadData_slot();
    void downloadFinished_slot();
    void downloadProgress_slot(qlonglong bytesReceived, qlonglong bytesTotal);
    void updateFileSize_slot();
    void cancelDownload_slot(QString dataId, bool &result);
    void downloadTimeout_slot();
    void error_slot(QNetworkReply::NetworkError code);
    void sslErrors_slot(QList<QSslError> errors);

protected:
    bool event(QEvent *event) override;
    void finalize() override;
    // Ends a download: length check, final log, timers, closing the device, releasing the context.
    virtual void finishDownload(vek::core::BaseDownloadContext *context);

private:
    void detachReply(QNetworkReply *reply);
    // Writes what a 200 reply holds while its download runs; a failed write ends the download. Another
    // answer whose body is past small is ended at its status.
    void writeData(QNetworkReply *reply);
    enum class ChunkResult { Written, Failed, PastBound };
    // Writes what the reply holds, up to 1 GiB, as one chunk under the resource's lock. A body whose length
    // nobody announced is written up to its bound; PastBound when the reply holds more beyond it.
    ChunkResult writeChunk(BaseDownloadContext *context, QNetworkReply *reply);
    void refuseOversize(BaseDownloadContext *context, QNetworkReply *reply);
    // Ends an answer other than 200 whose body is not small at its status, reading nothing more of it: a
    // redirect is followed, anything else fails as an error answer does.
    void endAtStatus(QNetworkReply *reply);
    static bool isRedirect(const QNetworkReply *reply);
    // Ends the reply's attempt: a redirect is followed, anything else finishes the download.
    void endAttempt(BaseDownloadContext *context, QNetworkReply *reply);
    void stallDetected(BaseDownloadContext *context);
    void markFailed(QNetworkReply *reply);
    qint64 timeLimitMs(const BaseDownloadContext *context) const;

    std::unique_ptr<QNetworkAccessManager> m_manager;
    QMap<QNetworkReply *, BaseDownloadContext *> m_downloads; // downloader's thread only
    const std::chrono::milliseconds m_minute;
    const Clock *m_clock;
    bool m_finalizing = false; // downloader's thread only
    QByteArray m_readBuffer; // downloader's thread only
};

} // namespace vek::core
