#pragma once

#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QVariantMap>

#include <thread>

namespace vek::test {

// What one fake extension module library has seen. Each library holds one; a test reaches it through the
// library's exported function "fake_module_state" (a Resolver), and "fake_module_reset" (a Resetter) clears
// it together with the threaded module's bookings, after any delivery in progress has ended.
//
// The fake modules answer as follows:
// - kvs_setup records the configuration and its "name" entry. It answers with the configuration's "rc"
//   (default 0) and hands out the configuration's "result" map when there is one. The failing module always
//   answers -1 with {"rc": -1, "error": the configuration's "error", or "fake set-up failure"}.
// - kvs_invoke answers {"rc": input "rc" (default 0), "error": input "error", "output": {"echo": input}}.
//   The threaded module, for "mid" 2, queues the notification {"event", "payload"} of the input to the
//   bookings of that event and delivers it from its own thread.
// - kvs_book answers {"rc": 0}; the threaded module keeps the booking ("input" "event").
// - kvs_free records the map it is handed back (absent from the module without kvs_free).
struct FakeModuleState
{
    using Resolver = FakeModuleState *(*)();
    using Resetter = void (*)();

    mutable QMutex mutex;
    QStringList setupNames;
    QList<QVariantMap> setupConfigurations;
    int invokeCount = 0;
    int bookCount = 0;
    QList<const void *> handedOut; // result maps given to the host, in order
    QList<const void *> freed; // result maps the host handed back, in order
    int freedWithEntries = 0; // maps handed back while they still held entries
    std::thread::id notifierThread; // the threaded module's delivery thread, once it runs

    void reset()
    {
        QMutexLocker locker(&mutex);
        setupNames.clear();
        setupConfigurations.clear();
        invokeCount = 0;
        bookCount = 0;
        handedOut.clear();
        freed.clear();
        freedWithEntries = 0;
    }
};

} // namespace vek::test
