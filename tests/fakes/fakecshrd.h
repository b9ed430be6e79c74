#pragma once

#include "common/base/extensionapi.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace vek {
class Clock;
}

namespace vek::test {

// An in-memory "cshrd" extension module: a real shared library that tests load through the real extension
// host (libraryPath()) and script through instance(). A key/value store with a time to live:
//
// - "mid" 1020 stores input "value" under "key" for "timeout" whole seconds (0: no expiry); with input
//   "if_absent" true only when the key is not alive, with "if_token" only when it is alive and its value is
//   a JSON object whose "token" is that text, each tested in the same step as the write. It answers
//   "stored", whether it wrote;
// - "mid" 1021 answers "exited" (whether "key" is stored and alive) and "results" (its text);
// - "mid" 1012 deletes every key and record of the list "keys" and answers the number deleted as "results";
//
// and beside it records of named fields (no expiry):
//
// - "mid" 1011 sets the fields of the map "value" in the record "key", creating it;
// - "mid" 1010 answers the first of "fields" of the record as text in "results";
// - "mid" 1014 answers the whole record as a map in "results" (empty when there is none);
// - "mid" 1015 deletes the "fields" of the record;
// - "mid" 1016 adds "increment" to the integer "field" of the record (missing counts 0);
// - any other mid answers rc -1.
//
// Expiry runs on the clock given to setClock() (the system clock without one). A scripted failure per mid
// answers a given "rc", with or without "error", or throws from kvs_invoke. Every request is recorded. A
// hook can run just before a request is served, as another instance's change that lands at that moment.
// Call reset() in each test's set-up and tear-down.
class Q_DECL_EXPORT FakeCshrd
{
public:
    static constexpr int StoreMid = 1020;
    static constexpr int FetchMid = 1021;
    static constexpr int DeleteMid = 1012;
    static constexpr int ReadFieldsMid = 1010;
    static constexpr int SetFieldsMid = 1011;
    static constexpr int ReadRecordMid = 1014;
    static constexpr int DeleteFieldsMid = 1015;
    static constexpr int IncrementMid = 1016;

    static FakeCshrd &instance();
    // The file the extension host loads.
    static QString libraryPath();

    // Forgets keys, requests and scripted failures; back to the system clock.
    void reset();
    void setClock(const Clock *clock);

    // Every later request of this mid fails: rc as given (any integer), "error" unless empty.
    void setFailure(int mid, qint64 rc, const QString &error);
    void setThrow(int mid, std::exception_ptr exception);
    void clearFailures();
    // Runs once, before the next request of this mid is served, on the caller's thread and without the
    // module's lock, so that it may make requests of its own.
    void setBeforeNext(int mid, std::function<void()> hook);

    QList<QVariantMap> requests() const;
    QList<QVariantMap> requests(int mid) const;
    // The configuration of each set-up, in order.
    QList<QVariantMap> setupConfigurations() const;
    // On by default; benchmarks switch it off so that the record does not grow without bound.
    void setRecordRequests(bool record);

    // Direct access to the store, for fixtures that plant or inspect records.
    void put(const QString &key, const QString &value, qint64 timeoutSeconds);
    std::optional<QString> value(const QString &key) const;
    // The "timeout" of the key's last store, if it is alive.
    std::optional<qint64> timeoutSeconds(const QString &key) const;
    QStringList keys() const;
    // Records of named fields; an empty map when there is none.
    void putRecord(const QString &key, const QVariantMap &fields);
    QVariantMap record(const QString &key) const;
    QStringList recordKeys() const;

    // Result maps handed out and not yet handed back to kvs_free.
    int outstandingResults() const;

    struct Entry; // the C entry points

private:
    FakeCshrd();
    ~FakeCshrd();
    FakeCshrd(const FakeCshrd &) = delete;
    FakeCshrd &operator=(const FakeCshrd &) = delete;

    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace vek::test
