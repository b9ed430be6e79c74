// Linked into the test programs of ThreadSanitizer builds only.
//
// QProcess starts its child with clone(CLONE_VM | CLONE_VFORK): the child runs in the parent's memory until
// it executes the program. The tool's clone() treats it as a fork and, in the child, marks the process as
// forked with threads and the calling thread as ignored, in memory it shares with the parent. From then on
// the parent's new threads and that calling thread go unobserved, and what they hand to older threads is
// reported as a race. Such a child runs only Qt's code, whose calls the tool ignores, until it executes the
// program, so it goes to the C library's clone() directly; any other clone() still goes to the tool.

#include <dlfcn.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

using CloneFunction = int (*)(int (*)(void *), void *, int, void *, ...);

CloneFunction resolve(void *handle, const char *from)
{
    // A null handle would search from the start and find this function again.
    void *const function = handle ? dlsym(handle, "clone") : nullptr;
    if (!function) {
        std::fprintf(stderr, "clone() not found in %s\n", from);
        std::abort();
    }
    return reinterpret_cast<CloneFunction>(function);
}

} // namespace

extern "C" int clone(int (*function)(void *), void *stack, int flags, void *argument, ...)
{
    static const CloneFunction toolClone = resolve(RTLD_NEXT, "the next library");
    static const CloneFunction libraryClone = resolve(dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD), "libc.so.6");
    // The C library reads these three only for the flags that name them, but always from the same places.
    va_list rest;
    va_start(rest, argument);
    auto *const parentTid = va_arg(rest, pid_t *);
    void *const tls = va_arg(rest, void *);
    auto *const childTid = va_arg(rest, pid_t *);
    va_end(rest);
    const CloneFunction chosen = (flags & CLONE_VM) ? libraryClone : toolClone;
    return chosen(function, stack, flags, argument, parentTid, tls, childTid);
}
