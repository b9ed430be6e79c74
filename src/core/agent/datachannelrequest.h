#pragma once

#include <QDeadlineTimer>
#include <QString>

#include <condition_variable>
#include <mutex>

class QThread;

namespace vek::communication {
class BaseChannel;
}

namespace vek::core::communication {

// A requester's wait for the data channel that it asked an agent to open. The agent server delivers the
// channel, already moved to the requester's thread unless it is local; the requester then owns it. The
// requester removes the request from the server before it destroys it.
class DataChannelRequest
{
public:
    // agentId: the agent the request was sent to; thread: the requester's thread, which is to own the channel.
    DataChannelRequest(QString agentId, QThread *thread);
    ~DataChannelRequest();
    DataChannelRequest(const DataChannelRequest &) = delete;
    DataChannelRequest &operator=(const DataChannelRequest &) = delete;

    const QString &agentId() const { return m_agentId; }
    QThread *thread() const { return m_thread; }

    // The delivered channel, which the caller then owns; waits for it until the deadline, and null when none
    // came. A channel delivered before the call is returned at once.
    vek::communication::BaseChannel *waitForChannel(QDeadlineTimer deadline);

    // Agent server: whether a channel was delivered already (a request takes one channel only).
    bool isDelivered() const;
    // Agent server: stores the channel and wakes the requester.
    void deliver(vek::communication::BaseChannel *channel);

private:
    const QString m_agentId;
    QThread *const m_thread;
    // The requester checks for a channel and starts its wait under this mutex, so that a delivery cannot
    // fall between the two.
    mutable std::mutex m_mutex;
    std::condition_variable m_delivered;
    vek::communication::BaseChannel *m_channel = nullptr;
    bool m_isDelivered = false;
};

} // namespace vek::core::communication
