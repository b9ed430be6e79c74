#include "common/base/batchedread.h"

#include <QNetworkReply>
#include <QTimer>

#include <memory>

namespace vek {

QMetaObject::Connection connectBatchedRead(QNetworkReply *reply, const QObject *receiver, qint64 batchBytes,
    std::chrono::milliseconds delay, const std::function<void()> &read)
{
    // One delayed call at a time per reply; the flag lives as long as the connection or that call.
    auto pending = std::make_shared<bool>(false);
    return QObject::connect(
        reply, &QIODevice::readyRead, receiver,
        [reply, receiver, batchBytes, delay, read, pending] {
            if (reply->bytesAvailable() >= batchBytes) {
                read();
                return;
            }
            if (*pending)
                return;
            *pending = true;
            QTimer::singleShot(delay, receiver, [read, pending] {
                *pending = false;
                read();
            });
        },
        Qt::DirectConnection);
}

} // namespace vek
