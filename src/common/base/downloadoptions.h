#pragma once

#include <QByteArray>
#include <QMap>

class QIODevice;

namespace vek {

// How one download is sent and watched; copied into the request when it is queued.
struct DownloadOptions
{
    QMap<QByteArray, QByteArray> rawHeaders;
    QByteArray verb = QByteArrayLiteral("GET");
    QIODevice *body = nullptr; // not owned; rewound before every attempt
    qint32 stallTimeout = -1; // ms; -1: the downloader's stallTimeout()
    qint32 maxRetries = -1; // restarts after a stall or a size mismatch; -1: 3
    bool *stalled = nullptr; // optional: true when a stall has used up the restarts
    // Bytes the target may take; a body that would pass them fails the download, and the target is
    // emptied (a file target removed). -1: no bound.
    qint64 maxSize = -1;
    // ms the whole request may take, restarts and redirects included; a request still under way then fails
    // as timed out. -1: no limit.
    qint32 timeLimit = -1;
};

} // namespace vek
