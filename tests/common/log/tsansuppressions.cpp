// Qt, GLib and the C library are not built with ThreadSanitizer: what they do under their own locks (the
// event dispatcher's wake-up descriptor, posted events, thread bookkeeping, the time-zone cache of
// localtime) looks racy to it. Only what those libraries do is left out; every access made by our code
// is still checked.
#if defined(__SANITIZE_THREAD__)
extern "C" const char *__tsan_default_suppressions()
{
    return "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libQt6Core.so.6\n"
           "called_from_lib:libQt6Network.so.6\n"
           "race:tzset_internal\n";
}
#endif
