#pragma once

#include "common/communication/basechannel.h"

#include <QMap>
#include <QObject>

namespace vek::communication {

class UpdateTime;

// Keeps the open channels by id, drops a channel when its peer goes, sends messages to channels named by
// id, and has each channel's time of latest data kept current. The base of the agent server; it and its
// channels belong to the thread that created it.
class BaseCommunicationManager : public QObject
{
    Q_OBJECT

public:
    BaseCommunicationManager();
    ~BaseCommunicationManager() override;

    // Takes ownership of the channel, which replaces any channel of the same id in the map.
    BaseChannel::Id addChannel(BaseChannel *channel);

Q_SIGNALS:
    // For other threads: delivered to sendMessage_slot on the manager's thread.
    void sendMessage_signal(vek::communication::BaseChannel::Id target, google::protobuf::Message *message);

public Q_SLOTS:
    // Sends on the channel named target, or drops the message; takes ownership of it.
    void sendMessage_slot(vek::communication::BaseChannel::Id target, google::protobuf::Message *message);

protected Q_SLOTS:
    void clientDisconnected();

protected:
    QMap<BaseChannel::Id, BaseChannel *> channels;
    UpdateTime *updateTime;
};

} // namespace vek::communication
