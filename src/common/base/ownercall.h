#pragma once

#include "common/base/sanitizerannotations.h"

#include <QEvent>
#include <QObject>
#include <QPointer>

namespace vek {

// A public method of an object that owns its state on one thread: run the slot directly when `direct`
// (the caller is on the owner thread, or the owner thread does not run), else emit the signal that carries
// the call over a blocking queued connection. A blocking queued call orders the two threads inside Qt,
// where ThreadSanitizer cannot see it: the caller marks its side here, the owner its side in
// ownerEvent(). Arguments the slot takes by non-const reference are its out-parameters.
template <class Owner, class Slot, class Signal, class... Args>
void callOnOwner(Owner *owner, bool direct, Slot slot, Signal signal, Args &&...args)
{
    if (direct) {
        (owner->*slot)(args...);
        return;
    }
    const SanitizerCallerHop hop(owner);
    emit(owner->*signal)(args...);
}

// The owner's side of callOnOwner(), called from the owner's event() override with its base handler: Qt
// unpacks a queued call's arguments before the slot and reads its return slot after it, so the hop spans
// the whole call (unless the call deleted the owner).
template <class BaseEvent> bool ownerEvent(QObject *owner, QEvent *event, BaseEvent baseEvent)
{
#ifdef VEK_TSAN_ANNOTATIONS
    if (event->type() == QEvent::MetaCall) {
        sanitizerAcquire(owner);
        const QPointer<QObject> alive(owner);
        const bool handled = baseEvent(event);
        if (alive)
            sanitizerRelease(owner);
        return handled;
    }
#else
    (void)owner;
#endif
    return baseEvent(event);
}

} // namespace vek
