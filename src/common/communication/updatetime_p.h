#pragma once

#include "common/base/eventloopthread.h"

#include <QMap>
#include <QReadWriteLock>

class QIODevice;

namespace vek::communication {

class BaseChannel;

// Keeps the time of each managed channel's latest data current from a thread of its own, so that the
// channels' threads pay nothing for it.
class UpdateTime : public EventLoopThread
{
    Q_OBJECT

public:
    bool isMapped(const QIODevice *socket) const;

public Q_SLOTS:
    // Connected queued to each managed device's readyRead. The sending device may be gone by now: it is
    // used only as a key.
    void update_slot();
    void addSocketChannelMap(QIODevice *socket, BaseChannel *channel);
    void removeSocketChannelMap(QIODevice *socket);

private:
    mutable QReadWriteLock m_lock;
    QMap<const QObject *, BaseChannel *> m_socketChannelMap;
};

} // namespace vek::communication
