/*
 * Answers the C entry points of a loadable module from scripts that tests place in one
 * process-wide instance. An entry point unpacks the request map, the call is recorded under a
 * mutex, its handler or the default runs with the mutex released, and the reply goes out as a heap
 * map that the caller gives back through kvs_free. Accepted bookings are kept by the delivery
 * thread under a text key, and deliver() posts its records to that same key.
 */
#include "fakes/fakemodule.h"
#include "fakes/deliverythread.h"
#include "fakes/librarypath.h"

#include "common/base/extensionapi.h"

#include <QMap>

#include <mutex>
#include <tuple>
#include <type_traits>

namespace vek::test {

namespace {

using Key = std::tuple<QString, FakeModule::Kind, int>;

// Booking and delivery meet only if both build this text alike: module "ekm" with id 7 gives
// "ekm/7".
QString bookingKey(const QString &module, int id)
{
    return QStringLiteral("%1/%2").arg(module).arg(id);
}

// The default answer to a method call: the input's "rc" and "error", and the input itself.
FakeModule::Reply echo(const QVariantMap &input)
{
    FakeModule::Reply reply;
    reply.rc = input.value(QStringLiteral("rc"), 0).toInt();
    // Without the key the error keeps its initial value: input {"rc": -3} answers rc -3 and the
    // output {"echo": {"rc": -3}}.
    if (input.contains(QStringLiteral("error")))
        reply.error = input.value(QStringLiteral("error")).toString();
    reply.output = { { QStringLiteral("echo"), input } };
    return reply;
}

} // namespace

// The members from handlers to freedWithEntries are used under the mutex. The delivery thread is
// called outside it, since a callback may enter the module again.
struct FakeModule::Private
{
    // A standard mutex: ThreadSanitizer sees its ordering when tests call the module from many threads.
    mutable std::mutex mutex;
    QMap<Key, Handler> handlers;
    QList<Call> calls;
    QList<QVariantMap> setupConfigurations;
    std::function<void(const QVariantMap &)> setupObserver;
    QList<const void *> handedOut;
    QList<const void *> freed;
    int freedWithEntries = 0;
    DeliveryThread delivery;

    // The copy belongs to the receiver until Entry::free deletes it. Its address is noted so that
    // a test can match it against freed().
    QVariantMap *handOut(const QVariantMap &map)
    {
        auto *result = new QVariantMap(map);
        const std::lock_guard<std::mutex> lock(mutex);
        handedOut.append(result);
        return result;
    }

    // Records the call and answers it with its handler, or the default when there is none.
    Reply answer(Call call, const std::function<Reply()> &byDefault)
    {
        call.thread = std::this_thread::get_id();
        Handler handler;
        {
            // The call is noted before its handler runs, so calls() also shows one whose handler
            // throws. The handler is copied out to run after the lock is gone: one that uses
            // calls() or setHandler() would otherwise block on a mutex its own thread holds.
            const std::lock_guard<std::mutex> lock(mutex);
            calls.append(call);
            handler = handlers.value({ call.module, call.kind, call.id });
        }
        return handler ? handler(call) : byDefault();
    }
};

FakeModule::FakeModule()
    : d(std::make_unique<Private>())
{
}

// Defaulted here, where Private is complete, as unique_ptr needs it to be for the delete.
FakeModule::~FakeModule() = default;

FakeModule &FakeModule::instance()
{
    static FakeModule fake;
    return fake;
}

QString FakeModule::libraryPath()
{
    return libraryPathOf(reinterpret_cast<const void *>(&FakeModule::libraryPath));
}

void FakeModule::reset()
{
    // This has to come before the lock: a callback still being delivered may call an entry point
    // that needs the mutex, and waiting for it with the mutex held would not end.
    d->delivery.clear();
    const std::lock_guard<std::mutex> lock(d->mutex);
    d->handlers.clear();
    d->calls.clear();
    d->setupConfigurations.clear();
    d->setupObserver = nullptr;
    // Maps not yet given back are forgotten, not deleted. One that comes back later is deleted as
    // usual and appears in freed() without a counterpart in handedOut().
    d->handedOut.clear();
    d->freed.clear();
    d->freedWithEntries = 0;
}

void FakeModule::setHandler(const QString &module, Kind kind, int id, Handler handler)
{
    // A second handler for the same key replaces the first, and an empty one brings back the
    // default answer.
    const std::lock_guard<std::mutex> lock(d->mutex);
    d->handlers.insert({ module, kind, id }, std::move(handler));
}

void FakeModule::setReply(const QString &module, Kind kind, int id, const Reply &reply)
{
    setHandler(module, kind, id, [reply](const Call &) { return reply; });
}

void FakeModule::setThrow(const QString &module, Kind kind, int id, std::exception_ptr exception)
{
    setHandler(module, kind, id, [exception](const Call &) -> Reply { std::rethrow_exception(exception); });
}

QList<FakeModule::Call> FakeModule::calls() const
{
    const std::lock_guard<std::mutex> lock(d->mutex);
    // Copied here, sharing nothing: Qt changes the list in place once no copy shares it, after a check that
    // orders nothing with a reader that let go of its copy outside the lock.
    return QList<Call>(d->calls.cbegin(), d->calls.cend());
}

QList<FakeModule::Call> FakeModule::calls(const QString &module) const
{
    QList<Call> matching;
    // calls() takes the lock and returns a copy, so this function must not lock the mutex itself.
    for (const Call &call : calls()) {
        if (call.module == module)
            matching.append(call);
    }
    return matching;
}

QList<QVariantMap> FakeModule::setupConfigurations() const
{
    const std::lock_guard<std::mutex> lock(d->mutex);
    return d->setupConfigurations;
}

void FakeModule::setSetupObserver(std::function<void(const QVariantMap &configuration)> observer)
{
    const std::lock_guard<std::mutex> lock(d->mutex);
    d->setupObserver = std::move(observer);
}

int FakeModule::bookingCount(const QString &module, int id) const
{
    return int(d->delivery.bookedKeys().count(bookingKey(module, id)));
}

bool FakeModule::deliver(const QString &module, int id, const QList<QVariantMap> &records, int timeoutMs)
{
    d->delivery.post(bookingKey(module, id), records);
    return d->delivery.waitIdle(timeoutMs);
}

std::thread::id FakeModule::deliveryThread() const
{
    return d->delivery.id();
}

// The addresses are for comparison, not for reading, as a map may be gone already. A later map can
// reuse a freed address, so one value can occur twice.
QList<const void *> FakeModule::handedOut() const
{
    const std::lock_guard<std::mutex> lock(d->mutex);
    return d->handedOut;
}

QList<const void *> FakeModule::freed() const
{
    const std::lock_guard<std::mutex> lock(d->mutex);
    return d->freed;
}

int FakeModule::freedWithEntries() const
{
    const std::lock_guard<std::mutex> lock(d->mutex);
    return d->freedWithEntries;
}

// What the C entry points do, with access to the module's state.
struct FakeModule::Entry
{
    static qint16 setup(const QVariantMap *configuration, QVariantMap **result);
    static void invoke(const QVariantMap *request, QVariantMap **result);
    static void book(const QVariantMap *request, kvs_notify_t callback, void *context, QVariantMap **result);
    static void free(QVariantMap **result);
};

// A "result" wins over the failure text: {"rc": -2, "result": {"a": 1}} hands out {"a": 1} and
// returns -2. With a non-negative rc and no "result", *result is left as it was, so the caller has
// to set it to null beforehand.
qint16 FakeModule::Entry::setup(const QVariantMap *configuration, QVariantMap **result)
{
    Private *d = instance().d.get();
    std::function<void(const QVariantMap &)> observer;
    {
        const std::lock_guard<std::mutex> lock(d->mutex);
        d->setupConfigurations.append(*configuration);
        observer = d->setupObserver;
    }
    if (observer)
        observer(*configuration);
    const int rc = configuration->value(QStringLiteral("rc"), 0).toInt();
    const auto resultIt = configuration->constFind(QStringLiteral("result"));
    if (resultIt != configuration->constEnd())
        *result = d->handOut(resultIt->toMap());
    else if (rc < 0)
        *result = d->handOut(Reply::refuse(
            rc, configuration->value(QStringLiteral("error"), QStringLiteral("fake set-up failure")).toString())
                                 .toMap());
    return qint16(rc);
}

void FakeModule::Entry::invoke(const QVariantMap *request, QVariantMap **result)
{
    Private *d = instance().d.get();
    const QVariantMap input = request->value(QStringLiteral("input")).toMap();
    // If the handler throws, the exception leaves before handOut(), so *result is untouched and
    // there is no map to free.
    const Reply reply = d->answer({ request->value(QStringLiteral("module")).toString(), Kind::Invoke,
                                      request->value(QStringLiteral("mid")).toInt(), *request, {} },
        [&input] { return echo(input); });
    *result = d->handOut(reply.toMap());
}

void FakeModule::Entry::book(const QVariantMap *request, kvs_notify_t callback, void *context, QVariantMap **result)
{
    Private *d = instance().d.get();
    const QString module = request->value(QStringLiteral("module")).toString();
    // The presence of "event" decides, not its value: {"event": 5, "mid": 2} books 5, and
    // deliver() must then be given 5. With neither key the id is 0.
    const int id
        = request->value(request->contains(QStringLiteral("event")) ? QStringLiteral("event") : QStringLiteral("mid"))
              .toInt();
    const Reply reply = d->answer({ module, Kind::Book, id, *request, {} }, [] { return Reply::accept(); });
    // An answer without rc counts as accepted. An rc of 0 or 1 keeps the booking, -1 does not.
    if (!reply.rc || *reply.rc >= 0)
        d->delivery.book(bookingKey(module, id), callback, context);
    *result = d->handOut(reply.toMap());
}

void FakeModule::Entry::free(QVariantMap **result)
{
    // A null map is not recorded. Since the pointer is nulled below, a second call with it ends
    // here.
    if (!*result)
        return;
    Private *d = instance().d.get();
    {
        const std::lock_guard<std::mutex> lock(d->mutex);
        d->freed.append(*result);
        if (!(*result)->isEmpty())
            ++d->freedWithEntries;
    }
    delete *result;
    *result = nullptr;
}

} // namespace vek::test

extern "C" {

Q_DECL_EXPORT qint16 kvs_setup(const QVariantMap *configuration, QVariantMap **result)
{
    return vek::test::FakeModule::Entry::setup(configuration, result);
}

Q_DECL_EXPORT void kvs_invoke(const QVariantMap *request, QVariantMap **result)
{
    vek::test::FakeModule::Entry::invoke(request, result);
}

Q_DECL_EXPORT void kvs_book(const QVariantMap *request, kvs_notify_t callback, void *context, QVariantMap **result)
{
    vek::test::FakeModule::Entry::book(request, callback, context, result);
}

#ifndef FAKE_MODULE_NO_FREE
Q_DECL_EXPORT void kvs_free(QVariantMap **result)
{
    vek::test::FakeModule::Entry::free(result);
}
static_assert(std::is_same_v<decltype(&kvs_free), kvs_free_t>);
#endif

} // extern "C"

// A C symbol name carries no parameter types, so these checks make a signature that differs from
// the host's function types fail at compile time.
static_assert(std::is_same_v<decltype(&kvs_setup), kvs_setup_t>);
static_assert(std::is_same_v<decltype(&kvs_invoke), kvs_invoke_t>);
static_assert(std::is_same_v<decltype(&kvs_book), kvs_book_t>);
