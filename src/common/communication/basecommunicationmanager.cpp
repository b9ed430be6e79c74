#include "common/communication/basecommunicationmanager.h"

#include "common/communication/updatetime_p.h"
#include "common/log/log.h"

#include <QIODevice>

namespace vek::communication {

namespace {
constexpr const char *Category = "common.communication";
}

BaseCommunicationManager::BaseCommunicationManager()
    : updateTime(new UpdateTime)
{
    updateTime->start();
    connect(this, &BaseCommunicationManager::sendMessage_signal, this, &BaseCommunicationManager::sendMessage_slot);
}

BaseCommunicationManager::~BaseCommunicationManager()
{
    // Stopped first: an update still queued there would otherwise write to a channel deleted below.
    updateTime->stopAndWait();
    // Closing a device on deletion signals a disconnect, which must not come back here.
    for (BaseChannel *channel : std::as_const(channels))
        disconnect(channel, nullptr, this, nullptr);
    qDeleteAll(channels);
    delete updateTime;
}

BaseChannel::Id BaseCommunicationManager::addChannel(BaseChannel *channel)
{
    const BaseChannel::Id id = channel->id();
    channels.insert(id, channel);
    connect(channel, &BaseChannel::disconnected_signal, this, &BaseCommunicationManager::clientDisconnected);
    VEK_LOG_DEBUG(23, Category, "Add channel", { "id", id });
    updateTime->addSocketChannelMap(channel->device(), channel);
    connect(channel->device(), &QIODevice::readyRead, updateTime, &UpdateTime::update_slot);
    return id;
}

void BaseCommunicationManager::clientDisconnected()
{
    auto *channel = qobject_cast<BaseChannel *>(sender());
    if (!channel)
        return;
    const BaseChannel::Id id = channel->id();
    VEK_LOG_DEBUG(27, Category, "Client disconnected", { "id", id });
    updateTime->removeSocketChannelMap(channel->device());
    // A channel that was replaced under its id must not take its successor's entry with it.
    auto entry = channels.find(id);
    if (entry != channels.end() && entry.value() == channel)
        channels.erase(entry);
    channel->deleteLater();
}

void BaseCommunicationManager::sendMessage_slot(BaseChannel::Id target, google::protobuf::Message *message)
{
    VEK_LOG_DEBUG(25, Category, "Send message", { "target", target });
    if (BaseChannel *channel = channels.value(target)) {
        channel->send_slot(message);
        return;
    }
    VEK_LOG_WARNING(26, Category, "Trying to send message to disconnected channel", { "target", target });
    delete message;
}

} // namespace vek::communication
