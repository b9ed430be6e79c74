/*
 * Tests the session store that keeps its sessions in a cache reached through the extension
 * manager, next to the store that keeps them in memory. A login writes a JSON record under a key
 * made from the session id; a check fetches that record, judges it and writes it back with a new
 * time of use, or deletes it. The tests use a fake cache that can run an action before a given
 * request, return an error code or throw, and a manual clock that both the handlers and the cache
 * follow. The last tests compare the record's own reader with Qt's JSON reader. The fake cache is
 * shared state: tests that loop over rows reset it for each row and then give it the clock again.
 */
#include "common/base/exception.h"
#include "common/log/log.h"
#include "fakes/recordingoutput.h"
#include "sessionfixture.h"
#include "waituntil.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

namespace vek::test {
namespace {

// The address that logins and checks use unless a row is about addresses.
const QString Ip = QStringLiteral("10.0.0.1");

class SharedSessionTest : public SessionFixture
{
protected:
    // The recorder is installed after the base set-up, so what that logs is not among the recorded
    // messages.
    void SetUp() override
    {
        SessionFixture::SetUp();
        recorder = RecordingOutput::install(Log::Dump);
    }
    // Undoes SetUp in reverse order: the outputs go first, so the base class tears down without
    // the recorder.
    void TearDown() override
    {
        Log::Logger::instance()->removeAllOutputs();
        SessionFixture::TearDown();
    }

    // Gives both stores the same settings, so a difference between their answers comes from the
    // store. The timeouts are in milliseconds and 0 switches one off. A further handler made
    // inside a test is not reached by this and needs its own onConfig.
    void configureBoth(bool crossIp, bool duplicates, int idle, int absolute)
    {
        configure(crossIp, duplicates, idle, absolute);
        shared->onConfig(QStringLiteral("/admin/config/session"),
            { { "allowCrossIpSessions", crossIp }, { "allowDuplicateSession", duplicates }, { "sessionTimeout", idle },
                { "absoluteSessionTimeout", absolute } });
    }
    // Logs in and returns the token. A refused login is reported but does not stop the test, and
    // the token is then empty, which a later check treats as "do not compare the token".
    static QString loginTo(
        rest::BaseSessionHandler &store, const QString &user, const QString &id, const QString &ip = Ip)
    {
        QString token;
        QString errorType;
        EXPECT_TRUE(store.addSession(user, id, ip, token, errorType)) << errorType.toStdString();
        return token;
    }
    // Sets the time of the user's last password change in milliseconds since the epoch. The
    // assertion returns from this helper only; the test goes on.
    void changePassword(quint64 id, qint64 when)
    {
        rest::User user = users.getUserById(id);
        user.details.insert(QStringLiteral("last_password_change_timestamp"), when);
        QString error;
        ASSERT_TRUE(users.updateUser(user, error)) << error.toStdString();
    }
    // Reads the record straight from the cache, without the refresh that a check through the
    // handler would make. A missing key gives an empty object.
    QJsonObject storedRecord(const QString &id) const
    {
        const std::optional<QString> text = cshrd().value(rest::SharedSessionHandler::cacheKey(id));
        return text ? QJsonDocument::fromJson(text->toUtf8()).object() : QJsonObject();
    }

    RecordingOutput *recorder = nullptr;
    // Token of the session that the Failures test logs in anew for each row. Its operations read
    // it when they run, so it must be set before that.
    QString liveToken;
};

// One behaviour table against both stores; where they still differ, each store has its own column.
TEST_F(SharedSessionTest, BothStores)
{
    using Run = std::function<QString(rest::BaseSessionHandler &)>;
    // Turns a user id into a name, so the answers of several checks can be joined into one text.
    // The id 0, which means no session, becomes "none".
    const auto who = [this](quint64 id) {
        return id == annaId ? QStringLiteral("anna") : id == bobId ? QStringLiteral("bob") : QStringLiteral("none");
    };
    // Checks a session and names its user. Without a token argument only the id and the address
    // are compared.
    const auto check = [who](rest::BaseSessionHandler &s, const QString &id, const QString &ip = Ip,
                           const QString &token = QString()) { return who(s.getUserForSession(id, ip, token).id); };
    // A row runs its steps on the store it is given and returns what it saw as one text, which is
    // compared with the column of that store.
    const struct
    {
        const char *name;
        bool crossIp;
        bool duplicates;
        Run run;
        const char *inMemory;
        const char *shared;
    } rows[] = {
        { "made and checked", false, true,
            [&](rest::BaseSessionHandler &s) { return check(s, "s", Ip, loginTo(s, "anna", "s")); }, "anna", "anna" },
        { "other address refused, session kept", false, true,
            [&](rest::BaseSessionHandler &s) {
                const QString token = loginTo(s, "anna", "s");
                // The first answer is kept in a variable because C++ does not fix the order in
                // which the operands of + are evaluated, and the second check must come after the
                // first.
                const QString first = check(s, "s", "10.0.0.2", token);
                return first + "," + check(s, "s", Ip, token);
            },
            "none,anna", "none,anna" },
        { "other address allowed across", true, true,
            [&](rest::BaseSessionHandler &s) { return check(s, "s", "10.0.0.2", loginTo(s, "anna", "s")); }, "anna",
            "anna" },
        { "loopback pair, mapped form is none", false, true,
            [&](rest::BaseSessionHandler &s) {
                const QString token = loginTo(s, "anna", "s", "127.0.0.1");
                const QString first = check(s, "s", "::1", token);
                return first + "," + check(s, "s", "::ffff:127.0.0.1", token);
            },
            "anna,none", "anna,none" },
        { "empty token checks id and address", false, true,
            [&](rest::BaseSessionHandler &s) {
                loginTo(s, "anna", "s");
                return check(s, "s");
            },
            "anna", "anna" },
        { "wrong token, then the right one", false, true,
            [&](rest::BaseSessionHandler &s) {
                const QString token = loginTo(s, "anna", "s");
                // Replaces the first character, so the wrong token has the right length. In the
                // shared store a wrong token ends the session, and the right one then finds
                // nobody; in memory the session survives.
                const QString first = check(s, "s", Ip, "x" + token.mid(1));
                return first + "," + check(s, "s", Ip, token);
            },
            "none,anna", "none,none" },
        { "idle at the limit, then one past it", false, true,
            [&](rest::BaseSessionHandler &s) {
                loginTo(s, "anna", "s");
                // Exactly 300000 ms without use is still allowed. That check counts as a use, so
                // the next wait starts at 0 again, and its 300001 ms are one too many.
                clock.advanceMs(300000);
                const QString first = check(s, "s");
                clock.advanceMs(300001);
                return first + "," + check(s, "s");
            },
            "anna,none", "anna,none" },
        { "password changed after login", false, true,
            [&](rest::BaseSessionHandler &s) {
                loginTo(s, "anna", "s");
                // The time moves from the 0 set before each run to a later value. The shared store
                // then drops the session made earlier but answers one made after the change; the
                // store in memory answers both.
                changePassword(annaId, 1700000000000);
                const QString first = check(s, "s");
                const QString token = loginTo(s, "anna", "t");
                return first + "," + check(s, "t", Ip, token);
            },
            "anna,anna", "none,anna" },
        { "second login of a user without duplicates", false, false,
            [&](rest::BaseSessionHandler &s) {
                loginTo(s, "anna", "a");
                // In memory the second login ends the first session of the same user. The shared
                // store leaves both.
                loginTo(s, "anna", "b");
                const QString first = check(s, "a");
                return first + "," + check(s, "b");
            },
            "none,anna", "anna,anna" },
        { "session id in use is refused", false, true,
            [&](rest::BaseSessionHandler &s) {
                loginTo(s, "anna", "s");
                // The token starts with a value of its own to show that a refused login leaves it
                // untouched. The session stays with anna, although bob asked for its id.
                QString token = "kept";
                QString errorType;
                const bool added = s.addSession("bob", "s", Ip, token, errorType);
                return QString("%1 %2 %3,").arg(int(added)).arg(errorType, token) + check(s, "s");
            },
            "0 session_id kept,anna", "0 session_id kept,anna" },
        { "unknown user", false, true,
            [&](rest::BaseSessionHandler &s) {
                QString token;
                QString errorType;
                // The second arg call reads errorType after the first one has run addSession and
                // filled it.
                return QString("%1 %2").arg(int(s.addSession("nobody", "s", Ip, token, errorType))).arg(errorType);
            },
            "0 invalid_user", "0 invalid_user" },
        { "logout, twice", false, true,
            [&](rest::BaseSessionHandler &s) {
                loginTo(s, "anna", "s");
                QString errorType;
                const bool first = s.removeSession("s", errorType);
                // The second logout finds no session and fills errorType, so the text shows the
                // reason of this call; the first one succeeded.
                const bool second = s.removeSession("s", errorType);
                return QString("%1 %2 %3,").arg(int(first)).arg(int(second)).arg(errorType) + check(s, "s");
            },
            "1 0 session_id,none", "1 0 session_id,none" },
        { "token read back", false, true,
            [&](rest::BaseSessionHandler &s) {
                const QString token = loginTo(s, "anna", "s");
                // An unknown id gives an empty token, hence the expected text that ends in a
                // space.
                return QString("%1 %2").arg(int(s.getTokenForSession("s") == token)).arg(s.getTokenForSession("x"));
            },
            "1 ", "1 " },
        { "remove all but a kept set", false, true,
            [&](rest::BaseSessionHandler &s) {
                loginTo(s, "anna", "a");
                loginTo(s, "bob", "b");
                // The argument lists the ids to keep. The shared store removes nothing in this
                // call and answers false, so anna's session is still there.
                const bool removed = s.removeAllSessions({ "b" });
                const QString first = check(s, "a");
                return QString("%1,").arg(int(removed)) + first + "," + check(s, "b");
            },
            "1,none,bob", "0,anna,bob" },
        { "remove all of a user", false, true,
            [&](rest::BaseSessionHandler &s) {
                loginTo(s, "anna", "a");
                rest::User anna;
                // The id alone is enough to find the user's sessions; the rest of the user stays
                // empty. The shared store refuses this operation with an error type.
                anna.id = annaId;
                QString errorType;
                const bool removed = s.removeAllSessionsByUser(anna, errorType);
                return QString("%1 %2,").arg(int(removed)).arg(errorType) + check(s, "a");
            },
            "1 ,none", "0 cannot_remove_sessionid,anna" },
    };
    for (const auto &row : rows) {
        for (const bool inMemory : { true, false }) {
            SCOPED_TRACE(std::string(row.name) + (inMemory ? " (in memory)" : " (shared)"));
            // Brings both stores and the password time back to the start, since rows run twice and
            // leave sessions behind. The manual clock is not set back: a row counts time from its
            // own login.
            handler->removeAllSessions({});
            cshrd().reset();
            cshrd().setClock(&clock);
            changePassword(annaId, 0);
            configureBoth(row.crossIp, row.duplicates, 300000, 0);
            // The cast gives both branches a common type, as neither handler class is the base of
            // the other.
            rest::BaseSessionHandler &store = inMemory ? static_cast<rest::BaseSessionHandler &>(*handler) : *shared;
            EXPECT_EQ(row.run(store), inMemory ? row.inMemory : row.shared);
        }
    }
}

TEST_F(SharedSessionTest, TwoInstancesShareSessions)
{
    // A second handler over the same users and the same manager. It shares no memory for sessions
    // with the first, so what one sees of the other's logins comes through the cache.
    rest::SharedSessionHandler other(&users, &manager, &clock);
    configureBoth(false, true, 300000, 0);
    other.onConfig("/admin/config/session",
        { { "allowCrossIpSessions", false }, { "allowDuplicateSession", true }, { "sessionTimeout", 300000 },
            { "absoluteSessionTimeout", 0 } });
    const QString token = loginTo(*shared, "anna", "s");
    EXPECT_EQ(other.getUserForSession("s", Ip, token).id, annaId);
    EXPECT_EQ(other.getTokenForSession("s"), token);
    // A use through the other instance keeps the session alive for this one.
    clock.advanceMs(200000);
    EXPECT_EQ(other.getUserForSession("s", Ip, token).id, annaId);
    clock.advanceMs(200000);
    // This is 400000 ms after the login, more than the idle limit of 300000, but only 200000 ms
    // after the use through the other instance.
    EXPECT_EQ(shared->getUserForSession("s", Ip, token).id, annaId);
    QString errorType;
    EXPECT_TRUE(other.removeSession("s", errorType));
    EXPECT_EQ(shared->getUserForSession("s", Ip, token).id, 0u);
    EXPECT_EQ(cshrd().outstandingResults(), 0);
}

// The session ends between a check's fetch and its refresh: the check answers no user and the session
// stays gone.
TEST_F(SharedSessionTest, RemovalDuringACheckIsNotUndone)
{
    constexpr int Store = rest::SharedSessionHandler::StoreMid;
    constexpr int Delete = rest::SharedSessionHandler::DeleteMid;
    rest::SharedSessionHandler other(&users, &manager, &clock);
    const auto logout = [&other] {
        QString errorType;
        EXPECT_TRUE(other.removeSession("s", errorType));
    };
    // The request named in a row is the one after the fetch. In the last row 60000 - 59001 leaves
    // 999 ms, less than a whole second of life, so the check deletes the record where it would
    // otherwise store it; the action has to wait for that delete request.
    const struct
    {
        const char *name;
        int absolute;
        qint64 advanceMs; // before the check
        int refresh; // the request of the refresh, before which the session ends
        std::function<void()> removal;
    } rows[] = {
        { "logout through another instance", 0, 0, Store, logout },
        { "time to live in the cache runs out", 0, 0, Store,
            [this] { clock.advanceMs(rest::SharedSessionHandler::DefaultLifetimeMs); } },
        { "logout before the refresh that ends the session", 60000, 59001, Delete, logout },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        cshrd().reset();
        cshrd().setClock(&clock);
        // The idle limit is off, so the jump of the clock in the second row can end the session
        // only through the cache's own expiry.
        configureBoth(false, true, 0, row.absolute);
        const QString token = loginTo(*shared, "anna", "s");
        clock.advanceMs(row.advanceMs);
        // Must come after the login, because a login sends a store request too and would use up
        // the action.
        cshrd().setBeforeNext(row.refresh, row.removal);
        EXPECT_EQ(shared->getUserForSession("s", Ip, token).id, 0u);
        // An empty cache shows that the refresh did not write the fetched record back. The check
        // after it confirms this from the outside.
        EXPECT_EQ(cshrd().value(rest::SharedSessionHandler::cacheKey("s")), std::nullopt);
        EXPECT_EQ(shared->getUserForSession("s", Ip, token).id, 0u);
    }
}

// Between a check's fetch and its refresh the key may change hands, or the same session be used again: the
// refresh writes only over the session it fetched, known by its token, whatever else of it changed.
TEST_F(SharedSessionTest, RefreshWritesOnlyOverTheSessionItFetched)
{
    rest::SharedSessionHandler other(&users, &manager, &clock);
    // The session that holds the key once the interlude is over, and the user it must answer.
    struct Holder
    {
        QString token;
        quint64 userId = 0;
    };
    const struct
    {
        const char *name;
        std::function<Holder(const QString &token)> between; // the fetched session's token
        quint64 firstAnswer;
    } rows[] = {
        { "a logout and a new login under the same id",
            [&](const QString &) {
                // The key now holds bob's session. The check that fetched anna's must answer
                // nobody and leave bob's record as it is.
                QString errorType;
                EXPECT_TRUE(other.removeSession("s", errorType));
                return Holder { loginTo(other, "bob", "s"), bobId };
            },
            0 },
        { "a whole check of the same session through another instance",
            [&](const QString &token) {
                // The second that passes gives the record a new time of use, so its text differs
                // from the one fetched. Comparing whole texts would refuse this refresh, comparing
                // tokens lets it through.
                clock.advanceMs(1000);
                EXPECT_EQ(other.getUserForSession("s", Ip, token).id, annaId);
                return Holder { token, annaId };
            },
            annaId },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        cshrd().reset();
        cshrd().setClock(&clock);
        configureBoth(false, true, 300000, 0);
        const QString token = loginTo(*shared, "anna", "s");
        Holder holder;
        // The interlude logs in or checks, which sends store requests of its own, so the action
        // must run once only. It fills holder while the check below is under way.
        cshrd().setBeforeNext(rest::SharedSessionHandler::StoreMid, [&] { holder = row.between(token); });
        EXPECT_EQ(shared->getUserForSession("s", Ip, token).id, row.firstAnswer);
        EXPECT_EQ(storedRecord("s").value("token").toString(), holder.token);
        EXPECT_EQ(quint64(storedRecord("s").value("user_id").toInteger()), holder.userId);
        // The session that now holds the key is still usable with its own token.
        EXPECT_EQ(shared->getUserForSession("s", Ip, holder.token).id, holder.userId);
    }
}

TEST_F(SharedSessionTest, ClockOfAnotherInstanceAhead)
{
    // The session was last used through an instance whose clock runs two minutes ahead of this one.
    ManualClock ahead(clock.now().addMSecs(120000));
    rest::SharedSessionHandler other(&users, &manager, &ahead);
    configureBoth(false, true, 300000, 0);
    const QString token = loginTo(*shared, "anna", "s");
    ASSERT_EQ(other.getUserForSession("s", Ip, token).id, annaId);
    clock.advanceMs(1000);
    EXPECT_EQ(shared->getUserForSession("s", Ip, token).id, annaId);
}

TEST_F(SharedSessionTest, TimeToLive)
{
    // The time to live is what is left of the absolute timeout, or of 24 hours without one, cut to
    // whole seconds. 86400000 - 100500 ms gives 86299 s, and 60000 - 30500 ms gives 29 s. When
    // less than a second is left the result is 0: the check still answers, but the record is
    // deleted.
    const struct
    {
        const char *name;
        int absolute; // setting at login
        qint64 loginAgeMs; // the record is planted this old (no expiry in the cache); -1: a real login
        // The setting in force at the check, not the one at login, decides. After 40000 ms a limit
        // lowered to 30000 ends the session, while one raised to 120000 leaves 80 s.
        int absoluteAtCheck;
        qint64 advanceMs; // before the check
        bool answered;
        std::optional<qint64> timeout; // the record's time to live after the check; none: deleted
    } rows[] = {
        { "new, no absolute timeout", 0, -1, 0, 0, true, 86400 - 0 },
        { "new, absolute timeout", 60000, -1, 60000, 0, true, 60 },
        { "refresh, no absolute: left of 24 hours", 0, -1, 0, 100500, true, 86299 },
        { "refresh, absolute: left until the deadline", 60000, -1, 60000, 30500, true, 29 },
        { "refresh less than a second before the deadline", 60000, -1, 60000, 59001, true, std::nullopt },
        { "refresh less than a second before 24 hours", 0, 86399001, 0, 0, true, std::nullopt },
        { "check at the deadline still found", 60000, 60000, 60000, 0, true, std::nullopt },
        { "check after the deadline still found", 0, 86400000 + 5000, 0, 0, true, std::nullopt },
        { "changed absolute timeout, past the new one", 60000, -1, 30000, 40000, false, std::nullopt },
        { "changed absolute timeout, within the new one", 60000, -1, 120000, 40000, true, 80 },
        { "absolute timeout newly set, past it", 0, -1, 30000, 40000, false, std::nullopt },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        cshrd().reset();
        cshrd().setClock(&clock);
        configureBoth(false, true, 0, row.absolute);
        QString token;
        if (row.loginAgeMs < 0) {
            token = loginTo(*shared, "anna", "s");
            // If no time passes before the check, the login and the refresh must give the same
            // time to live, so the row's value serves for both.
            if (row.advanceMs == 0) {
                EXPECT_EQ(cshrd().timeoutSeconds(rest::SharedSessionHandler::cacheKey("s")), row.timeout);
            }
        } else {
            // A record this old could not come from a real login, as the cache would have dropped
            // it by then. It is written straight into the cache, and its last use equals its
            // login.
            rest::SharedSessionRecord record;
            record.token = token = "planted";
            record.user_id = annaId;
            record.source_ip = Ip;
            record.last_login_point = quint64(clock.now().toMSecsSinceEpoch() - row.loginAgeMs);
            record.last_used_point = record.last_login_point;
            record.absolute_timeout = quint64(row.absolute);
            cshrd().put(rest::SharedSessionHandler::cacheKey("s"), record.toJson(), 0);
        }
        // Applied after the login so that a row can change the absolute timeout while the session
        // exists.
        configureBoth(false, true, 0, row.absoluteAtCheck);
        clock.advanceMs(row.advanceMs);
        EXPECT_EQ(shared->getUserForSession("s", Ip, token).id, row.answered ? annaId : 0u);
        EXPECT_EQ(cshrd().timeoutSeconds(rest::SharedSessionHandler::cacheKey("s")), row.timeout);
        // A timeout of 0 keeps a record in the cache without expiry, so a refresh must not send
        // one; deleting the record is what happens in its place.
        for (const QVariantMap &request : cshrd().requests(rest::SharedSessionHandler::StoreMid))
            EXPECT_GT(request.value("input").toMap().value("timeout").toLongLong(), 0);
    }
}

TEST_F(SharedSessionTest, RecordMissingAMemberIsNoSession)
{
    configureBoth(false, true, 300000, 0);
    const QString token = loginTo(*shared, "anna", "s");
    // A record from a real login is the pattern, so each broken copy differs from a working one in
    // a single member.
    const QJsonObject good = storedRecord("s");
    ASSERT_EQ(good.size(), 7);
    EXPECT_EQ(good.value("user_id").toInteger(), qint64(annaId));
    const auto plant = [](const QString &text) { cshrd().put(rest::SharedSessionHandler::cacheKey("s"), text, 0); };
    // These five members are required, and an empty text or a 0 counts as missing. The other two
    // of the seven may be absent, as the end of the test shows.
    for (const char *member : { "token", "user_id", "source_ip", "last_login_point", "last_used_point" }) {
        for (const bool zero : { false, true }) {
            SCOPED_TRACE(std::string(member) + (zero ? " empty or 0" : " missing"));
            QJsonObject record = good;
            if (zero)
                record.insert(member, good.value(member).isString() ? QJsonValue("") : QJsonValue(0));
            else
                record.remove(member);
            plant(QJsonDocument(record).toJson(QJsonDocument::Compact));
            // Checked without a token, so that the refusal comes from the record itself and not
            // from a token that fails to match.
            EXPECT_EQ(shared->getUserForSession("s", Ip, QString()).id, 0u);
        }
    }
    plant("not json");
    EXPECT_EQ(shared->getUserForSession("s", Ip, QString()).id, 0u);
    QJsonObject optional = good;
    // Without these two the session still answers: they are then read as 0, the same as a password
    // time and an absolute timeout that were not set.
    optional.remove("last_pw_changed_point");
    optional.remove("absolute_timeout");
    plant(QJsonDocument(optional).toJson(QJsonDocument::Compact));
    EXPECT_EQ(shared->getUserForSession("s", Ip, token).id, annaId);
}

TEST_F(SharedSessionTest, RecordTextKeepsAnyAddress)
{
    configureBoth(false, true, 300000, 0);
    // Holds a quote, a backslash, two control characters and a letter outside ASCII, which JSON
    // text has to escape or encode. The address must come back unchanged, since it is compared as
    // a whole: "fe80::1" alone is refused.
    const QString odd = QStringLiteral("fe80::1%\"eth\\0\x01\n\u00e9");
    const QString token = loginTo(*shared, "anna", "s", odd);
    EXPECT_EQ(storedRecord("s").value("source_ip").toString(), odd);
    EXPECT_EQ(shared->getUserForSession("s", odd, token).id, annaId);
    EXPECT_EQ(shared->getUserForSession("s", "fe80::1", token).id, 0u);
}

// Each failing request: what the operation answers, the message logged, and nothing secret in any record.
TEST_F(SharedSessionTest, Failures)
{
    using Op = std::function<QString()>;
    // Each operation returns its result and error type as one text. They are stored as functions
    // because the failure has to be set up before they run.
    const Op add = [this]() {
        QString token;
        QString errorType;
        return QString("%1 %2")
            .arg(int(shared->addSession("anna", "new-session", Ip, token, errorType)))
            .arg(errorType);
    };
    const Op check = [this]() { return QString::number(shared->getUserForSession("live-session", Ip, liveToken).id); };
    const Op token = [this]() { return shared->getTokenForSession("live-session"); };
    const Op remove = [this]() {
        QString errorType;
        return QString("%1 %2").arg(int(shared->removeSession("live-session", errorType))).arg(errorType);
    };
    // The order counts: kinds before VekThrow make the request return an error code, the others
    // make it throw. The tests on the log level and the code compare with VekThrow.
    enum Kind { Rc, RcNoError, LargeRc, VekThrow, StdThrow, OtherThrow };
    const struct
    {
        const char *name;
        Op op;
        int mid;
        Kind kind;
        QString answer;
        // The ids in the order logged: first the message about the failed request, last the
        // operation's own. The request 1020 stores, 1021 fetches and 1012 deletes; a check can
        // fail at its fetch or, with 1020, at its refresh.
        QList<int> msgids;
        QString error; // of the operation's own message
    } rows[] = {
        { "add: store fails", add, 1020, Rc, "0 add_session", { 5101, 5093 }, "disk full" },
        { "add: store throws vek::Exception", add, 1020, VekThrow, "0 add_session", { 5102, 5093 },
            "exception broken" },
        { "add: store throws std::exception", add, 1020, StdThrow, "0 add_session", { 5103, 5093 }, "exception std" },
        { "add: store rc below 16 bits", add, 1020, LargeRc, "0 add_session", { 5101, 5093 }, "far" },
        { "add: store rc without error", add, 1020, RcNoError, "0 add_session", { 5101, 5093 }, "" },
        { "check: fetch fails", check, 1021, Rc, "0", { 5101, 5094 }, "disk full" },
        { "check: refresh fails", check, 1020, Rc, "0", { 5101, 5096 }, "disk full" },
        { "check: refresh throws vek::Exception", check, 1020, VekThrow, "0", { 5102, 5096 }, "exception broken" },
        { "check: refresh throws std::exception", check, 1020, StdThrow, "0", { 5103, 5096 }, "exception std" },
        { "check: fetch throws vek::Exception", check, 1021, VekThrow, "0", { 5102, 5094 }, "exception broken" },
        { "check: fetch throws std::exception", check, 1021, StdThrow, "0", { 5103, 5094 }, "exception std" },
        { "check: fetch throws anything", check, 1021, OtherThrow, "0", { 5104, 5094 }, "UNKNOW exception" },
        { "token: fetch fails", token, 1021, Rc, "", { 5101, 5097 }, "disk full" },
        { "remove: delete fails", remove, 1012, Rc, "0 remove_session", { 5101, 5098 }, "disk full" },
        { "remove: delete throws", remove, 1012, StdThrow, "0 remove_session", { 5103, 5098 }, "exception std" },
    };
    configureBoth(false, true, 300000, 0);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        cshrd().reset();
        cshrd().setClock(&clock);
        // Logs in before the failure is set, because the login needs the store request that some
        // rows make fail.
        liveToken = loginTo(*shared, "anna", "live-session");
        const QString record = cshrd().value(rest::SharedSessionHandler::cacheKey("live-session")).value_or("?");
        ASSERT_TRUE(recorder->settle());
        // Drops the messages of the login, so the list compared below holds only those of the
        // operation.
        recorder->clear();
        switch (row.kind) {
        case Rc:
            cshrd().setFailure(row.mid, -5, "disk full");
            break;
        case RcNoError:
            cshrd().setFailure(row.mid, -5, QString());
            break;
        case LargeRc:
            // The code does not fit in 16 bits, where it would turn into 31072, a positive number.
            // The message must show it whole.
            cshrd().setFailure(row.mid, -100000, "far");
            break;
        case VekThrow:
            cshrd().setThrow(row.mid, std::make_exception_ptr(Exception("broken")));
            break;
        case StdThrow:
            cshrd().setThrow(row.mid, std::make_exception_ptr(std::runtime_error("std")));
            break;
        case OtherThrow:
            // An int is neither a vek::Exception nor a std::exception, so this row reaches the
            // handling of unknown exceptions.
            cshrd().setThrow(row.mid, std::make_exception_ptr(42));
            break;
        }
        EXPECT_EQ(row.op(), row.answer);
        ASSERT_TRUE(recorder->settle());
        QList<int> logged;
        for (const Log::log_info_ptr &info : recorder->records()) {
            logged.append(int(info->msgid));
            EXPECT_EQ(info->category, "common.rest.shared_session");
            // Tokens and session ids would let a reader of the log use the session, so no field
            // may contain them, nor the text of the record that holds the token.
            for (const auto &field : info->params) {
                // A member name stands for the text of any record, such as the one a failed add sends.
                for (const QString &secret :
                    { liveToken, QString("live-session"), QString("new-session"), record, QString("last_used_point") })
                    EXPECT_FALSE(field.second.contains(secret))
                        << info->msgid << " " << field.first.toStdString() << ": " << field.second.toStdString();
            }
        }
        EXPECT_EQ(logged, row.msgids);
        const Log::log_info_ptr own = recorder->find(row.msgids.last());
        ASSERT_TRUE(own);
        EXPECT_EQ(own->level, Log::Error);
        EXPECT_EQ(RecordingOutput::field(*own, "error"), row.error);
        const Log::log_info_ptr invoke = recorder->find(row.msgids.first());
        // An error code is logged as an error at the request itself, an exception only at debug
        // level. The operation's own message is an error in both cases.
        EXPECT_EQ(invoke->level, row.kind < VekThrow ? Log::Error : Log::Debug);
        EXPECT_EQ(RecordingOutput::field(*invoke, "mid"), QString::number(row.mid));
        if (row.kind < VekThrow) {
            EXPECT_EQ(RecordingOutput::field(*invoke, "rc"), row.kind == LargeRc ? "-100000" : "-5");
        }
    }
    EXPECT_EQ(cshrd().outstandingResults(), 0);
}

// Two instances log in under the same ids at once: each id goes to one of them, and its session answers
// the user of the login that was told it succeeded.
TEST_F(SharedSessionTest, ConcurrentLoginsUnderOneIdClaimItOnce)
{
    constexpr int Ids = 300;
    rest::SharedSessionHandler other(&users, &manager, &clock);
    configureBoth(false, true, 300000, 0);
    other.onConfig("/admin/config/session",
        { { "allowCrossIpSessions", false }, { "allowDuplicateSession", true }, { "sessionTimeout", 300000 },
            { "absoluteSessionTimeout", 0 } });
    // Nothing here looks at the requests afterwards, so the fake need not keep those of the 600
    // logins.
    cshrd().setRecordRequests(false);
    struct Login
    {
        bool added = false;
        QString token;
        QString errorType;
    };
    // The lists get their full size now, and a thread writes only to its own, so the results need
    // no lock.
    std::vector<Login> results[2] = { std::vector<Login>(Ids), std::vector<Login>(Ids) };
    rest::SharedSessionHandler *stores[2] = { shared.get(), &other };
    const QString names[2] = { "anna", "bob" };
    std::atomic<int> ready { 0 };
    std::vector<std::unique_ptr<DeadlineThread>> threads;
    for (int t = 0; t < 2; ++t) {
        threads.push_back(std::make_unique<DeadlineThread>("concurrent logins", [&, t] {
            // Each thread waits until both have started. Otherwise the first could be through its
            // ids before the second begins, and the logins would not meet.
            ++ready;
            while (ready < 2)
                std::this_thread::yield();
            for (int i = 0; i < Ids; ++i) {
                Login &login = results[t][i];
                login.added
                    = stores[t]->addSession(names[t], QStringLiteral("c%1").arg(i), Ip, login.token, login.errorType);
            }
        }));
    }
    for (auto &thread : threads)
        thread->finish(120000);

    const quint64 ids[2] = { annaId, bobId };
    for (int i = 0; i < Ids; ++i) {
        SCOPED_TRACE(i);
        const int winners = int(results[0][i].added) + int(results[1][i].added);
        // Two winners would mean that one login overwrote the session of the other after that one
        // had been told it succeeded.
        ASSERT_LE(winners, 1);
        for (int t = 0; t < 2; ++t) {
            const Login &login = results[t][i];
            if (login.added) {
                // Asked through one handler for both winners: the session must be found whichever
                // instance made it, and with the winner's token.
                EXPECT_EQ(shared->getUserForSession(QStringLiteral("c%1").arg(i), Ip, login.token).id, ids[t]);
            } else {
                // The loser must be told that the id is in use, as with a plain second login, and
                // not that the request failed.
                EXPECT_EQ(login.errorType, "session_id");
            }
        }
    }
    EXPECT_EQ(cshrd().outstandingResults(), 0);
}

// Without the extension host each operation fails as a failed request does.
TEST_F(SharedSessionTest, NoExtensionManager)
{
    // With a null manager no request can be sent. The operations must still return in the usual
    // way, with their own error types, and leave the token as it was.
    rest::SharedSessionHandler detached(&users, nullptr, &clock);
    QString token = "kept";
    QString errorType;
    EXPECT_FALSE(detached.addSession("anna", "s", Ip, token, errorType));
    EXPECT_EQ(errorType, "add_session");
    EXPECT_EQ(token, "kept");
    EXPECT_EQ(detached.getUserForSession("s", Ip, QString()).id, 0u);
    EXPECT_EQ(detached.getTokenForSession("s"), QString());
    EXPECT_FALSE(detached.removeSession("s", errorType));
    EXPECT_EQ(errorType, "remove_session");
    ASSERT_TRUE(recorder->settle());
    const Log::log_info_ptr check = recorder->find(5094);
    ASSERT_TRUE(check);
    // The absent manager shows up in the message of the failed fetch in the same form as an
    // exception thrown by a request.
    EXPECT_EQ(RecordingOutput::field(*check, "error"), "exception No extension manager");
}

TEST_F(SharedSessionTest, BulkRemovalsLogged)
{
    QString errorType;
    // The shared store carries out neither kind of bulk removal. It answers false and leaves a
    // message at info level for each, since nothing has failed.
    EXPECT_FALSE(shared->removeAllSessions({}));
    EXPECT_FALSE(shared->removeAllSessionsByUser(rest::User(), errorType));
    ASSERT_TRUE(recorder->settle());
    for (const int msgid : { 5099, 5100 }) {
        const Log::log_info_ptr info = recorder->find(msgid);
        ASSERT_TRUE(info) << msgid;
        EXPECT_EQ(info->level, Log::Info);
    }
}

using RecordFields = std::tuple<QString, quint64, QString, quint64, quint64, quint64, quint64>;

// Puts the members into a tuple, which can be compared as a whole and has the same order as the
// result of the JSON reader below.
RecordFields fieldsOf(const rest::SharedSessionRecord &r)
{
    return { r.token, r.user_id, r.source_ip, r.last_login_point, r.last_used_point, r.last_pw_changed_point,
        r.absolute_timeout };
}

// What any JSON reader makes of the text: members read by name, absent or mistyped ones empty or 0.
std::optional<RecordFields> readByJsonDocument(const QString &text)
{
    // Text that does not parse, and an array, give an empty object here, so they count as no
    // record, as does "{}".
    const QJsonObject object = QJsonDocument::fromJson(text.toUtf8()).object();
    if (object.isEmpty())
        return std::nullopt;
    // A negative number wraps when it becomes unsigned: -42 reads as 18446744073709551574. The
    // record's reader has to give the same value.
    const auto number = [&object](const char *name) { return quint64(object.value(name).toInteger()); };
    return RecordFields { object.value("token").toString(), number("user_id"), object.value("source_ip").toString(),
        number("last_login_point"), number("last_used_point"), number("last_pw_changed_point"),
        number("absolute_timeout") };
}

// Our own records take the short reader; whatever it takes, and every other text, reads as a JSON reader
// reads it.
TEST(SharedSessionRecordText, ReadsAsAJsonReaderDoes)
{
    rest::SharedSessionRecord usual;
    usual.token = "ODk0ZjE1YjY5ZTRmYzQxNzQ2YjRjYzA3YmE1ZWRkNDk=";
    usual.user_id = 42;
    usual.source_ip = "::ffff:10.0.0.1";
    usual.last_login_point = 1765000000000;
    usual.last_used_point = 1765000001234;
    usual.last_pw_changed_point = 1764000000000;
    usual.absolute_timeout = 7200000;
    rest::SharedSessionRecord widest = usual;
    // The largest number of 18 digits. At that length a value cannot overflow 64 bits; one digit
    // more and the short reader leaves the text to the full one.
    widest.user_id = 999999999999999999u;
    rest::SharedSessionRecord tooWide = usual;
    tooWide.last_used_point = 1000000000000000000u;
    rest::SharedSessionRecord zeros;
    rest::SharedSessionRecord escaped = usual;
    escaped.token = "a\"b\\c";
    rest::SharedSessionRecord control = usual;
    control.source_ip = QStringLiteral("fe80::1%eth0\x01\n");
    rest::SharedSessionRecord accented = usual;
    accented.source_ip = QStringLiteral("h\u00f4te");
    rest::SharedSessionRecord lastAscii = usual;
    // The space and the tilde are the first and last printable ASCII characters, and DEL comes
    // right after. DEL is what keeps the short reader from taking this text.
    lastAscii.token = QStringLiteral(" ~\x7f");

    // The short reader relies on this exact form, with its fixed order of members and no spaces,
    // so the text is compared character by character.
    const QString written = usual.toJson();
    EXPECT_EQ(written,
        "{\"token\":\"ODk0ZjE1YjY5ZTRmYzQxNzQ2YjRjYzA3YmE1ZWRkNDk=\",\"user_id\":42,\"source_ip\":\"::ffff:10.0.0.1\","
        "\"last_login_point\":1765000000000,\"last_used_point\":1765000001234,\"last_pw_changed_point\":1764000000000,"
        "\"absolute_timeout\":7200000}");
    EXPECT_EQ(zeros.toJson(),
        "{\"token\":\"\",\"user_id\":0,\"source_ip\":\"\",\"last_login_point\":0,\"last_used_point\":0,"
        "\"last_pw_changed_point\":0,\"absolute_timeout\":0}");
    EXPECT_TRUE(control.toJson().contains(QStringLiteral("\"source_ip\":\"fe80::1%eth0\\u0001\\u000a\"")));
    EXPECT_TRUE(escaped.toJson().contains(QStringLiteral("\"token\":\"a\\\"b\\\\c\"")));
    // QJsonObject keeps its members sorted by name, so writing it again puts absolute_timeout
    // first. The values are the same, but the order is not ours.
    QString sorted = QJsonDocument(QJsonDocument::fromJson(written.toUtf8()).object()).toJson(QJsonDocument::Compact);
    QString spaced = written;
    // The colons inside the address get a space too, so the address changes. That does no harm, as
    // the expected value is read from the same changed text.
    spaced.replace(",", " ,\n ").replace(":", ": ");
    QString unknownMember = written;
    // Inserted before the closing brace. The inner token must not be taken for the record's own.
    unknownMember.insert(written.size() - 1, ",\"other\":{\"token\":\"x\"}");
    QString duplicate = written;
    duplicate.insert(written.size() - 1, ",\"user_id\":7");
    QString uEscape = written;
    uEscape.replace("\"token\":\"O", "\"token\":\"\\u004f");
    QString leadingZero = written;
    leadingZero.replace("\"user_id\":42", "\"user_id\":042");
    QString negative = written;
    negative.replace("\"user_id\":42", "\"user_id\":-42");
    QString fraction = written;
    fraction.replace("\"user_id\":42", "\"user_id\":42.0");
    QString exponent = written;
    exponent.replace("\"user_id\":42", "\"user_id\":4.2e1");
    QString tokenNumber = written;
    tokenNumber.replace(QRegularExpression("\"token\":\"[^\"]*\""), "\"token\":17");
    QString userText = written;
    userText.replace("\"user_id\":42", "\"user_id\":\"42\"");

    const struct
    {
        const char *name;
        QString text;
        // Whether the short reader has to take the text. False asks it to decline, not to fail:
        // the full reader must then still agree with Qt's.
        bool shortReader;
    } rows[] = {
        { "written", written, true },
        { "written, 18 digits", widest.toJson(), true },
        { "written, 19 digits", tooWide.toJson(), false },
        { "written, empty and zero", zeros.toJson(), true },
        { "written, quote and backslash", escaped.toJson(), false },
        { "written, control characters", control.toJson(), false },
        { "written, non-ASCII", accented.toJson(), false },
        { "written, DEL", lastAscii.toJson(), false },
        { "members sorted", sorted, false },
        { "spaces and line breaks", spaced, false },
        { "trailing space", written + " ", false },
        { "trailing text", written + "x", false },
        { "cut short", written.left(written.size() - 1), false },
        { "unknown member", unknownMember, false },
        { "member twice", duplicate, false },
        { "\\u escape", uEscape, false },
        { "leading zero", leadingZero, false },
        { "negative", negative, false },
        { "fraction", fraction, false },
        { "exponent", exponent, false },
        { "token a number", tokenNumber, false },
        { "user id a text", userText, false },
        { "empty object", "{}", false },
        { "array", "[1]", false },
        { "empty text", "", false },
        { "no JSON", "session", false },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The expectation is worked out from the row's text by Qt's reader, so a row needs no
        // values of its own.
        const std::optional<RecordFields> expected = readByJsonDocument(row.text);
        const std::optional<rest::SharedSessionRecord> shortRead = rest::SharedSessionRecord::fromWrittenJson(row.text);
        EXPECT_EQ(shortRead.has_value(), row.shortReader);
        if (shortRead) {
            // Compared only where the short reader answered; what it takes, it must read
            // correctly, as no second reader looks at it.
            EXPECT_EQ(fieldsOf(*shortRead), expected);
        }
        const std::optional<rest::SharedSessionRecord> read = rest::SharedSessionRecord::fromJson(row.text);
        EXPECT_EQ(read ? std::optional<RecordFields>(fieldsOf(*read)) : std::nullopt, expected);
    }
    // Writes and reads back records directly, including those that need escapes or are too wide
    // for the short reader.
    for (const rest::SharedSessionRecord &record : { usual, widest, tooWide, zeros, escaped, control, accented }) {
        SCOPED_TRACE(record.toJson().toStdString());
        const std::optional<rest::SharedSessionRecord> read = rest::SharedSessionRecord::fromJson(record.toJson());
        ASSERT_TRUE(read);
        EXPECT_EQ(fieldsOf(*read), fieldsOf(record));
    }
}

TEST(SharedSessionFactory, DbmodeTwoMakesTheSharedStore)
{
    // The factory returns a plain pointer that the caller owns. Null users and a null manager must
    // be enough to construct the store.
    std::unique_ptr<rest::BaseSessionHandler> store(rest::createSessionHandler(2, nullptr, nullptr));
    EXPECT_NE(dynamic_cast<rest::SharedSessionHandler *>(store.get()), nullptr);
    // The store asks for one settings path, the same one under which the tests above hand it its
    // settings.
    EXPECT_EQ(store->keys(), QStringList { "/admin/config/session" });
}

} // namespace
} // namespace vek::test
