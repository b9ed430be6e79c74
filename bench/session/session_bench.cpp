// Session checks against 10,000 sessions, on 1 and 8 client threads:
//   BM_GetUserForSession  SessionHandler::getUserForSession (expiry check, session look-up and last-access
//                         update under the store's lock, then the user read from the fake "dbpg")
//   BM_Floor              an empty blocking queued call to the same owner thread, then
//                         UserFeature::getUserById on the same fake
//   BM_UserRead           UserFeature::getUserById alone: the floor without the hop, since the check no
//                         longer makes one
// The check should cost little more than the floor: it must not walk the sessions.
//   BM_PasswordHash       one new password hash at the default cost
// Before the runs it prints how many named commands one check sends.

#include "common/base/eventloopthread.h"
#include "common/base/extensionmanager.h"
#include "common/rest/sessionhandler.h"
#include "common/rest/userfeature.h"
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
        tables.install(fake);
        manager.addModule("dbpg", FakeDbpg::libraryPath());
        manager.setup({ { "dbpg", QVariantMap() } });
        users.init(&manager);
        for (int u = 0; u < UserCount; ++u) {
            const QString name = QStringLiteral("user%1").arg(u);
            userIds.push_back(tables.addUserRow({ 0, name, name, "{}", 1, "", 1, "{}", "1" }));
        }
        owner.start();
        handler = std::make_unique<SessionHandler>(&users);
        handler->moveToThread(&owner);
        // Both expiry indexes in use, long enough that nothing expires during the runs.
        handler->onConfig(QStringLiteral("/admin/config/session"),
            { { "allowCrossIpSessions", false }, { "allowDuplicateSession", true }, { "sessionTimeout", 3600000 },
                { "absoluteSessionTimeout", 7200000 } });
        for (int i = 0; i < SessionCount; ++i) {
            const QString id = QStringLiteral("session-%1").arg(i);
            QString token;
            QString errorType;
            if (!handler->addSession(QStringLiteral("user%1").arg(i % UserCount), id, ClientIp, token, errorType))
                qFatal("login %d failed: %s", i, qPrintable(errorType));
            sessionIds.push_back(id);
            tokens.push_back(token);
        }
    }
    ~Setup()
    {
        QMetaObject::invokeMethod(
            handler.get(), [this] { handler.reset(); }, Qt::BlockingQueuedConnection);
        owner.stopAndWait();
        FakeDbpg::instance().reset();
    }

    FakeSetupTables tables;
    vek::Extension::ExtensionManager manager;
    UserFeature users { nullptr };
    vek::EventLoopThread owner;
    std::unique_ptr<SessionHandler> handler;
    std::vector<quint64> userIds;
    std::vector<QString> sessionIds;
    std::vector<QString> tokens;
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

void BM_GetUserForSession(benchmark::State &state)
{
    Setup &s = setup();
    int i = firstSession(state);
    for (auto _ : state) {
        const vek::rest::User user = s.handler->getUserForSession(s.sessionIds[i], ClientIp, s.tokens[i]);
        if (user.id == 0) {
            state.SkipWithError("a session check answered the empty user");
            break;
        }
        benchmark::DoNotOptimize(user);
        i = (i + 1) % SessionCount;
    }
}
BENCHMARK(BM_GetUserForSession)->Threads(1)->Threads(8)->UseRealTime();

void BM_Floor(benchmark::State &state)
{
    Setup &s = setup();
    int i = firstSession(state);
    for (auto _ : state) {
        QMetaObject::invokeMethod(
            s.handler.get(), [] {}, Qt::BlockingQueuedConnection);
        const vek::rest::User user = s.users.getUserById(s.userIds[i % UserCount]);
        if (user.id == 0) {
            state.SkipWithError("a user look-up answered the empty user");
            break;
        }
        benchmark::DoNotOptimize(user);
        i = (i + 1) % SessionCount;
    }
}
BENCHMARK(BM_Floor)->Threads(1)->Threads(8)->UseRealTime();

void BM_UserRead(benchmark::State &state)
{
    Setup &s = setup();
    int i = firstSession(state);
    for (auto _ : state) {
        const vek::rest::User user = s.users.getUserById(s.userIds[i % UserCount]);
        if (user.id == 0) {
            state.SkipWithError("a user look-up answered the empty user");
            break;
        }
        benchmark::DoNotOptimize(user);
        i = (i + 1) % SessionCount;
    }
}
BENCHMARK(BM_UserRead)->Threads(1)->Threads(8)->UseRealTime();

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
