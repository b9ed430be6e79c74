#pragma once

#include "common/base/extensionapi.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace vek::test {

// An in-memory "dbpg" extension module. It is a real shared library that tests load through the real
// extension host (libraryPath()) and script through instance(), reached directly since tests link it:
//
// - named commands ("mid" 1010) are answered by handlers registered per command name, so each schema
//   ("setup", "audit", "scan", "engine", ...) can bring its own handlers without copying this module;
//   "utils.getSchemaVersion" and "utils.setSchemaVersion" are built in over a table of schema versions;
//   an unknown command answers rc -1;
// - bookings ("mid" 1011, input "event") are kept, and notify() delivers {"event", "payload"} to them from
//   a thread of the module's own; "on_lost_connection" reaches every booking;
// - every result map handed out is counted until the host hands it back to kvs_free.
//
// Call reset() in each test's set-up and tear-down: it drops handlers, calls and bookings (whose contexts
// would otherwise outlive the test).
class Q_DECL_EXPORT FakeDbpg
{
public:
    struct Call
    {
        QString command;
        QVariantList arguments;
        bool lowPriority = false;
        QVariantMap request; // as the module received it
    };

    struct Q_DECL_EXPORT Reply
    {
        std::optional<int> rc = 0; // no value: the reply carries no "rc"
        QString error; // empty: no "error"
        QVariant results; // the rows; invalid: no "results" in the output
        // Echoed in the output as "arguments", as a module that reports what it was given does; empty: none.
        QVariantList echoedArguments;

        static Reply rows(const QVariantList &rows);
        static Reply failure(int rc, const QString &error);
    };

    // Runs on the calling thread, outside the module's lock; may throw to make kvs_invoke throw.
    using Handler = std::function<Reply(const Call &call)>;

    static FakeDbpg &instance();
    // The file the extension host loads.
    static QString libraryPath();

    // Waits for deliveries in progress, then forgets handlers, calls, bookings, queued notifications,
    // schema versions and the scripted set-up and booking replies.
    void reset();

    // Set-up: by default answers 0 with {"rc": 0, "module": "dbpg", "instance_id": 1}. An empty result map
    // means no result at all.
    void setSetupReply(qint16 rc, const QVariantMap &result);
    QList<QVariantMap> setupConfigurations() const;

    // Commands.
    void setHandler(const QString &command, Handler handler);
    void setRows(const QString &command, const QVariantList &rows);
    // The failure's output echoes the call's arguments, so that a test sees whether they reach the log.
    void setFailure(const QString &command, int rc, const QString &error);
    void setThrow(const QString &command, std::exception_ptr exception);
    QList<Call> calls() const;
    QList<Call> calls(const QString &command) const;
    // On by default; benchmarks switch it off so that the record does not grow without bound.
    void setRecordCalls(bool record);
    // Every named command is answered this long after it arrives, as a database server on the network
    // would; 0 (the default) answers at once.
    void setCommandDelayMs(int ms);

    // The schema-version table behind the built-in "utils" commands.
    void setStoredSchemaVersion(const QString &schema, int version);
    std::optional<int> storedSchemaVersion(const QString &schema) const;

    // Bookings. The reply to each booking (default {"rc": 0}).
    void setBookReply(const Reply &reply);
    QStringList bookedEvents() const;
    // Queues the notification; the module's thread delivers it to every booking of the event.
    void notify(const QString &event, const QString &payload = QString());
    // Until every queued notification is delivered; false on time-out.
    bool waitForDeliveries(int timeoutMs = 10000) const;
    std::thread::id notifierThread() const;

    // Result maps handed out and not yet handed back to kvs_free.
    int outstandingResults() const;

    struct Entry; // the C entry points

private:
    FakeDbpg();
    ~FakeDbpg();
    FakeDbpg(const FakeDbpg &) = delete;
    FakeDbpg &operator=(const FakeDbpg &) = delete;

    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace vek::test
