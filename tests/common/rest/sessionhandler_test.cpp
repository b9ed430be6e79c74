/*
 * Tests the in-memory session store: which checks are accepted, when sessions expire or are
 * purged, what a duplicate login ends, and how removal works. Most tests deliver settings first,
 * then log in, advance the manual clock and check, so exact limits can be tested without waiting.
 * The purge runs on a real timer in the handler's thread, and its tests therefore poll with a
 * deadline. The last tests cover calls from several threads and the factory that creates the
 * store.
 */
#include "common/rest/sessionhandler.h"
#include "sessionfixture.h"
#include "waituntil.h"

#include <QRegularExpression>
#include <QThread>

#include <atomic>
#include <thread>
#include <vector>

namespace vek::test {
namespace {

// The values of one configure() call, in the order of its parameters.
struct Settings
{
    bool crossIp;
    bool duplicates;
    int idle;
    int absolute;
};

struct CheckRow
{
    const char *name;
    Settings settings;
    const char *loginIp;
    const char *checkIp;
    // Which token the check presents: the one from the login, none at all, or a changed one.
    enum { Right, Empty, Wrong } token;
    qint64 offsetMs; // clock moved between login and check
    bool answered; // anna, or the empty user
};

TEST_F(SessionFixture, CheckTable)
{
    // The two differ only in whether a session may be used from another address; both have an idle
    // limit of five minutes and no absolute one.
    const Settings strict { false, true, 300000, 0 };
    const Settings open { true, true, 300000, 0 };
    const CheckRow rows[] = {
        { "same address, right token", strict, "10.0.0.1", "10.0.0.1", CheckRow::Right, 0, true },
        { "empty token checks id and address only", strict, "10.0.0.1", "10.0.0.1", CheckRow::Empty, 0, true },
        { "wrong token", strict, "10.0.0.1", "10.0.0.1", CheckRow::Wrong, 0, false },
        { "other address refused", strict, "10.0.0.1", "10.0.0.2", CheckRow::Right, 0, false },
        { "other address allowed across", open, "10.0.0.1", "10.0.0.2", CheckRow::Right, 0, true },
        { "loopback v4 to v6", strict, "127.0.0.1", "::1", CheckRow::Right, 0, true },
        { "loopback v6 to v4", strict, "::1", "127.0.0.1", CheckRow::Right, 0, true },
        { "mapped form is no loopback", strict, "127.0.0.1", "::ffff:127.0.0.1", CheckRow::Right, 0, false },
        { "mapped form equal to itself", strict, "::ffff:127.0.0.1", "::ffff:127.0.0.1", CheckRow::Right, 0, true },
        { "idle exactly at the limit", strict, "10.0.0.1", "10.0.0.1", CheckRow::Right, 300000, true },
        { "idle one past the limit", strict, "10.0.0.1", "10.0.0.1", CheckRow::Right, 300001, false },
        { "absolute at the limit", { false, true, 0, 60000 }, "10.0.0.1", "10.0.0.1", CheckRow::Right, 60000, true },
        { "absolute past the limit", { false, true, 0, 60000 }, "10.0.0.1", "10.0.0.1", CheckRow::Right, 60001, false },
        { "no timeouts never expire", { false, true, 0, 0 }, "10.0.0.1", "10.0.0.1", CheckRow::Right, 86400000, true },
        { "negative idle expires at once", { false, true, -1, 0 }, "10.0.0.1", "10.0.0.1", CheckRow::Right, 0, false },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // All rows use the id "s1", and a login under an id still in use is refused, so the
        // session of the row before must go.
        handler->removeAllSessions({});
        configure(row.settings.crossIp, row.settings.duplicates, row.settings.idle, row.settings.absolute);
        const QString token = login("anna", "s1", row.loginIp);
        // 32 bytes in Base64 take 44 characters, the last of them a padding sign.
        EXPECT_EQ(token.size(), 44);
        clock.advanceMs(row.offsetMs);
        const QString given = row.token == CheckRow::Right ? token
            : row.token == CheckRow::Empty                 ? QString()
                                                           : QStringLiteral("x") + token.mid(1);
        EXPECT_EQ(check("s1", row.checkIp, given), row.answered ? annaId : 0u);
    }
}

TEST_F(SessionFixture, RefusedChecksLeaveTheSessionUsable)
{
    configure(false, true, 300000, 0);
    const QString token = login("anna", "s1");
    clock.advanceMs(200000);
    EXPECT_EQ(check("s1", "10.0.0.9", token), 0u);
    EXPECT_EQ(check("s1", "10.0.0.1", "wrong"), 0u);
    // Neither refusal refreshed the last access: 200000 + 100001 is past the idle limit.
    clock.advanceMs(100001);
    EXPECT_EQ(check("s1", "10.0.0.1", token), 0u);

    const QString again = login("anna", "s2");
    clock.advanceMs(200000);
    EXPECT_EQ(check("s2", "10.0.0.1", again), annaId);
    // By now 400000 ms have passed since the login, which is over the limit of 300000, but only
    // 200000 since the last accepted check.
    clock.advanceMs(200000); // an accepted check refreshed it
    EXPECT_EQ(check("s2", "10.0.0.1", again), annaId);
    EXPECT_EQ(check("", "10.0.0.1"), 0u);
    EXPECT_EQ(check("absent", "10.0.0.1"), 0u);
}

TEST_F(SessionFixture, PurgeInterval)
{
    // With a positive idle timeout the interval is the smaller of the two timeouts, where an
    // absolute timeout of 0 does not count: 300000 and 60000 give 60000, 120000 and 0 give 120000.
    // Without a positive idle timeout it is 30000, even if the absolute one is set.
    const struct
    {
        const char *name;
        int idle;
        int absolute;
        int interval;
    } rows[] = {
        { "absolute below idle", 300000, 60000, 60000 },
        { "absolute above idle", 300000, 600000, 300000 },
        { "absolute equal to idle", 300000, 300000, 300000 },
        { "no idle", 0, 600000, 30000 },
        { "neither", 0, 0, 30000 },
        { "idle only", 120000, 0, 120000 },
        { "negative idle keeps a running timer", -1, 0, 30000 },
    };
    // The interval before any settings are delivered.
    EXPECT_EQ(handler->purgeInterval(), 300000);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        configure(false, true, row.idle, row.absolute);
        // Polled, since the interval belongs to a timer on the handler's thread and the new value
        // need not be there when configure() returns.
        ASSERT_TRUE(waitUntil([&] { return handler->purgeInterval() == row.interval; }, 5000));
    }
}

// The purge timer alone ends expired sessions, at the period the settings give: a token read does not
// purge, and the default period of five minutes would not come round before the deadline.
TEST_F(SessionFixture, PurgeTimerRemovesExpiredSessions)
{
    const struct
    {
        const char *name;
        int idle;
        int absolute;
    } rows[] = {
        { "idle", 150, 0 },
        { "absolute below idle", 300000, 150 },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        configure(false, true, row.idle, row.absolute);
        // The login waits until the short period is in force, so the purge expected below comes
        // from a timer that already runs with it.
        ASSERT_TRUE(waitUntil([&] { return handler->purgeInterval() == 150; }, 5000));
        login("anna", "s");
        ASSERT_FALSE(handler->getTokenForSession("s").isEmpty());
        // One past the limit of 150. The manual clock makes the session expired, but it disappears
        // only when the real timer fires.
        clock.advanceMs(151);
        EXPECT_TRUE(waitUntil([&] { return handler->getTokenForSession("s").isEmpty(); }, 10000));
    }
}

// The absolute limit counts from the last delivery of settings if that came after the login, even
// when the values are the same.
TEST_F(SessionFixture, DeliveryRestartsTheAbsoluteClock)
{
    configure(false, true, 0, 60000);
    login("anna", "s1");
    clock.advanceMs(50000);
    configure(false, true, 0, 60000); // unchanged values
    clock.advanceMs(50000);
    // 100000 ms after the login, but only 50000 after the delivery, so the session is still within
    // its 60000.
    EXPECT_EQ(check("s1"), annaId);
    // Now 60001 ms after the delivery. The check accepted just before did not extend the absolute
    // limit, as it would have the idle one.
    clock.advanceMs(10001);
    EXPECT_EQ(check("s1"), 0u);
}

TEST_F(SessionFixture, DuplicateLoginRule)
{
    configure(true, true, 300000, 0);
    // Logged in as "b" before "a", so that the order of ids and the order of logins differ.
    login("anna", "b");
    login("anna", "a");
    login("bob", "c");
    // Forbidding duplicates ends nothing by itself; it takes effect at anna's next login, which
    // ends one session and leaves bob's alone.
    configure(true, false, 300000, 0);
    login("anna", "d");
    // Only the first of anna's sessions in id order ends.
    EXPECT_EQ(check("a"), 0u);
    EXPECT_EQ(check("b"), annaId);
    EXPECT_EQ(check("c"), bobId);
    EXPECT_EQ(check("d"), annaId);

    QString token = "kept";
    QString errorType;
    // The id "b" belongs to anna's session. Bob's login is refused, the token variable keeps its
    // old text, and the session stays with anna.
    EXPECT_FALSE(handler->addSession("bob", "b", "10.0.0.1", token, errorType));
    EXPECT_EQ(errorType, "session_id");
    EXPECT_EQ(token, "kept");
    EXPECT_EQ(check("b"), annaId);
    EXPECT_FALSE(handler->addSession("nobody", "z", "10.0.0.1", token, errorType));
    EXPECT_EQ(errorType, "invalid_user");
}

TEST_F(SessionFixture, Removal)
{
    configure(true, true, 300000, 0);
    for (const char *id : { "a", "b", "c" })
        login("anna", id);
    login("bob", "d");
    // The argument names the sessions to keep, not those to remove; an empty set, as used below,
    // therefore ends them all.
    EXPECT_TRUE(handler->removeAllSessions({ "b", "d" }));
    EXPECT_EQ(check("a"), 0u);
    EXPECT_EQ(check("b"), annaId);
    EXPECT_EQ(check("c"), 0u);
    EXPECT_EQ(check("d"), bobId);
    EXPECT_TRUE(handler->removeAllSessions({}));
    EXPECT_EQ(check("b"), 0u);
    EXPECT_EQ(check("d"), 0u);

    login("anna", "e");
    login("bob", "f");
    QString errorType;
    // Only the id is filled in, which is enough to find the user's sessions.
    rest::User anna;
    anna.id = annaId;
    EXPECT_TRUE(handler->removeAllSessionsByUser(anna, errorType));
    EXPECT_EQ(check("e"), 0u);
    EXPECT_EQ(handler->getTokenForSession("e"), QString());
    EXPECT_FALSE(handler->getTokenForSession("f").isEmpty());
    EXPECT_TRUE(handler->removeSession("f", errorType));
    // The second removal finds nothing and says so with the same error as a login under a taken
    // id.
    EXPECT_FALSE(handler->removeSession("f", errorType));
    EXPECT_EQ(errorType, "session_id");
}

TEST_F(SessionFixture, DeletedUserAnswersEmpty)
{
    configure(true, true, 300000, 0);
    login("anna", "s");
    ASSERT_TRUE(users.getUserById(annaId).id == annaId);
    tables.install(fake());
    // Set after the install, so it replaces the working look-up: anna can no longer be found.
    fake().setRows("setup.getUserById", {});
    EXPECT_EQ(check("s"), 0u);
    // A check that finds no user answers empty but does not end the session, whose token can still
    // be read.
    EXPECT_FALSE(handler->getTokenForSession("s").isEmpty());
}

TEST_F(SessionFixture, TokensDistinctWithinOneMillisecond)
{
    configure(true, true, 300000, 0);
    // The manual clock stands still between the two logins, so the tokens cannot differ by time;
    // user and address are equal as well.
    const QString first = login("anna", "a");
    const QString second = login("anna", "b");
    EXPECT_NE(first, second);
    EXPECT_TRUE(QRegularExpression("^[A-Za-z0-9+/]{43}=$").match(first).hasMatch()) << first.toStdString();
    // Even the same time and name given twice must lead to different tokens.
    EXPECT_NE(
        rest::BaseSessionHandler::newSessionToken(5, "anna"), rest::BaseSessionHandler::newSessionToken(5, "anna"));
}

// Logins, checks and logouts from client threads while the settings are delivered again and again.
TEST_F(SessionFixture, ClientThreadsWhileSettingsChange)
{
    configure(true, true, 300000, 0);
    std::atomic<bool> failed { false };
    std::atomic<bool> done { false };
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Thread and round make each id unique, such as "t3-17", so no login can fail
                // because another thread holds its id.
                const QString id = QStringLiteral("t%1-%2").arg(t).arg(i);
                QString token;
                QString errorType;
                // Login, check and removal depend on each other, and the chain stops at the first
                // that fails. The threads only set a flag, which the test reads after all have
                // been joined.
                if (!handler->addSession(t % 2 ? "anna" : "bob", id, "10.0.0.1", token, errorType)
                    || handler->getUserForSession(id, "10.0.0.1", token).id == 0
                    || !handler->removeSession(id, errorType))
                    failed = true;
            }
        });
    }
    std::thread settings([&] {
        // Delivers the same permissive settings each time, so that no refusal can come from a
        // changed rule, only from the calls getting in each other's way.
        while (!done)
            configure(true, true, 300000, 0);
    });
    // The clients are joined before the flag is set, so deliveries go on for as long as any client
    // works.
    for (auto &client : clients)
        client.join();
    done = true;
    settings.join();
    EXPECT_FALSE(failed);
}

// These modes need neither users nor an extension manager to create the store. The caller takes
// ownership through the pointer.
TEST(SessionFactory, InMemoryStoreOwnedByTheCaller)
{
    for (int dbmode : { 0, 1, 3 }) {
        std::unique_ptr<rest::BaseSessionHandler> store(rest::createSessionHandler(dbmode, nullptr, nullptr));
        // The cast gives null for any other kind of store, which is how the test tells that this
        // one lives in memory.
        auto *inMemory = dynamic_cast<rest::SessionHandler *>(store.get());
        ASSERT_NE(inMemory, nullptr);
        // The factory leaves the store on the calling thread; moving it to another is up to the
        // owner.
        EXPECT_EQ(inMemory->thread(), QThread::currentThread());
        EXPECT_EQ(store->keys(), QStringList { "/admin/config/session" });
    }
}

} // namespace
} // namespace vek::test
