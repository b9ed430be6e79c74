#pragma once

#include <QIODevice>
#include <QReadWriteLock>
#include <QString>
#include <QUrl>

namespace vek::core {

// The caller's record of one download of a file to scan: where the bytes go and how it ended. The
// downloader writes the device, the counters, status and error under lock, so that the caller may read
// them on another thread while the download runs.
class BaseDownloadResource
{
public:
    BaseDownloadResource() = default;
    virtual ~BaseDownloadResource();
    BaseDownloadResource(const BaseDownloadResource &) = delete;
    BaseDownloadResource &operator=(const BaseDownloadResource &) = delete;

    // Called on the downloader's thread at the start of every attempt, without the lock held. It must
    // leave status 0, an empty error, bytesWritten 0, an empty device ready for writing and the caller's
    // expected size (or -1).
    virtual void reset() = 0;

    QUrl url;
    QIODevice *device = nullptr; // not owned
    qint64 expectedSize = -1;
    qint64 bytesWritten = 0;
    QReadWriteLock lock;
    qint32 status = 0; // 0 downloading, 1 success, 2 timeout, 3 failed, 4 cancelled
    QString error;
};

} // namespace vek::core
