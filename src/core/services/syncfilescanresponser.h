#pragma once

#include "common/communication/basechannel.h"
#include "common/protocol/rest/BackendMsg.pb.h"
#include "core/services/syncfilescaninfo.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>

namespace vek {
class ServiceRegistry;
}

namespace vek::core {

// Ends the waiting synchronous scans on the responder's thread: sends a scan's answer on its REST channel and
// closes the channel, answers 408 when the client's waiting time ran out, and cancels the scan when the
// client went away. Its signals reach the slots of the same name, connected here.
class SyncFileScanResponser : public QObject
{
    Q_OBJECT

public:
    explicit SyncFileScanResponser(ServiceRegistry *registry, QObject *parent = nullptr);

    // From any thread. The channel passes to the responder's thread, the message to the channel's send.
    void sendResult(communication::BaseChannel *channel, protocol::BackendMsg *message);

    // A new message the caller owns.
    static protocol::BackendMsg *buildRestResponse(
        qint32 code, const QByteArray &body, bool last, const QMap<QString, QString> &headers);

Q_SIGNALS:
    void timeout_signal(vek::core::SyncFileScanInfo *info);
    void handleDisconnected_signal(vek::core::SyncFileScanInfo *info);
    void sendResult_signal(vek::communication::BaseChannel *channel, vek::protocol::BackendMsg *message);

public Q_SLOTS:
    void handleDisconnected_slot(vek::core::SyncFileScanInfo *info);
    void sendResult_slot(vek::communication::BaseChannel *channel, vek::protocol::BackendMsg *message);
    void timeout_slot(vek::core::SyncFileScanInfo *info);

private:
    ServiceRegistry *m_registry; // not owned
};

} // namespace vek::core
