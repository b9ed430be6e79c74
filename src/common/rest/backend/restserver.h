#pragma once

#include <QTcpServer>

namespace vek::rest {

class RestWorker;

// The back-end listener of the front end's script handler: IPv4 loopback only, so nothing off the machine
// reaches it and every peer has an address. Accepted descriptors go to the worker as they are, without a
// socket object, since the REST channel works on the raw descriptor.
class RestServer : public QTcpServer
{
    Q_OBJECT

public:
    // Connects the worker's signal to its slot; the worker must outlive the server.
    explicit RestServer(RestWorker *worker, QObject *parent = nullptr);
    ~RestServer() override;

    // Port 0: the OS chooses; serverPort() tells which.
    bool listenOnLoopback(quint16 port = 0);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    RestWorker *m_worker;
};

} // namespace vek::rest
