#include "common/base/batchedread.h"

#include "common/base/sanitizerannotations.h"

#include <QNetworkReply>
#include <QTimer>

#include <memory>

namespace vek {

namespace {

// The readyRead slot. Qt may destroy it, once disconnected, on whichever thread next tidies the reply's
// connections, ordered by Qt's own locks, which ThreadSanitizer cannot see: its construction and each use
// on the reply's thread end with a release on its address, which the destruction acquires before it reads
// anything of it.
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
    BatchedReadSlot(const BatchedReadSlot &other)
        : reply(other.reply)
        , receiver(other.receiver)
        , batchBytes(other.batchBytes)
        , delay(other.delay)
        , read(other.read)
        , pending(other.pending)
    {
        sanitizerRelease(this);
    }
    BatchedReadSlot(BatchedReadSlot &&other) noexcept
        : reply(other.reply)
        , receiver(other.receiver)
        , batchBytes(other.batchBytes)
        , delay(other.delay)
        , read(std::move(other.read))
        , pending(std::move(other.pending))
    {
        sanitizerRelease(this);
    }
    BatchedReadSlot &operator=(const BatchedReadSlot &) = delete;
    BatchedReadSlot &operator=(BatchedReadSlot &&) = delete;
    ~BatchedReadSlot() { sanitizerAcquire(this); }

    void operator()() const
    {
        readOrDelay();
        sanitizerRelease(this);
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
    return QObject::connect(reply, &QIODevice::readyRead, receiver,
        BatchedReadSlot(reply, receiver, batchBytes, delay, read), Qt::DirectConnection);
}

} // namespace vek
