#pragma once

#include "common/communication/basechannel.h"
#include "common/protocol/rest/BackendMsg.pb.h"

#include <QObject>

namespace vek::core {

class SyncFileScanResponser;

// Hands the finished result of a synchronous scan, which the host emits with the answer it built, over to
// the responder. Its signal reaches its slot, connected here.
class SyncFileScanMonitor : public QObject
{
    Q_OBJECT

public:
    explicit SyncFileScanMonitor(SyncFileScanResponser *responder, QObject *parent = nullptr);

Q_SIGNALS:
    void sendResult_signal(vek::communication::BaseChannel *channel, vek::protocol::BackendMsg *response);

public Q_SLOTS:
    void sendResult_slot(vek::communication::BaseChannel *channel, vek::protocol::BackendMsg *response);

private:
    SyncFileScanResponser *m_responder; // not owned
};

} // namespace vek::core
