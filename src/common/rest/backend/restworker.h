#pragma once

#include "common/workflow/socketdescriptor.h"

#include <QObject>

namespace vek::workflow {
class WorkflowManager;
}

namespace vek::rest {

// The bridge from an accepted REST connection to the executor owner.
class RestWorker : public QObject
{
    Q_OBJECT

public:
    explicit RestWorker(workflow::WorkflowManager *manager, QObject *parent = nullptr);
    ~RestWorker() override;

signals:
    void newConnection_signal(vek::socket_descriptor in_socket_descriptor);

public slots:
    // Starts the connection's executor and returns at once.
    void newConnection_slot(vek::socket_descriptor in_socket_descriptor);

private:
    workflow::WorkflowManager *m_manager;
};

} // namespace vek::rest
