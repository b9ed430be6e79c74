#include "core/agent/datachannelrequest.h"

#include "common/communication/basechannel.h"

#include <chrono>

namespace vek::core::communication {

DataChannelRequest::DataChannelRequest(QString agentId, QThread *thread)
    : m_agentId(std::move(agentId))
    , m_thread(thread)
{
}

// A channel that was delivered but never taken lives on the requester's thread or the server's, so it is
// released there rather than here.
DataChannelRequest::~DataChannelRequest()
{
    if (m_channel)
        m_channel->deleteLater();
}

vek::communication::BaseChannel *DataChannelRequest::waitForChannel(QDeadlineTimer deadline)
{
    std::unique_lock lock(m_mutex);
    const auto delivered = [this] { return m_channel != nullptr; };
    if (deadline.isForever())
        m_delivered.wait(lock, delivered);
    else
        m_delivered.wait_until(lock, deadline.deadline<std::chrono::steady_clock>(), delivered);
    return std::exchange(m_channel, nullptr);
}

bool DataChannelRequest::isDelivered() const
{
    std::lock_guard lock(m_mutex);
    return m_isDelivered;
}

void DataChannelRequest::deliver(vek::communication::BaseChannel *channel)
{
    std::lock_guard lock(m_mutex);
    m_channel = channel;
    m_isDelivered = true;
    m_delivered.notify_all();
}

} // namespace vek::core::communication
