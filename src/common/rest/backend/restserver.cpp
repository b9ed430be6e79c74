#include "common/rest/backend/restserver.h"

#include "common/communication/acceptretry.h"
#include "common/log/log.h"
#include "common/rest/backend/restworker.h"

#include <QHostAddress>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace vek::rest {

RestServer::RestServer(RestWorker *worker, QObject *parent)
    : QTcpServer(parent)
    , m_worker(worker)
{
    connect(worker, &RestWorker::newConnection_signal, worker, &RestWorker::newConnection_slot);
    communication::resumeAcceptingAfterErrors(this, [](const QString &error, int retryMs) {
        VEK_LOG_WARNING(2914, "common.rest", "REST listener cannot accept connections, retrying", { "error", error },
            { "retryMs", QString::number(retryMs) });
    });
}

RestServer::~RestServer() = default;

bool RestServer::listenOnLoopback(quint16 port)
{
    // The front end opens connections in bursts; with Qt's backlog of 50 the kernel drops handshakes of a
    // burst and those peers wait seconds for a retransmission before they are handed over.
    setListenBacklogSize(1024);
    if (!listen(QHostAddress::LocalHost, port))
        return false;
    // A connection is handed over once its first bytes are there, so its executor reads them at once
    // instead of sleeping until the front end's handler has sent them. A peer that stays silent is
    // handed over all the same after about a second, and is given up as before.
    const int seconds = 1;
    ::setsockopt(int(socketDescriptor()), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
    return true;
}

void RestServer::incomingConnection(qintptr socketDescriptor)
{
    emit m_worker->newConnection_signal(socketDescriptor);
}

} // namespace vek::rest
