#include "common/rest/backend/restworker.h"

#include "common/workflow/workflowmanager.h"

#include <QMetaType>

namespace vek::rest {

RestWorker::RestWorker(workflow::WorkflowManager *manager, QObject *parent)
    : QObject(parent)
    , m_manager(manager)
{
    // So that the signal can be queued to a worker on another thread.
    qRegisterMetaType<socket_descriptor>("socket_descriptor");
    qRegisterMetaType<socket_descriptor>("vek::socket_descriptor");
}

RestWorker::~RestWorker() = default;

void RestWorker::newConnection_slot(socket_descriptor in_socket_descriptor)
{
    m_manager->runRestRequest(in_socket_descriptor);
}

} // namespace vek::rest
