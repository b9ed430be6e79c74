#include "common/communication/acceptretry.h"

#include <QTcpServer>
#include <QTimer>

namespace vek::communication {

void resumeAcceptingAfterErrors(QTcpServer *server, std::function<void(const QString &error, int retryMs)> report)
{
    // Queued, so nothing more runs inside the failing accept while descriptors are short.
    QObject::connect(
        server, &QTcpServer::acceptError, server,
        [server, report = std::move(report)] {
            report(server->errorString(), AcceptRetryMs);
            QTimer::singleShot(AcceptRetryMs, server, &QTcpServer::resumeAccepting);
        },
        Qt::QueuedConnection);
}

} // namespace vek::communication
