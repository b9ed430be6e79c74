#pragma once

#include "common/base/sanitizerannotations.h"

#ifdef VEK_TSAN_ANNOTATIONS
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace vek::test {

// The test thread's part of a hand-off that Qt makes to the owner thread on its own (the timers that
// moveToThread registers there again, the call that deletes the handler, the functor of a queued call that
// whichever side lets go of last deletes) is ordered inside Qt, where ThreadSanitizer cannot see it: it is left
// out of the record.
struct QtHandOffScope
{
#ifdef VEK_TSAN_ANNOTATIONS
    QtHandOffScope()
    {
        __tsan_ignore_thread_begin();
    }
    ~QtHandOffScope()
    {
        __tsan_ignore_thread_end();
    }
#endif
};

} // namespace vek::test
