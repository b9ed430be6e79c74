#include "common/rest/backend/restserver.h"

#include "common/rest/backend/restworker.h"

#include <QHostAddress>

namespace vek::rest {

RestServer::RestServer(RestWorker *worker, QObject *parent)
    : QTcpServer(parent)
    , m_worker(worker)
{
    connect(worker, &RestWorker::newConnection_signal, worker, &RestWorker::newConnection_slot);
}

RestServer::~RestServer() = default;

bool RestServer::listenOnLoopback(quint16 port)
{
    return listen(QHostAddress::LocalHost, port);
}

void RestServer::incomingConnection(qintptr socketDescriptor)
{
    emit m_worker->newConnection_signal(socketDescriptor);
}

} // namespace vek::rest
