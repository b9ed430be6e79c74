#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QMap>
#include <QMetaObject>
#include <QString>

class QNetworkReply;
class QTimer;

namespace vek::core {

class BaseDownloadResource;

// One download of a file to scan. The caller fills the request part; once handed to the downloader, the
// downloader owns the context and releases it when the download ends.
struct BaseDownloadContext
{
    QString dataId;
    QMap<QByteArray, QByteArray> headers;
    QByteArray verb = QByteArrayLiteral("GET");
    QIODevice *body = nullptr; // not owned
    qint32 stallTimeoutMs = -1;
    qint32 maxRestarts = -1;
    qint64 timeoutMinutes = 0;
    qint32 maxRedirects = -1;
    // Bound on a body whose length is announced neither by the server nor by the caller; -1 selects
    // BaseDownloader::DefaultMaxUnannouncedBytes.
    qint64 maxUnannouncedBytes = -1;
    qint64 startTime = 0; // ms since the epoch
    QNetworkReply *reply = nullptr;
    BaseDownloadResource *resource = nullptr; // not owned
    qint32 redirectCount = 0;
    qint32 restartCount = 0;
    QTimer *stallTimer = nullptr;
    QTimer *timeoutTimer = nullptr;
    QMetaObject::Connection stallConnection;
    qint64 progressMark = 0;
};

} // namespace vek::core
