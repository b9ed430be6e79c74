/*
 * An in-memory key-value module behind the C functions kvs_setup, kvs_invoke and kvs_free. They
 * share their state with the FakeCshrd methods through one process-wide instance, so a test can
 * prepare values, failures and hooks and later read what was stored and requested. A request is
 * dispatched by its "mid" and works on plain values, which may expire, or on records of named
 * fields, which do not. One mutex guards the state, but is released while a hook runs or an
 * exception is thrown. Every reply map is allocated here and must come back through kvs_free.
 */
#include "fakes/fakecshrd.h"
#include "fakes/librarypath.h"

#include "common/base/clock.h"

#include <QDateTime>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>

#include <mutex>

namespace vek::test {

namespace {

struct Stored
{
    QString value;
    // The timeout as it was given, kept for timeoutSeconds(); it does not count down.
    qint64 timeoutSeconds = 0;
    qint64 expiresMs = 0; // 0: never
};

// The "token" of a stored JSON object; a null text for anything else.
QString tokenOf(const QString &value)
{
    // Text that is not JSON, or JSON that is not an object, gives an empty object here, so the
    // lookup finds no string and no separate error check is needed.
    const QJsonValue token = QJsonDocument::fromJson(value.toUtf8()).object().value(QStringLiteral("token"));
    return token.isString() ? token.toString() : QString();
}

// What a request with a given mid meets instead of its normal work. A set exception is thrown, and
// rc and error are then ignored; otherwise they make up the reply.
struct Failure
{
    qint64 rc = 0;
    QString error;
    std::exception_ptr exception;
};

} // namespace

struct FakeCshrd::Private
{
    // Not recursive. The functions of this struct expect the caller to hold it and do not lock it
    // themselves.
    mutable std::mutex mutex;
    // Not owned: it must live until it is replaced or reset() is called. Null means system time.
    const Clock *clock = nullptr;
    // Values and records are kept apart, so one key may exist in both. DeleteMid is the one
    // request that clears a key from both.
    QHash<QString, Stored> store;
    QHash<QString, QVariantMap> records;
    // Failures stay until cleared or replaced, while a hook is used up by the next request with
    // its mid.
    QMap<int, Failure> failures;
    QMap<int, std::function<void()>> hooks;
    QList<QVariantMap> requests;
    QList<QVariantMap> setupConfigurations;
    bool recordRequests = true;
    int outstanding = 0;

    qint64 nowMs() const { return clock ? clock->now().toMSecsSinceEpoch() : QDateTime::currentMSecsSinceEpoch(); }
    // The live entry of the key, dropping it when its time is up.
    const Stored *live(const QString &key)
    {
        const auto it = store.find(key);
        if (it == store.end())
            return nullptr;
        // An entry is gone at the very millisecond it expires: stored at 10000 with a timeout of 5
        // seconds, it is live at 14999 and dropped at 15000. Nothing expires in the background,
        // only when a key is looked up. The returned pointer is good until the store changes.
        if (it->expiresMs != 0 && nowMs() >= it->expiresMs) {
            store.erase(it);
            return nullptr;
        }
        return &it.value();
    }
    // Replaces both value and expiry of an existing key. A timeout of zero or less means that the
    // entry never expires.
    void put(const QString &key, const QString &value, qint64 timeoutSeconds)
    {
        store.insert(key, { value, timeoutSeconds, timeoutSeconds > 0 ? nowMs() + timeoutSeconds * 1000 : 0 });
    }
    // The one place where reply maps are made, so that the count matches the allocations. The
    // receiver owns the map until it passes it to free().
    QVariantMap *handOut(const QVariantMap &map)
    {
        ++outstanding;
        return new QVariantMap(map);
    }
};

FakeCshrd::FakeCshrd()
    : d(std::make_unique<Private>())
{
}

// Defined here because Private is complete only in this file, and its destruction needs the full
// type.
FakeCshrd::~FakeCshrd() = default;

FakeCshrd &FakeCshrd::instance()
{
    // The C functions take no handle, so this object is how they reach the state a test has
    // prepared. It is created on first use, and C++ makes that safe between threads.
    static FakeCshrd fake;
    return fake;
}

QString FakeCshrd::libraryPath()
{
    return libraryPathOf(reinterpret_cast<const void *>(&FakeCshrd::libraryPath));
}

// The count of outstanding results is left alone: maps handed out earlier can still be freed, and
// each free lowers it.
void FakeCshrd::reset()
{
    const std::lock_guard<std::mutex> lock(d->mutex);
    d->clock = nullptr;
    d->store.clear();
    d->records.clear();
    d->failures.clear();
    d->hooks.clear();
    d->requests.clear();
    d->setupConfigurations.clear();
    d->recordRequests = true;
}

QList<QVariantMap> FakeCshrd::setupConfigurations() const
{
    const std::lock_guard<std::mutex> lock(d->mutex);
    return d->setupConfigurations;
}

void FakeCshrd::setClock(const Clock *clock)
{
    const std::lock_guard<std::mutex> lock(d->mutex);
    d->clock = clock;
}

// Shares one entry per mid with setThrow(), so the later of the two calls wins. It applies to
// every request with that mid until the failures are cleared.
void FakeCshrd::setFailure(int mid, qint64 rc, const QString &error)
{
    const std::lock_guard<std::mutex> lock(d->mutex);
    d->failures.insert(mid, { rc, error, nullptr });
}

void FakeCshrd::setThrow(int mid, std::exception_ptr exception)
{
    const std::lock_guard<std::mutex> lock(d->mutex);
    d->failures.insert(mid, { 0, QString(), exception });
}

void FakeCshrd::clearFailures()
{
    const std::lock_guard<std::mutex> lock(d->mutex);
    d->failures.clear();
}

void FakeCshrd::setBeforeNext(int mid, std::function<void()> hook)
{
    const std::lock_guard<std::mutex> lock(d->mutex);
    d->hooks.insert(mid, std::move(hook));
}

QList<QVariantMap> FakeCshrd::requests() const
{
    const std::lock_guard<std::mutex> lock(d->mutex);
    return d->requests;
}

QList<QVariantMap> FakeCshrd::requests(int mid) const
{
    QList<QVariantMap> matching;
    // Takes its list from requests(), which locks for itself; holding the mutex here as well would
    // block forever.
    for (const QVariantMap &request : requests()) {
        if (request.value(QStringLiteral("mid")).toInt() == mid)
            matching.append(request);
    }
    return matching;
}

void FakeCshrd::setRecordRequests(bool record)
{
    const std::lock_guard<std::mutex> lock(d->mutex);
    d->recordRequests = record;
}

void FakeCshrd::put(const QString &key, const QString &value, qint64 timeoutSeconds)
{
    const std::lock_guard<std::mutex> lock(d->mutex);
    d->put(key, value, timeoutSeconds);
}

std::optional<QString> FakeCshrd::value(const QString &key) const
{
    const std::lock_guard<std::mutex> lock(d->mutex);
    // The lookup may erase an expired entry even though this method is const. The value is copied
    // out before the lock is released, as the pointer is not good after that.
    const Stored *stored = d->live(key);
    return stored ? std::optional<QString>(stored->value) : std::nullopt;
}

std::optional<qint64> FakeCshrd::timeoutSeconds(const QString &key) const
{
    const std::lock_guard<std::mutex> lock(d->mutex);
    const Stored *stored = d->live(key);
    return stored ? std::optional<qint64>(stored->timeoutSeconds) : std::nullopt;
}

QStringList FakeCshrd::keys() const
{
    const std::lock_guard<std::mutex> lock(d->mutex);
    QStringList alive;
    // keys() returns a list of its own, so live() may erase expired entries from the store during
    // the loop.
    for (const QString &key : d->store.keys()) {
        if (d->live(key))
            alive.append(key);
    }
    alive.sort();
    return alive;
}

void FakeCshrd::putRecord(const QString &key, const QVariantMap &fields)
{
    const std::lock_guard<std::mutex> lock(d->mutex);
    d->records.insert(key, fields);
}

// An unknown key gives an empty map, just as a record without fields does; recordKeys() tells the
// two apart.
QVariantMap FakeCshrd::record(const QString &key) const
{
    const std::lock_guard<std::mutex> lock(d->mutex);
    return d->records.value(key);
}

QStringList FakeCshrd::recordKeys() const
{
    const std::lock_guard<std::mutex> lock(d->mutex);
    QStringList keys = d->records.keys();
    keys.sort();
    return keys;
}

int FakeCshrd::outstandingResults() const
{
    const std::lock_guard<std::mutex> lock(d->mutex);
    return d->outstanding;
}

// What the C entry points do, with access to the module's state.
struct FakeCshrd::Entry
{
    // Keeps the configuration whether or not requests are being recorded, and answers rc 0
    // regardless of any failure set for a mid. The result is counted like any other and must be
    // freed.
    static qint16 setup(const QVariantMap *configuration, QVariantMap **result)
    {
        Private *d = instance().d.get();
        const std::lock_guard<std::mutex> lock(d->mutex);
        d->setupConfigurations.append(*configuration);
        *result = d->handOut({ { QStringLiteral("rc"), 0 }, { QStringLiteral("module"), QStringLiteral("cshrd") } });
        return 0;
    }

    // The order is fixed: hook, recording, failure, then the operation itself. A hook can
    // therefore store a value or set a failure that this same request then meets.
    static void invoke(const QVariantMap *request, QVariantMap **result)
    {
        Private *d = instance().d.get();
        const int mid = request->value(QStringLiteral("mid")).toInt();
        const QVariantMap input = request->value(QStringLiteral("input")).toMap();
        std::unique_lock<std::mutex> lock(d->mutex);
        // Taking the hook removes it, so it runs once; a mid without one yields an empty function,
        // which is skipped. The lock is released because the hook may call FakeCshrd or send
        // requests of its own, which lock the same mutex.
        if (const std::function<void()> hook = d->hooks.take(mid)) {
            lock.unlock();
            hook();
            lock.lock();
        }
        // Comes before the failure check, so requests that fail, throw or carry an unknown mid are
        // recorded too.
        if (d->recordRequests)
            d->requests.append(*request);
        const auto failure = d->failures.constFind(mid);
        if (failure != d->failures.constEnd()) {
            if (failure->exception) {
                // Copied while still locked: after the unlock another thread may clear the
                // failures, and the iterator would no longer be good. No reply map is made on this
                // path, so there is nothing to free.
                const std::exception_ptr exception = failure->exception;
                lock.unlock();
                std::rethrow_exception(exception);
            }
            QVariantMap reply { { QStringLiteral("rc"), failure->rc } };
            if (!failure->error.isEmpty())
                reply.insert(QStringLiteral("error"), failure->error);
            *result = d->handOut(reply);
            return;
        }
        QVariantMap output;
        const QString key = input.value(QStringLiteral("key")).toString();
        switch (mid) {
        case StoreMid: {
            // The test and the store are one step under the lock, as a claim or a refresh needs.
            const Stored *current = d->live(key);
            // Both conditions must hold if both are given. With {"token":"a"} stored, if_token "a"
            // replaces the value and "b" does not; on an absent key any if_token refuses. An
            // expired value counts as absent, so if_absent then succeeds. A refusal is not an
            // error: the reply has rc 0 and "stored" false.
            const QVariant ifToken = input.value(QStringLiteral("if_token"));
            const bool stored = !(input.value(QStringLiteral("if_absent")).toBool() && current)
                && (!ifToken.isValid() || (current && tokenOf(current->value) == ifToken.toString()));
            if (stored)
                d->put(key, input.value(QStringLiteral("value")).toString(),
                    input.value(QStringLiteral("timeout")).toLongLong());
            output.insert(QStringLiteral("stored"), stored);
            break;
        }
        case FetchMid: {
            // The "exited" output says whether the key is live. A miss still answers rc 0, but
            // without "results".
            const Stored *stored = d->live(key);
            output.insert(QStringLiteral("exited"), stored != nullptr);
            if (stored)
                output.insert(QStringLiteral("results"), stored->value);
            break;
        }
        case DeleteMid: {
            int deleted = 0;
            for (const QVariant &each : input.value(QStringLiteral("keys")).toList()) {
                // Looked up first so that an expired value is not counted as deleted.
                const bool stored = d->live(each.toString()) != nullptr;
                if (stored)
                    d->store.remove(each.toString());
                // The removal stands left of the || so that it also runs when a value was deleted.
                // A key found in both places counts once: with "a" in both and "b" in neither,
                // deleting both answers 1.
                if (d->records.remove(each.toString()) || stored)
                    ++deleted;
            }
            output.insert(QStringLiteral("results"), deleted);
            break;
        }
        case SetFieldsMid: {
            // Creates the record if it is missing. The loop then merges: fields named in the
            // request are overwritten, the others stay.
            QVariantMap &record = d->records[key];
            const QVariantMap fields = input.value(QStringLiteral("value")).toMap();
            for (auto it = fields.cbegin(); it != fields.cend(); ++it)
                record.insert(it.key(), it.value());
            break;
        }
        case ReadFieldsMid: {
            const QStringList fields = input.value(QStringLiteral("fields")).toStringList();
            const QVariantMap record = d->records.value(key);
            // Answers the first requested field only, converted to text. If the record or the
            // field is missing, "results" is left out and rc is still 0.
            if (!fields.isEmpty() && record.contains(fields.first()))
                output.insert(QStringLiteral("results"), record.value(fields.first()).toString());
            break;
        }
        case ReadRecordMid: {
            // A map of its own: the record is written in place under the lock while the caller reads the
            // answer, and the sharing of one map between them is not ordered where ThreadSanitizer sees it.
            QVariantMap copy;
            const auto record = d->records.constFind(key);
            if (record != d->records.constEnd()) {
                for (auto it = record->cbegin(); it != record->cend(); ++it)
                    copy.insert(it.key(), it.value());
            }
            output.insert(QStringLiteral("results"), copy);
            break;
        }
        case DeleteFieldsMid: {
            // Uses find() so that a missing record is not created. A record that loses its last
            // field stays, empty, until DeleteMid removes it.
            const auto record = d->records.find(key);
            if (record != d->records.end()) {
                for (const QString &field : input.value(QStringLiteral("fields")).toStringList())
                    record->remove(field);
            }
            break;
        }
        case IncrementMid: {
            // Creates the record and the field when missing, and a new field counts from 0: an
            // increment of 5 stores 5, and then -2 stores 3. The reply does not carry the new
            // value.
            QVariant &value = d->records[key][input.value(QStringLiteral("field")).toString()];
            value = QVariant::fromValue<qlonglong>(
                value.toLongLong() + input.value(QStringLiteral("increment")).toLongLong());
            break;
        }
        default:
            *result = d->handOut({ { QStringLiteral("rc"), -1 },
                { QStringLiteral("error"), QStringLiteral("Unknown mid %1").arg(mid) } });
            return;
        }
        *result = d->handOut({ { QStringLiteral("rc"), 0 }, { QStringLiteral("output"), output } });
    }

    static void free(QVariantMap **result)
    {
        // Does nothing for a pointer that is already null. As the pointer is set to null below, a
        // second call through the same variable neither deletes twice nor lowers the count again.
        if (!*result)
            return;
        Private *d = instance().d.get();
        delete *result;
        *result = nullptr;
        const std::lock_guard<std::mutex> lock(d->mutex);
        --d->outstanding;
    }
};

} // namespace vek::test

extern "C" {

// C linkage keeps the three exported names unmangled, so they can be found by their plain names.
Q_DECL_EXPORT qint16 kvs_setup(const QVariantMap *configuration, QVariantMap **result)
{
    return vek::test::FakeCshrd::Entry::setup(configuration, result);
}

Q_DECL_EXPORT void kvs_invoke(const QVariantMap *request, QVariantMap **result)
{
    vek::test::FakeCshrd::Entry::invoke(request, result);
}

Q_DECL_EXPORT void kvs_free(QVariantMap **result)
{
    vek::test::FakeCshrd::Entry::free(result);
}

} // extern "C"

// C symbol names carry no parameter types, so a changed signature would otherwise go unnoticed
// until a call went wrong. These checks stop the build instead.
static_assert(std::is_same_v<decltype(&kvs_setup), kvs_setup_t>);
static_assert(std::is_same_v<decltype(&kvs_invoke), kvs_invoke_t>);
static_assert(std::is_same_v<decltype(&kvs_free), kvs_free_t>);
