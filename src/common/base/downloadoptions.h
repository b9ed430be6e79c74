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
};

} // namespace vek
