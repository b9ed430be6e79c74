/*
 * Runs inside a loadable module: the exported C functions pass requests to a singleton, which
 * records each one, looks up the handler for its mid and returns the reply as a heap map for the
 * caller to give back. Tests script and inspect the same singleton. Its mutex guards handlers,
 * calls and the result count, and is released while a handler runs.
 */
#include "fakes/fakeauth.h"
#include "fakes/librarypath.h"

#include "common/base/extensionapi.h"

#include <QMap>

#include <atomic>
#include <mutex>
#include <type_traits>

namespace vek::test {

struct FakeAuth::Private
{
    // A standard mutex: ThreadSanitizer sees its ordering when tests call the module from many threads.
    mutable std::mutex mutex;
    QMap<int, Handler> handlers;
    QList<Call> calls;
    // Not cleared by reset, because maps handed out before it may still come back.
    int outstanding = 0;
};

FakeAuth::FakeAuth()
    : d(std::make_unique<Private>())
{
}

FakeAuth::~FakeAuth() = default;

FakeAuth &FakeAuth::instance()
{
    static FakeAuth fake;
    return fake;
}

QString FakeAuth::libraryPath()
{
    return libraryPathOf(reinterpret_cast<const void *>(&FakeAuth::libraryPath));
}

void FakeAuth::reset()
{
    const std::lock_guard<std::mutex> locker(d->mutex);
    d->handlers.clear();
    d->calls.clear();
}

void FakeAuth::setHandler(int mid, Handler handler)
{
    const std::lock_guard<std::mutex> locker(d->mutex);
    d->handlers.insert(mid, std::move(handler));
}

void FakeAuth::setReply(int mid, const Reply &reply)
{
    setHandler(mid, [reply](const Call &) { return reply; });
}

void FakeAuth::setThrow(int mid, std::exception_ptr exception)
{
    setHandler(mid, [exception](const Call &) -> Reply { std::rethrow_exception(exception); });
}

void FakeAuth::setConnectorIds(int mid, const QString &prefix)
{
    // Shared, because invoke copies the handler for each call and a counter held by value would
    // begin again each time; atomic, because handlers run outside the lock. The prefix "a" gives
    // "a-1", then "a-2".
    auto count = std::make_shared<std::atomic<int>>(0);
    setHandler(mid, [prefix, count](const Call &) {
        return Reply::answer(0, { { QStringLiteral("id"), QStringLiteral("%1-%2").arg(prefix).arg(++*count) } });
    });
}

QList<FakeAuth::Call> FakeAuth::calls() const
{
    const std::lock_guard<std::mutex> locker(d->mutex);
    return d->calls;
}

QList<FakeAuth::Call> FakeAuth::calls(int mid) const
{
    QList<Call> selected;
    // calls() locks and copies; holding the mutex here as well would deadlock, as it is not
    // recursive.
    for (const Call &call : calls()) {
        if (call.mid == mid)
            selected.append(call);
    }
    return selected;
}

int FakeAuth::outstandingResults() const
{
    const std::lock_guard<std::mutex> locker(d->mutex);
    return d->outstanding;
}

struct FakeAuth::Entry
{
    static void invoke(const QVariantMap *request, QVariantMap **result)
    {
        Private *d = instance().d.get();
        Call call;
        call.mid = request->value(QStringLiteral("mid")).toInt();
        call.input = request->value(QStringLiteral("input")).toMap();
        Handler handler;
        {
            // The handler is copied out under the lock and run without it, so it may itself call
            // this object.
            const std::lock_guard<std::mutex> locker(d->mutex);
            d->calls.append(call);
            handler = d->handlers.value(call.mid);
        }
        // If the handler throws, nothing below runs: no map is handed out and the count stays as
        // it was, though the call is already recorded.
        const Reply reply = handler ? handler(call) : Reply::refuse(-1, QStringLiteral("Unknown mid %1").arg(call.mid));
        const std::lock_guard<std::mutex> locker(d->mutex);
        ++d->outstanding;
        *result = new QVariantMap(reply.toMap());
    }

    static void free(QVariantMap **result)
    {
        // A null result, such as the one from kvs_setup, was not counted, so it must not lower the
        // count.
        if (!*result)
            return;
        delete *result;
        *result = nullptr;
        Private *d = instance().d.get();
        const std::lock_guard<std::mutex> locker(d->mutex);
        --d->outstanding;
    }
};

} // namespace vek::test

extern "C" {

Q_DECL_EXPORT qint16 kvs_setup(const QVariantMap *, QVariantMap **result)
{
    *result = nullptr;
    return 0;
}

Q_DECL_EXPORT void kvs_invoke(const QVariantMap *request, QVariantMap **result)
{
    vek::test::FakeAuth::Entry::invoke(request, result);
}

Q_DECL_EXPORT void kvs_free(QVariantMap **result)
{
    vek::test::FakeAuth::Entry::free(result);
}

} // extern "C"

// Fails the build when an entry point's signature departs from its declared function type.
static_assert(std::is_same_v<decltype(&kvs_setup), kvs_setup_t>);
static_assert(std::is_same_v<decltype(&kvs_invoke), kvs_invoke_t>);
