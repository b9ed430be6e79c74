/*
 * Answers the C entry points of a loadable extension module from scripted, in-memory state held by
 * one shared instance. The kvs_ functions at the end forward to Entry, which copies what it needs
 * out of Private under the mutex, releases it, and then runs handlers or books with the delivery
 * thread. replyMap() turns a Reply into the map the host receives, and handOut() counts that map
 * until kvs_free takes it back. The mutex is not recursive, so code that holds it must not run a
 * handler, call handOut() or use another locking method.
 */
#include "fakes/fakedbpg.h"
#include "fakes/deliverythread.h"
#include "fakes/librarypath.h"

#include <QMutex>
#include <QMutexLocker>

#include <chrono>
#include <thread>
#include <type_traits>

namespace vek::test {

namespace {

constexpr int InvokeMid = 1010;
constexpr int BookMid = 1011;

// The default Reply gives {"rc": 0, "output": {}} and failure(-1, "x") gives {"rc": -1, "error":
// "x", "output": {}}, so "output" is there even when it holds nothing. Reply::rows({}) still
// yields an empty "results" list, since a QVariant that holds an empty list is valid.
QVariantMap replyMap(const FakeDbpg::Reply &reply)
{
    QVariantMap map;
    if (reply.rc)
        map.insert(QStringLiteral("rc"), *reply.rc);
    if (!reply.error.isEmpty())
        map.insert(QStringLiteral("error"), reply.error);
    QVariantMap output;
    if (reply.results.isValid())
        output.insert(QStringLiteral("results"), reply.results);
    if (!reply.echoedArguments.isEmpty())
        output.insert(QStringLiteral("arguments"), reply.echoedArguments);
    map.insert(QStringLiteral("output"), output);
    return map;
}

} // namespace

struct FakeDbpg::Private
{
    // Scripted state and records.
    mutable QMutex mutex;
    QMap<QString, Handler> handlers;
    QList<Call> calls;
    QMap<QString, int> schemaVersions;
    qint16 setupRc = 0;
    QVariantMap setupResult;
    QList<QVariantMap> setupConfigurations;
    Reply bookReply;
    int outstanding = 0;
    bool recordCalls = true;
    int commandDelayMs = 0;

    // Bookings under their event, with their delivery thread.
    DeliveryThread delivery;

    // Result maps must leave through here, or the count that free() lowers would drift. It takes
    // the mutex itself, so callers must have released it.
    QVariantMap *handOut(QVariantMap map)
    {
        QMutexLocker locker(&mutex);
        ++outstanding;
        return new QVariantMap(std::move(map));
    }
};

FakeDbpg::Reply FakeDbpg::Reply::rows(const QVariantList &rows)
{
    Reply reply;
    reply.results = rows;
    return reply;
}

FakeDbpg::Reply FakeDbpg::Reply::failure(int rc, const QString &error)
{
    Reply reply;
    reply.rc = rc;
    reply.error = error;
    return reply;
}

FakeDbpg::FakeDbpg()
    : d(std::make_unique<Private>())
{
    // Puts the built-in "utils" handlers and the default set-up reply in place before a test
    // scripts anything.
    reset();
}

FakeDbpg::~FakeDbpg() = default;

FakeDbpg &FakeDbpg::instance()
{
    static FakeDbpg fake;
    return fake;
}

QString FakeDbpg::libraryPath()
{
    return libraryPathOf(reinterpret_cast<const void *>(&FakeDbpg::libraryPath));
}

void FakeDbpg::reset()
{
    // Done before the mutex is taken: a delivery in progress may call back into the module and
    // need it, and waiting for that delivery with the mutex held would deadlock.
    d->delivery.clear();

    // The outstanding count keeps its value: maps handed out before the reset are still subtracted
    // when free() gets them, so zeroing it could turn it negative.
    QMutexLocker locker(&d->mutex);
    d->handlers.clear();
    d->calls.clear();
    d->schemaVersions.clear();
    d->setupRc = 0;
    d->setupResult = { { QStringLiteral("rc"), 0 }, { QStringLiteral("module"), QStringLiteral("dbpg") },
        { QStringLiteral("instance_id"), 1 } };
    d->setupConfigurations.clear();
    d->bookReply = Reply();
    d->recordCalls = true;
    d->commandDelayMs = 0;

    // Inserted straight into the map, since setHandler() would lock the held mutex again. The
    // lambda takes the mutex through storedSchemaVersion(), which works because invoke() calls
    // handlers unlocked. A stored version 3 answers [[3]], an unknown schema answers no rows.
    d->handlers.insert(QStringLiteral("utils.getSchemaVersion"), [this](const Call &call) {
        const std::optional<int> version = storedSchemaVersion(call.arguments.value(1).toString());
        return version ? Reply::rows({ QVariant(QVariantList { *version }) }) : Reply::rows({});
    });
    d->handlers.insert(QStringLiteral("utils.setSchemaVersion"), [this](const Call &call) {
        setStoredSchemaVersion(call.arguments.value(1).toString(), call.arguments.value(2).toInt());
        return Reply::rows({});
    });
}

void FakeDbpg::setSetupReply(qint16 rc, const QVariantMap &result)
{
    QMutexLocker locker(&d->mutex);
    d->setupRc = rc;
    d->setupResult = result;
}

QList<QVariantMap> FakeDbpg::setupConfigurations() const
{
    QMutexLocker locker(&d->mutex);
    return d->setupConfigurations;
}

void FakeDbpg::setHandler(const QString &command, Handler handler)
{
    QMutexLocker locker(&d->mutex);
    d->handlers.insert(command, std::move(handler));
}

void FakeDbpg::setRows(const QString &command, const QVariantList &rows)
{
    setHandler(command, [rows](const Call &) { return Reply::rows(rows); });
}

void FakeDbpg::setFailure(const QString &command, int rc, const QString &error)
{
    setHandler(command, [rc, error](const Call &call) {
        Reply reply = Reply::failure(rc, error);
        reply.echoedArguments = call.arguments;
        return reply;
    });
}

void FakeDbpg::setThrow(const QString &command, std::exception_ptr exception)
{
    // The exception leaves invoke() before handOut() runs, so *result stays untouched and no map
    // is counted.
    setHandler(command, [exception](const Call &) -> Reply { std::rethrow_exception(exception); });
}

void FakeDbpg::setRecordCalls(bool record)
{
    QMutexLocker locker(&d->mutex);
    d->recordCalls = record;
}

void FakeDbpg::setCommandDelayMs(int ms)
{
    QMutexLocker locker(&d->mutex);
    d->commandDelayMs = ms;
}

QList<FakeDbpg::Call> FakeDbpg::calls() const
{
    QMutexLocker locker(&d->mutex);
    return d->calls;
}

QList<FakeDbpg::Call> FakeDbpg::calls(const QString &command) const
{
    QList<Call> matching;
    // calls() locks and returns a copy, so this loop must not run with the mutex held.
    for (const Call &call : calls()) {
        if (call.command == command)
            matching.append(call);
    }
    return matching;
}

void FakeDbpg::setStoredSchemaVersion(const QString &schema, int version)
{
    QMutexLocker locker(&d->mutex);
    d->schemaVersions.insert(schema, version);
}

std::optional<int> FakeDbpg::storedSchemaVersion(const QString &schema) const
{
    QMutexLocker locker(&d->mutex);
    const auto it = d->schemaVersions.constFind(schema);
    if (it == d->schemaVersions.constEnd())
        return std::nullopt;
    return it.value();
}

void FakeDbpg::setBookReply(const Reply &reply)
{
    QMutexLocker locker(&d->mutex);
    d->bookReply = reply;
}

QStringList FakeDbpg::bookedEvents() const
{
    return d->delivery.bookedKeys();
}

void FakeDbpg::notify(const QString &event, const QString &payload)
{
    // A lost connection concerns every booking, whatever event it booked.
    d->delivery.post(event, { { { QStringLiteral("event"), event }, { QStringLiteral("payload"), payload } } },
        event == QLatin1String("on_lost_connection"));
}

bool FakeDbpg::waitForDeliveries(int timeoutMs) const
{
    return d->delivery.waitIdle(timeoutMs);
}

std::thread::id FakeDbpg::notifierThread() const
{
    return d->delivery.id();
}

int FakeDbpg::outstandingResults() const
{
    QMutexLocker locker(&d->mutex);
    return d->outstanding;
}

// What the C entry points do, with access to the module's state.
struct FakeDbpg::Entry
{
    static qint16 setup(const QVariantMap *configuration, QVariantMap **result)
    {
        Private *d = instance().d.get();
        qint16 rc;
        QVariantMap map;
        {
            QMutexLocker locker(&d->mutex);
            d->setupConfigurations.append(*configuration);
            rc = d->setupRc;
            map = d->setupResult;
        }
        // An empty map leaves *result as the caller set it. The locked block has to end before
        // this, because handOut() locks again.
        if (!map.isEmpty())
            *result = d->handOut(map);
        return rc;
    }

    static void invoke(const QVariantMap *request, QVariantMap **result)
    {
        Private *d = instance().d.get();
        const int mid = request->value(QStringLiteral("mid")).toInt();
        // A wrong mid is answered before anything is recorded, so it does not show up in calls().
        if (mid != InvokeMid) {
            *result = d->handOut(replyMap(Reply::failure(-1, QStringLiteral("Unknown mid %1").arg(mid))));
            return;
        }
        const QVariantMap input = request->value(QStringLiteral("input")).toMap();
        Call call;
        call.command = input.value(QStringLiteral("command")).toString();
        call.arguments = input.value(QStringLiteral("arguments")).toList();
        call.lowPriority = input.value(QStringLiteral("low_priority")).toBool();
        call.request = *request;
        Handler handler;
        int delayMs = 0;
        {
            // The call is recorded and its handler copied in one step, before the delay. A handler
            // replaced while this request sleeps therefore affects later requests only, and an
            // unknown command is recorded too.
            QMutexLocker locker(&d->mutex);
            if (d->recordCalls)
                d->calls.append(call);
            handler = d->handlers.value(call.command);
            delayMs = d->commandDelayMs;
        }
        // Sleeping unlocked lets concurrent commands wait side by side and keeps the scripting
        // methods usable meanwhile.
        if (delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        const Reply reply
            = handler ? handler(call) : Reply::failure(-1, QStringLiteral("Unknown command '%1'").arg(call.command));
        *result = d->handOut(replyMap(reply));
    }

    static void book(const QVariantMap *request, kvs_notify_t callback, void *context, QVariantMap **result)
    {
        Private *d = instance().d.get();
        const int mid = request->value(QStringLiteral("mid")).toInt();
        if (mid != BookMid) {
            *result = d->handOut(replyMap(Reply::failure(-1, QStringLiteral("Unknown mid %1").arg(mid))));
            return;
        }
        Reply reply;
        {
            QMutexLocker locker(&d->mutex);
            reply = d->bookReply;
        }
        // A scripted negative rc refuses the booking, so the callback is not registered; a reply
        // with no rc, or with 0 and above, books it.
        if (!reply.rc || *reply.rc >= 0)
            d->delivery.book(request->value(QStringLiteral("input")).toMap().value(QStringLiteral("event")).toString(),
                callback, context);
        *result = d->handOut(replyMap(reply));
    }

    static void free(QVariantMap **result)
    {
        // A null map was not counted by handOut(), so it must not lower the count. Clearing the
        // pointer below makes a second call with it a no-op.
        if (!*result)
            return;
        Private *d = instance().d.get();
        delete *result;
        *result = nullptr;
        QMutexLocker locker(&d->mutex);
        --d->outstanding;
    }
};

} // namespace vek::test

extern "C" {

Q_DECL_EXPORT qint16 kvs_setup(const QVariantMap *configuration, QVariantMap **result)
{
    return vek::test::FakeDbpg::Entry::setup(configuration, result);
}

Q_DECL_EXPORT void kvs_invoke(const QVariantMap *request, QVariantMap **result)
{
    vek::test::FakeDbpg::Entry::invoke(request, result);
}

Q_DECL_EXPORT void kvs_book(const QVariantMap *request, kvs_notify_t callback, void *context, QVariantMap **result)
{
    vek::test::FakeDbpg::Entry::book(request, callback, context, result);
}

Q_DECL_EXPORT void kvs_free(QVariantMap **result)
{
    vek::test::FakeDbpg::Entry::free(result);
}

} // extern "C"

// C linkage leaves parameter types out of the symbol names, so without these checks a signature
// that drifts from the declared function types could go unnoticed until a call through the wrong
// type.
static_assert(std::is_same_v<decltype(&kvs_setup), kvs_setup_t>);
static_assert(std::is_same_v<decltype(&kvs_invoke), kvs_invoke_t>);
static_assert(std::is_same_v<decltype(&kvs_book), kvs_book_t>);
static_assert(std::is_same_v<decltype(&kvs_free), kvs_free_t>);
