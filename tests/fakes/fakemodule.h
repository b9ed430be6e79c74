#pragma once

#include "fakes/modulereply.h"

#include <QList>
#include <QString>
#include <QVariantMap>

#include <exception>
#include <functional>
#include <memory>
#include <thread>

namespace vek::test {

// A scriptable extension module: one real shared library that the real extension host loads under any
// name ("ekm", "mqrb", "nsh2", "dwpg", ...). Requests carry "module", so the library answers per name:
//
// - kvs_invoke is answered per (module, "mid") by the handler a test set; without one it answers
//   {"rc": input "rc" (default 0), "error": input "error" if given, "output": {"echo": input}};
// - kvs_book is answered per (module, id), the id being the request's "event", else its "mid"; without a
//   handler it answers {"rc": 0}. The booking is kept unless the answer has a negative "rc" or throws, and
//   deliver() hands records to it from the module's own thread;
// - kvs_setup records the configuration, answers its "rc" (default 0) and hands out its "result" map when
//   there is one, else, for a negative "rc", {"rc", "error": its "error" or "fake set-up failure"};
// - kvs_free takes back the result maps handed out, and records each.
//
// Tests link the library and script it through instance(); libraryPath() is the file the host loads.
// Call reset() in each test's set-up and tear-down.
class Q_DECL_EXPORT FakeModule
{
public:
    enum class Kind { Invoke, Book };

    struct Call
    {
        QString module;
        Kind kind = Kind::Invoke;
        int id = 0;
        QVariantMap request;
        std::thread::id thread;
    };

    using Reply = ModuleReply;
    // Runs on the calling thread, outside the module's lock; may throw to make the entry point throw.
    using Handler = std::function<Reply(const Call &call)>;

    static FakeModule &instance();
    static QString libraryPath();

    // Waits for a delivery in progress, then forgets handlers, calls, bookings and set-up records.
    void reset();

    void setHandler(const QString &module, Kind kind, int id, Handler handler);
    void setReply(const QString &module, Kind kind, int id, const Reply &reply);
    // Any exception, also one that is not a standard one (std::make_exception_ptr(42)).
    void setThrow(const QString &module, Kind kind, int id, std::exception_ptr exception);

    QList<Call> calls() const;
    QList<Call> calls(const QString &module) const;
    QList<QVariantMap> setupConfigurations() const;
    // Called with each set-up's configuration as it arrives, on the calling thread and outside the module's
    // lock, so that a test can place the set-up among other events; reset() forgets it.
    void setSetupObserver(std::function<void(const QVariantMap &configuration)> observer);

    // The module's bookings of the id that are kept.
    int bookingCount(const QString &module, int id) const;
    // Hands each record to every booking of (module, id), from the module's thread, and returns once they
    // are delivered; false on time-out.
    bool deliver(const QString &module, int id, const QList<QVariantMap> &records, int timeoutMs = 10000);
    std::thread::id deliveryThread() const;

    // Result maps handed out and handed back to kvs_free, in order, and how many came back with entries.
    QList<const void *> handedOut() const;
    QList<const void *> freed() const;
    int freedWithEntries() const;

    struct Entry; // the C entry points

private:
    FakeModule();
    ~FakeModule();
    FakeModule(const FakeModule &) = delete;
    FakeModule &operator=(const FakeModule &) = delete;

    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace vek::test
