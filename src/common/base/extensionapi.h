#pragma once

// The C entry points of an extension module. Maps cross the boundary as Qt's own QVariantMap, so modules
// are built against the same Qt. A result map that a module hands out belongs to it and goes back to its
// kvs_free. Modules are called from any thread at the same time and must be thread-safe.

#include <QVariantMap>
#include <QtGlobal>

extern "C" {

// Delivers one notification of a booking; the module may call it from any of its threads.
typedef void (*kvs_notify_t)(const QVariantMap *notification, void *context);

// Sets the module up with its configuration; a negative result is a failure.
typedef qint16 (*kvs_setup_t)(const QVariantMap *configuration, QVariantMap **result);

// Carries out one request ("mid", "input"); the outcome is in the result map ("rc", "error", "output").
typedef void (*kvs_invoke_t)(const QVariantMap *request, QVariantMap **result);

// Books notifications; the callback and context are kept by the module for as long as the booking lasts.
typedef void (*kvs_book_t)(const QVariantMap *request, kvs_notify_t callback, void *context, QVariantMap **result);

// Releases a result map that the module allocated and clears the pointer.
typedef void (*kvs_free_t)(QVariantMap **result);

} // extern "C"
