#include "common/base/batchedread.h"

#include "common/base/sanitizerannotations.h"

#include <QNetworkReply>
#include <QTimer>

#include <memory>

namespace vek {

namespace {

// The readyRead slot. Qt may destroy it, once disconnected, on whichever thread next tidies the reply's
// connections, ordered by Qt's own locks, which ThreadSanitizer cannot see: each use on the reply's thread
// ends with a release that the destruction acquires.
struct BatchedReadSlot
{
    BatchedReadSlot(QNetworkReply *reply, const QObject *receiver, qint64 batchBytes,
        std::chrono::milliseconds delay, const std::function<void()> &read)
        : reply(reply)
        , receiver(receiver)
        , batchBytes(batchBytes)
        , delay(delay)
        , read(read)
        , pending(std::make_shared<bool>(false))
    {
    }
    BatchedReadSlot(const BatchedReadSlot &) = default;
    BatchedReadSlot(BatchedReadSlot &&) = default;
    BatchedReadSlot &operator=(const BatchedReadSlot &) = delete;
    BatchedReadSlot &operator=(BatchedReadSlot &&) = delete;
    ~BatchedReadSlot()
    {
        if (pending) // null once moved from
            sanitizerAcquire(pending.get());
    }

    void operator()() const
    {
        readOrDelay();
        sanitizerRelease(pending.get());
    }

    void readOrDelay() const
    {
        if (reply->bytesAvailable() >= batchBytes) {
            read();
            return;
        }
        if (*pending)
            return;
        *pending = true;
        QTimer::singleShot(delay, receiver, [read = read, pending = pending] {
            *pending = false;
            read();
        });
    }

    QNetworkReply *reply;
    const QObject *receiver;
    qint64 batchBytes;
    std::chrono::milliseconds delay;
    std::function<void()> read;
    // One delayed call at a time per reply; the flag lives as long as the connection or that call.
    std::shared_ptr<bool> pending;
};

} // namespace

QMetaObject::Connection connectBatchedRead(QNetworkReply *reply, const QObject *receiver, qint64 batchBytes,
    std::chrono::milliseconds delay, const std::function<void()> &read)
{
    BatchedReadSlot slot(reply, receiver, batchBytes, delay, read);
    const std::shared_ptr<bool> key = slot.pending;
    QMetaObject::Connection connection
        = QObject::connect(reply, &QIODevice::readyRead, receiver, std::move(slot), Qt::DirectConnection);
    sanitizerRelease(key.get()); // the slot as connected
    return connection;
}

} // namespace vek
