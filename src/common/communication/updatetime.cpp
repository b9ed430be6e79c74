/*
 * Maps each managed device to its channel and, when a device signals, refreshes that channel's
 * last message time. Lookups share the read lock, while adding and removing an entry take the
 * write lock.
 */
#include "common/communication/updatetime_p.h"

#include "common/base/sanitizerannotations.h"
#include "common/communication/basechannel.h"

#include <QIODevice>

namespace vek::communication {

bool UpdateTime::isMapped(const QIODevice *socket) const
{
    QReadLocker lock(&m_lock);
    const SanitizerLockScope scope(&m_lock);
    return m_socketChannelMap.contains(socket);
}

void UpdateTime::update_slot()
{
    // sender() is only compared: a device deleted after it signalled is no longer in the map.
    const QObject *device = sender();
    QReadLocker lock(&m_lock);
    const SanitizerLockScope scope(&m_lock);
    // A device no longer mapped yields null, so a late signal is dropped. The lock is held during
    // the call, so removeSocketChannelMap() waits until the channel has been used.
    if (BaseChannel *channel = m_socketChannelMap.value(device))
        channel->updateLastMessageTime();
}

void UpdateTime::addSocketChannelMap(QIODevice *socket, BaseChannel *channel)
{
    QWriteLocker lock(&m_lock);
    const SanitizerLockScope scope(&m_lock);
    m_socketChannelMap.insert(socket, channel);
}

void UpdateTime::removeSocketChannelMap(QIODevice *socket)
{
    QWriteLocker lock(&m_lock);
    const SanitizerLockScope scope(&m_lock);
    m_socketChannelMap.remove(socket);
}

} // namespace vek::communication
