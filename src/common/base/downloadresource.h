#pragma once

#include <QIODevice>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <memory>

namespace vek {

// The outcome of one download. It owns the target device until the device is detached; whoever
// receives the resource owns both.
struct DownloadResource
{
    DownloadResource(const QUrl &url, QIODevice *device)
        : url(url)
        , device(device)
    {
    }
    DownloadResource(const DownloadResource &) = delete;
    DownloadResource &operator=(const DownloadResource &) = delete;

    // Gives the device back to the caller; the resource no longer deletes it.
    QIODevice *detachDevice() { return device.release(); }

    QUrl url; // the resolved URL, then each followed redirect target
    std::unique_ptr<QIODevice> device;
    bool failed = false;
    QString errorText;
    qint64 writtenBytes = 0; // in the current attempt
    QVariant httpStatus; // set when the download has ended
};

} // namespace vek
