#pragma once

#include <QMetaObject>

#include <chrono>
#include <functional>

class QNetworkReply;
class QObject;

namespace vek {

// Connects a reply's readyRead to read, called on the reply's thread once the reply holds batchBytes or
// more, or delay after a smaller amount arrived (a slow or stalled sender's bytes still reach the target).
// Qt announces a TLS download in blocks of a few KiB, and with a bounded read buffer every read() wakes
// its HTTP thread to fetch more, so reading in batches saves several wake-ups per block. The delayed call
// runs with receiver as its context and must check that the reply is still the one it reads: it may come
// after the reply was detached. The reader drains what is left when the reply finishes.
QMetaObject::Connection connectBatchedRead(QNetworkReply *reply, const QObject *receiver, qint64 batchBytes,
    std::chrono::milliseconds delay, const std::function<void()> &read);

} // namespace vek
