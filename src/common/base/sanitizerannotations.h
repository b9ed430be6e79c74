#pragma once

#if defined(__SANITIZE_THREAD__)
#define VEK_TSAN_ANNOTATIONS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEK_TSAN_ANNOTATIONS 1
#endif
#endif

#ifdef VEK_TSAN_ANNOTATIONS
#include <sanitizer/tsan_interface.h>
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

#include <QMetaObject>
#include <QObject>

#include <condition_variable>
#include <mutex>

namespace vek {

// Qt is built without ThreadSanitizer, so the orderings that its read-write lock and the end of a QThread
// give are invisible to it, and it reports the data they guard as racing. These mark such an ordering by
// hand: what a thread did before sanitizerRelease(x) happens before what another thread does after a later
// sanitizerAcquire(x). They do nothing in other builds.
inline void sanitizerRelease(const void *address)
{
#ifdef VEK_TSAN_ANNOTATIONS
    __tsan_release(const_cast<void *>(address));
#else
    (void)address;
#endif
}

inline void sanitizerAcquire(const void *address)
{
#ifdef VEK_TSAN_ANNOTATIONS
    __tsan_acquire(const_cast<void *>(address));
#else
    (void)address;
#endif
}

// Held for as long as a QReadWriteLock is held: marks the ordering the lock gives.
class SanitizerLockScope
{
public:
    explicit SanitizerLockScope(const void *lock)
        : m_lock(lock)
    {
        sanitizerAcquire(m_lock);
    }
    ~SanitizerLockScope() { sanitizerRelease(m_lock); }
    SanitizerLockScope(const SanitizerLockScope &) = delete;
    SanitizerLockScope &operator=(const SanitizerLockScope &) = delete;

private:
    const void *m_lock;
};

// The caller's side of a blocking queued call, which Qt orders with a semaphore the tool cannot see: what
// the caller did before is published to the receiver, the caller's own part of the hand-over (the call
// event and the slot object Qt builds) is left out of the record, and the receiver's results are taken
// once the call returns. The receiver takes the caller's side before it reads anything of the call.
class SanitizerCallerHop
{
public:
    explicit SanitizerCallerHop(const void *key)
        : m_key(key)
    {
        sanitizerRelease(m_key);
#ifdef VEK_TSAN_ANNOTATIONS
        __tsan_ignore_thread_begin();
#endif
    }
    ~SanitizerCallerHop()
    {
#ifdef VEK_TSAN_ANNOTATIONS
        __tsan_ignore_thread_end();
#endif
        sanitizerAcquire(m_key);
    }
    SanitizerCallerHop(const SanitizerCallerHop &) = delete;
    SanitizerCallerHop &operator=(const SanitizerCallerHop &) = delete;

private:
    const void *m_key;
};

// Runs work on the receiver's thread and waits for it. Not a blocking queued call: Qt reads that call's
// return slot on the caller's stack after the work, out of the tool's sight; the wait is on standard
// primitives instead, which ThreadSanitizer follows. Not from the receiver's own thread.
template <class Work> void invokeBlocking(QObject *receiver, Work work)
{
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    {
        const SanitizerCallerHop hop(receiver);
        QMetaObject::invokeMethod(
            receiver,
            // Copied, so that nothing on the caller's stack is read before the acquire.
            [&, receiver] {
                sanitizerAcquire(receiver);
                work();
                const std::lock_guard<std::mutex> locker(mutex);
                sanitizerAcquire(&done);
                done = true;
                sanitizerRelease(&done);
                condition.notify_one();
            },
            Qt::QueuedConnection);
    }
    // The wait re-takes the mutex inside the standard library, which the tool does not watch when it
    // ignores uninstrumented modules; the flag's own ordering is marked by hand.
    std::unique_lock<std::mutex> locker(mutex);
    condition.wait(locker, [&done] {
        sanitizerAcquire(&done);
        const bool finished = done;
        sanitizerRelease(&done);
        return finished;
    });
}

} // namespace vek
