/*
 * Sets up a session handler on an event-loop thread of its own, so tests call it from another
 * thread. Sessions are checked against a user feature that reads fake tables, and time moves only
 * when a test advances the manual clock. SetUp() builds from the fakes upwards to the handler, and
 * TearDown() destroys the handler on its thread before stopping that thread. The helpers log in,
 * check and configure with short calls.
 */
#pragma once

#include "common/base/eventloopthread.h"
#include "common/base/extensionmanager.h"
#include "common/base/sanitizerannotations.h"
#include "common/rest/sessionhandler.h"
#include "common/rest/sharedsessionhandler.h"
#include "common/rest/userfeature.h"
#include "fakes/fakecshrd.h"
#include "fakes/fakedbpg.h"
#include "fakes/fakesetuptables.h"
#include "manualclock.h"
#include "qthandoffscope.h"

#include <gtest/gtest.h>

#include <memory>

namespace vek::test {

// A session store owned by its own event-loop thread over a user feature on the fake user table, which
// holds "anna" (id 1) and "bob" (id 2); beside it the shared store on the fake "cshrd", whose time to live
// runs on the same clock.
class SessionFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The fakes are single instances shared by all tests, so whatever an earlier test left in
        // them goes first.
        fake().reset();
        cshrd().reset();
        cshrd().setClock(&clock);
        tables.install(fake());
        manager.addModule("dbpg", FakeDbpg::libraryPath());
        manager.addModule("cshrd", FakeCshrd::libraryPath());
        manager.setup({ { "dbpg", QVariantMap() }, { "cshrd", QVariantMap() } });
        users.init(&manager);
        annaId = tables.addUserRow({ 0, "anna", "Anna", "{}", 1, "", 1, "{}", "1" });
        bobId = tables.addUserRow({ 0, "bob", "Bob", "{}", 1, "", 1, "{}", "1" });
        owner.start();
        handler = std::make_unique<rest::SessionHandler>(&users, &clock);
        shared = std::make_unique<rest::SharedSessionHandler>(&users, &manager, &clock);
        [[maybe_unused]] const QtHandOffScope handOff;
        // Comes last and from the creating thread, because Qt lets an object be moved only by the
        // thread it currently belongs to.
        handler->moveToThread(&owner);
    }
    void TearDown() override
    {
        // The handler's timer must die on its own thread.
        {
            [[maybe_unused]] const QtHandOffScope handOff;
            // Blocks until the handler is gone. This needs a running event loop, so it has to come
            // before the thread is stopped.
            QMetaObject::invokeMethod(
                handler.get(), [this] { handler.reset(); }, Qt::BlockingQueuedConnection);
        }
        owner.stopAndWait();
        fake().reset();
        cshrd().reset();
    }

    QString login(const QString &user, const QString &id, const QString &ip = QStringLiteral("10.0.0.1"))
    {
        QString token;
        QString errorType;
        EXPECT_TRUE(handler->addSession(user, id, ip, token, errorType)) << errorType.toStdString();
        return token;
    }
    // Gives the id of the user found, or 0 for a refused check. The default empty token leaves the
    // token out of the check.
    quint64 check(const QString &id, const QString &ip = QStringLiteral("10.0.0.1"), const QString &token = QString())
    {
        return handler->getUserForSession(id, ip, token).id;
    }
    // Delivers all four settings together, the way a configuration change arrives. Both timeouts
    // are in milliseconds, and 0 turns one off.
    void configure(bool crossIp, bool duplicates, int idle, int absolute)
    {
        handler->onConfig(QStringLiteral("/admin/config/session"),
            { { "allowCrossIpSessions", crossIp }, { "allowDuplicateSession", duplicates }, { "sessionTimeout", idle },
                { "absoluteSessionTimeout", absolute } });
    }

    static FakeDbpg &fake() { return FakeDbpg::instance(); }
    static FakeCshrd &cshrd() { return FakeCshrd::instance(); }

    FakeSetupTables tables;
    Extension::ExtensionManager manager;
    rest::UserFeature users { nullptr };
    ManualClock clock;
    EventLoopThread owner;
    // Declared after the users, the manager and the clock they point to, so both stores are
    // destroyed before these.
    std::unique_ptr<rest::SessionHandler> handler;
    std::unique_ptr<rest::SharedSessionHandler> shared;
    quint64 annaId = 0;
    quint64 bobId = 0;
};

} // namespace vek::test
