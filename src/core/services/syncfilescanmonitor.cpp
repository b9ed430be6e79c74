/*
 * Relays a scan's answer through its own signal and slot to the responder; an emission from
 * another thread is first queued to the monitor's thread.
 */
#include "core/services/syncfilescanmonitor.h"

#include "core/services/syncfilescanresponser.h"

namespace vek::core {

SyncFileScanMonitor::SyncFileScanMonitor(SyncFileScanResponser *responder, QObject *parent)
    : QObject(parent)
    , m_responder(responder)
{
    // Queued delivery needs this pointer type registered beforehand.
    qRegisterMetaType<vek::protocol::BackendMsg *>();
    connect(this, &SyncFileScanMonitor::sendResult_signal, this, &SyncFileScanMonitor::sendResult_slot);
}

void SyncFileScanMonitor::sendResult_slot(communication::BaseChannel *channel, protocol::BackendMsg *response)
{
    m_responder->sendResult(channel, response);
}

} // namespace vek::core
