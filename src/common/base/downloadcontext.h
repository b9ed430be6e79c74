#pragma once

#include "common/base/downloadoptions.h"
#include "common/base/downloadresource.h"

#include <QMetaObject>
#include <QTimer>

#include <condition_variable>
#include <memory>
#include <mutex>

class QNetworkReply;

namespace vek {

// The state of one request of vek::HttpDownloader. Apart from the end flag and the wait condition it is
// touched only on the downloader's thread while the request is under way.
struct DownloadContext
{
    // Which completion ends the request: the synchronous waiter or the downloadDone_signal.
    enum class FinishedSlot { WaitForDownloadFinished, DownloadFinished };

    DownloadContext(const QUrl &url, QIODevice *device, const DownloadOptions &options, FinishedSlot finishedSlot)
        : options(options)
        , resource(std::make_unique<DownloadResource>(url, device))
        , finishedSlot(finishedSlot)
    {
    }
    DownloadContext(const DownloadContext &) = delete;
    DownloadContext &operator=(const DownloadContext &) = delete;

    DownloadOptions options;
    std::unique_ptr<DownloadResource> resource;
    FinishedSlot finishedSlot;

    // The end of a synchronous request is recorded under the mutex the waiter uses, so that a wake-up
    // that comes before the waiter waits is not lost. Standard primitives rather than Qt's, so that
    // ThreadSanitizer sees the hand-over of the finished request to the waiter.
    std::mutex mutex;
    std::condition_variable waitCondition;
    bool ended = false;

    QNetworkReply *reply = nullptr; // null between attempts
    // Receives the current reply's signals (downloader's thread); with a receiver of its own per reply a
    // handler knows its reply without a search among the connections of every request in flight.
    QObject *replyLink = nullptr;
    qint32 redirectCount = 0;
    qint32 retryCount = 0;
    std::unique_ptr<QTimer> stallTimer; // created and deleted on the downloader's thread
    QMetaObject::Connection stallConnection;
    std::unique_ptr<QTimer> limitTimer; // the options' time limit; as stallTimer, on the downloader's thread
    qint64 progressMark = 0;
    // Set when the downloader itself aborts the reply (a final stall, a failed write): the reason stays the
    // request's error text, and the short transfer that follows is no size mismatch.
    QString abortReason;
};

} // namespace vek
