/*
 * Copies the fields of each internal event into a list under a mutex, so other threads can read
 * them while the receiver's thread handles events.
 */
#include "fakes/recordingreceiver.h"

#include "common/base/vekevent.h"

#include <QCoreApplication>
#include <QStringList>

namespace vek::test {

bool RecordingReceiver::event(QEvent *event)
{
    if (event->type() != VEKEvent::EventType)
        return QObject::event(event);
    const auto *internal = static_cast<const VEKEvent *>(event);
    const QMutexLocker locker(&m_mutex);
    // Qt deletes a posted event once it is delivered, so the fields are copied and the event
    // pointer is not kept.
    m_events.append({ internal->name, internal->topic, internal->data, internal->sender });
    return true;
}

void RecordingReceiver::deliverPosted()
{
    QCoreApplication::sendPostedEvents(this, VEKEvent::EventType);
}

QList<RecordingReceiver::Event> RecordingReceiver::events() const
{
    const QMutexLocker locker(&m_mutex);
    return m_events;
}

QStringList RecordingReceiver::names() const
{
    QStringList names;
    // events() locks for itself and returns a copy, so the loop runs without the lock.
    for (const Event &event : events())
        names.append(event.name);
    return names;
}

void RecordingReceiver::clear()
{
    const QMutexLocker locker(&m_mutex);
    m_events.clear();
}

} // namespace vek::test
