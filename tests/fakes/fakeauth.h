#pragma once

#include "fakes/modulereply.h"

#include <QList>
#include <QString>
#include <QVariantMap>

#include <exception>
#include <functional>
#include <memory>

namespace vek::test {

// An "auth" extension module for tests: a real shared library that tests load through the real extension
// host (libraryPath()) and script through instance(). Each "mid" is answered by the handler the test set
// for it; a mid without one answers rc -1. Every request is recorded before its handler runs. Call
// reset() in each test's set-up and tear-down.
class Q_DECL_EXPORT FakeAuth
{
public:
    struct Call
    {
        int mid = 0;
        QVariantMap input;
    };

    using Reply = ModuleReply;

    // Runs on the calling thread, outside the module's lock; may throw to make kvs_invoke throw.
    using Handler = std::function<Reply(const Call &call)>;

    static FakeAuth &instance();
    static QString libraryPath();

    // Forgets handlers and recorded calls.
    void reset();

    void setHandler(int mid, Handler handler);
    void setReply(int mid, const Reply &reply);
    void setThrow(int mid, std::exception_ptr exception);
    // Accepts every set-up under the mid with a new connector id: the prefix, "-" and a count from 1.
    void setConnectorIds(int mid, const QString &prefix);

    QList<Call> calls() const;
    QList<Call> calls(int mid) const;

    // Result maps handed out and not yet handed back to kvs_free.
    int outstandingResults() const;

    struct Entry; // the C entry points

private:
    FakeAuth();
    ~FakeAuth();
    FakeAuth(const FakeAuth &) = delete;
    FakeAuth &operator=(const FakeAuth &) = delete;

    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace vek::test
