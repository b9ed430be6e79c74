// Session checks against 10,000 sessions, on 1 and 8 client threads:
//   BM_GetUserForSession  SessionHandler::getUserForSession (expiry check, session look-up and last-access
//                         update under the store's lock, then the user read from the fake "dbpg")
//   BM_Floor              an empty blocking queued call to the same owner thread, then
//                         UserFeature::getUserById on the same fake
//   BM_UserRead           UserFeature::getUserById alone: the floor without the hop, since the check no
//                         longer makes one
// The check should cost little more than the floor: it must not walk the sessions.
//   BM_SharedGetUserForSession  SharedSessionHandler::getUserForSession over the fake "cshrd" (fetch,
//                         checks, user read, refresh)
//   BM_SharedFloor        one fetch and one store of the same record text through
//                         ExtensionManager::invoke to the same fake, then UserFeature::getUserById
//   BM_PasswordHash       one new password hash at the default cost
// Before the runs it prints how many named commands one check sends.

#include "common/base/eventloopthread.h"
#include "common/base/extensionmanager.h"
#include "common/rest/sessionhandler.h"
#include "common/rest/sharedsessionhandler.h"
#include "common/rest/userfeature.h"
#include "fakes/fakecshrd.h"
#include "fakes/fakedbpg.h"
#include "fakes/fakesetuptables.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using vek::rest::SessionHandler;
using vek::rest::SharedSessionHandler;
using vek::test::FakeCshrd;
using vek::rest::UserFeature;
using vek::test::FakeDbpg;
using vek::test::FakeSetupTables;

constexpr int SessionCount = 10000;
constexpr int UserCount = 100;
const QString ClientIp = QStringLiteral("10.0.0.1");

struct Setup
{
    Setup()
    {
        FakeDbpg &fake = FakeDbpg::instance();
        fake.reset();
        fake.setRecordCalls(false);
        FakeCshrd::instance().reset();
        FakeCshrd::instance().setRecordRequests(false);
        tables.install(fake);
        manager.addModule("dbpg", FakeDbpg::libraryPath());
        manager.addModule("cshrd", FakeCshrd::libraryPath());
        manager.setup({ { "dbpg", QVariantMap() }, { "cshrd", QVariantMap() } });
        users.init(&manager);
        for (int u = 0; u < UserCount; ++u) {
            const QString name = QStringLiteral("user%1").arg(u);
            userIds.push_back(tables.addUserRow({ 0, name, name, "{}", 1, "", 1, "{}", "1" }));
        }
        owner.start();
        handler = std::make_unique<SessionHandler>(&users);
        handler->moveToThread(&owner);
        // Both expiry limits in use, long enough that nothing expires during the runs.
        const QVariantMap settings { { "allowCrossIpSessions", false }, { "allowDuplicateSession", true },
            { "sessionTimeout", 3600000 }, { "absoluteSessionTimeout", 7200000 } };
        handler->onConfig(QStringLiteral("/admin/config/session"), settings);
        shared = std::make_unique<SharedSessionHandler>(&users, &manager);
        shared->onConfig(QStringLiteral("/admin/config/session"), settings);
        for (int i = 0; i < SessionCount; ++i) {
            const QString id = QStringLiteral("session-%1").arg(i);
            QString token;
            QString errorType;
            if (!handler->addSession(QStringLiteral("user%1").arg(i % UserCount), id, ClientIp, token, errorType))
                qFatal("login %d failed: %s", i, qPrintable(errorType));
            sessionIds.push_back(id);
            tokens.push_back(token);
            if (!shared->addSession(QStringLiteral("user%1").arg(i % UserCount), id, ClientIp, token, errorType))
                qFatal("shared login %d failed: %s", i, qPrintable(errorType));
            sharedTokens.push_back(token);
            sharedRecords.push_back(FakeCshrd::instance().value(SharedSessionHandler::cacheKey(id)).value_or(""));
        }
    }
    ~Setup()
    {
        QMetaObject::invokeMethod(
            handler.get(), [this] { handler.reset(); }, Qt::BlockingQueuedConnection);
        owner.stopAndWait();
        FakeDbpg::instance().reset();
        FakeCshrd::instance().reset();
    }

    FakeSetupTables tables;
    vek::Extension::ExtensionManager manager;
    UserFeature users { nullptr };
    vek::EventLoopThread owner;
    std::unique_ptr<SessionHandler> handler;
    std::unique_ptr<SharedSessionHandler> shared;
    std::vector<quint64> userIds;
    std::vector<QString> sessionIds;
    std::vector<QString> tokens;
    std::vector<QString> sharedTokens;
    std::vector<QString> sharedRecords;
};

std::unique_ptr<Setup> g_setup;

Setup &setup()
{
    if (!g_setup)
        g_setup = std::make_unique<Setup>();
    return *g_setup;
}

// Each client thread walks the sessions from its own start, so that the threads check different sessions.
int firstSession(const benchmark::State &state)
{
    return state.thread_index() * (SessionCount / 8) % SessionCount;
}

// One answer per iteration, each thread walking the sessions from its own first one; an empty user
// ends the run as an error.
template <typename Answer>
void forEachSession(benchmark::State &state, const char *emptyUserError, Answer answer)
{
    int i = firstSession(state);
    for (auto _ : state) {
        const vek::rest::User user = answer(i);
        if (user.id == 0) {
            state.SkipWithError(emptyUserError);
            break;
        }
        benchmark::DoNotOptimize(user);
        i = (i + 1) % SessionCount;
    }
}

void BM_GetUserForSession(benchmark::State &state)
{
    Setup &s = setup();
    forEachSession(state, "a session check answered the empty user",
        [&s](int i) { return s.handler->getUserForSession(s.sessionIds[i], ClientIp, s.tokens[i]); });
}
BENCHMARK(BM_GetUserForSession)->Threads(1)->Threads(8)->UseRealTime();

void BM_Floor(benchmark::State &state)
{
    Setup &s = setup();
    forEachSession(state, "a user look-up answered the empty user", [&s](int i) {
        QMetaObject::invokeMethod(
            s.handler.get(), [] {}, Qt::BlockingQueuedConnection);
        return s.users.getUserById(s.userIds[i % UserCount]);
    });
}
BENCHMARK(BM_Floor)->Threads(1)->Threads(8)->UseRealTime();

void BM_UserRead(benchmark::State &state)
{
    Setup &s = setup();
    forEachSession(state, "a user look-up answered the empty user",
        [&s](int i) { return s.users.getUserById(s.userIds[i % UserCount]); });
}
BENCHMARK(BM_UserRead)->Threads(1)->Threads(8)->UseRealTime();

void BM_SharedGetUserForSession(benchmark::State &state)
{
    Setup &s = setup();
    forEachSession(state, "a shared session check answered the empty user",
        [&s](int i) { return s.shared->getUserForSession(s.sessionIds[i], ClientIp, s.sharedTokens[i]); });
}
BENCHMARK(BM_SharedGetUserForSession)->Threads(1)->Threads(8)->UseRealTime();

// A request as the store builds it: keys made at compile time, not converted from C strings on every call.
QVariantMap cacheRequest(int mid, const QVariantMap &input)
{
    return { { QStringLiteral("module"), QStringLiteral("cshrd") }, { QStringLiteral("mid"), mid },
        { QStringLiteral("input"), input } };
}

void BM_SharedFloor(benchmark::State &state)
{
    Setup &s = setup();
    int i = firstSession(state);
    for (auto _ : state) {
        const QString key = SharedSessionHandler::cacheKey(s.sessionIds[i]);
        QVariantMap fetched;
        s.manager.invoke(cacheRequest(SharedSessionHandler::FetchMid, { { QStringLiteral("key"), key } }), &fetched);
        QVariantMap stored;
        s.manager.invoke(
            cacheRequest(SharedSessionHandler::StoreMid,
                { { QStringLiteral("key"), key }, { QStringLiteral("value"), s.sharedRecords[i] },
                    { QStringLiteral("timeout"), quint64(7000) }, { QStringLiteral("if_token"), s.sharedTokens[i] } }),
            &stored);
        const vek::rest::User user = s.users.getUserById(s.userIds[i % UserCount]);
        if (user.id == 0 || stored.value(QStringLiteral("rc")).toInt() != 0) {
            state.SkipWithError("a floor step failed");
            break;
        }
        benchmark::DoNotOptimize(fetched);
        benchmark::DoNotOptimize(user);
        i = (i + 1) % SessionCount;
    }
}
BENCHMARK(BM_SharedFloor)->Threads(1)->Threads(8)->UseRealTime();

void BM_PasswordHash(benchmark::State &state)
{
    Setup &s = setup();
    s.users.setPasswordIterations(UserFeature::DefaultPasswordIterations);
    const QString salt = UserFeature::randomHexString(36);
    for (auto _ : state)
        benchmark::DoNotOptimize(s.users.hashPassword(QStringLiteral("correct horse battery staple"), salt));
}
BENCHMARK(BM_PasswordHash)->Unit(benchmark::kMillisecond)->UseRealTime();

// The named commands one check sends, with their names.
void printCommandsPerCheck()
{
    Setup &s = setup();
    FakeDbpg &fake = FakeDbpg::instance();
    fake.setRecordCalls(true);
    const int before = fake.calls().size();
    constexpr int Checks = 100;
    for (int i = 0; i < Checks; ++i)
        s.handler->getUserForSession(s.sessionIds[i], ClientIp, s.tokens[i]);
    const QList<FakeDbpg::Call> calls = fake.calls().mid(before);
    fake.setRecordCalls(false);
    QStringList names;
    for (const FakeDbpg::Call &call : calls) {
        if (!names.contains(call.command))
            names.append(call.command);
    }
    std::printf("named commands per check: %.2f (%s)\n", double(calls.size()) / Checks, qPrintable(names.join(", ")));

    FakeCshrd &cache = FakeCshrd::instance();
    fake.setRecordCalls(true);
    cache.setRecordRequests(true);
    const int callsBefore = fake.calls().size();
    for (int i = 0; i < Checks; ++i)
        s.shared->getUserForSession(s.sessionIds[i], ClientIp, s.sharedTokens[i]);
    const int sharedCalls = fake.calls().size() - callsBefore;
    const int requests = cache.requests().size();
    fake.setRecordCalls(false);
    cache.setRecordRequests(false);
    std::printf("shared store, per check: named commands %.2f, cache requests %.2f\n", double(sharedCalls) / Checks,
        double(requests) / Checks);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    setup();
    printCommandsPerCheck();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_setup.reset();
    return 0;
}
