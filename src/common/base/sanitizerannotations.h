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
#endif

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

} // namespace vek
