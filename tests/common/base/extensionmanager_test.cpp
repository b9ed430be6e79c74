/*
 * Checks how ExtensionManager loads modules, sets them up, and routes invoke and book requests to
 * them, either directly or through a Handle. Real shared libraries are loaded, and FakeModule
 * records the configurations and calls that reach them along with the result maps they hand out
 * and get back. Most tests add modules, drive the manager, then compare its results or error text
 * with those records. A recurring rule is that each result map a module hands out is returned to
 * it emptied, even when setup fails.
 */
#include "common/base/exception.h"
#include "common/base/extensionmanager.h"
#include "fakes/fakemodule.h"
#include "fakes/recordingcallback.h"

#include <QThread>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <thread>

namespace {

using vek::Extension::ExtensionManager;
using vek::test::FakeModule;

// A library without any of the entry points.
QString qtCorePath()
{
    Dl_info info {};
    // Finds the library that contains qVersion. The return value is ignored because info starts
    // zeroed: a failed lookup leaves dli_fname null and the path comes out empty.
    dladdr(reinterpret_cast<void *>(&qVersion), &info);
    return QString::fromLocal8Bit(info.dli_fname);
}

// Turns a throw into a comparable string. The placeholder makes a missing exception show up as a
// readable mismatch, and exceptions outside vek::Exception pass through.
QString thrownMessage(const std::function<void()> &call)
{
    try {
        call();
    } catch (const vek::Exception &e) {
        return e.message();
    }
    return QStringLiteral("<nothing thrown>");
}

class ExtensionManagerTest : public ::testing::Test
{
protected:
    // The fake is one shared instance, so records left by an earlier test would upset the exact
    // counts and lists checked here.
    void SetUp() override { fake.reset(); }
    void TearDown() override { fake.reset(); }

    // The "name" entries of the configurations that reached kvs_setup, in order.
    QStringList setupNames() const
    {
        // A configuration without a name adds an empty string, so its setup call still holds its
        // place in the order.
        QStringList names;
        for (const QVariantMap &configuration : fake.setupConfigurations())
            names.append(configuration.value("name").toString());
        return names;
    }

    FakeModule &fake = FakeModule::instance();
    const QString path = FakeModule::libraryPath();
};

TEST_F(ExtensionManagerTest, SetupRunsInOrderAndKeepsResultsWithoutRcAndModule)
{
    // The modules are added as dbpg, dwpg, cshrd, while the map sorts its keys as cshrd, dbpg,
    // unused. The expected order therefore shows that setup follows registration, and that an
    // entry for a module never added is ignored.
    ExtensionManager manager;
    manager.addModule("dbpg", path);
    manager.addModule("dwpg", path);
    manager.addModule("cshrd", path);
    manager.setup({
        { "cshrd", QVariantMap { { "name", "cshrd" } } },
        { "dbpg",
            QVariantMap { { "name", "dbpg" },
                { "result", QVariantMap { { "rc", 0 }, { "module", "dbpg" }, { "instance_id", 3 } } } } },
        { "unused", QVariantMap { { "name", "unused" } } },
    });

    EXPECT_EQ(setupNames(), (QStringList { "dbpg", QString(), "cshrd" }));
    EXPECT_TRUE(fake.setupConfigurations().at(1).isEmpty()); // no entry: an empty configuration
    // Of rc 0, module "dbpg" and instance_id 3, only instance_id is kept.
    EXPECT_EQ(manager.setupResult("dbpg"), QVariant(QVariantMap { { "instance_id", 3 } }));
    EXPECT_FALSE(manager.setupResult("dwpg").isValid());
    EXPECT_FALSE(manager.setupResult("cshrd").isValid());
    // The one result map went back to the module, emptied.
    EXPECT_EQ(fake.handedOut().size(), 1);
    EXPECT_EQ(fake.freed(), fake.handedOut());
    EXPECT_EQ(fake.freedWithEntries(), 0);
}

TEST_F(ExtensionManagerTest, SetupStopsAtTheFirstFailingModule)
{
    ExtensionManager manager;
    manager.addModule("cshrd", path);
    manager.addModule("dbpg", path);
    manager.addModule("ekm", path);
    const QVariantMap configuration {
        { "cshrd", QVariantMap { { "name", "cshrd" } } },
        { "dbpg", QVariantMap { { "name", "dbpg" }, { "rc", -1 }, { "error", "connection refused" } } },
        { "ekm", QVariantMap { { "name", "ekm" } } },
    };
    EXPECT_EQ(thrownMessage([&] { manager.setup(configuration); }),
        "Extension setting up failed: extension: 'dbpg', rc: '-1', error: 'connection refused'");

    // The third module, ekm, is absent because the failure of dbpg ends the loop before its turn.
    EXPECT_EQ(setupNames(), (QStringList { "cshrd", "dbpg" }));
    // The failing module's result map went back to it.
    EXPECT_EQ(fake.handedOut().size(), 1);
    EXPECT_EQ(fake.freed(), fake.handedOut());
    EXPECT_FALSE(manager.setupResult("dbpg").isValid());
}

TEST_F(ExtensionManagerTest, SetupFailsOnMissingEntryPoints)
{
    struct Row
    {
        const char *name;
        QString path;
        QString expected;
    };
    const Row rows[] = {
        { "no kvs_setup", qtCorePath(), "Failed to resolve 'setup' method of extension 'mod'" },
        { "no kvs_free", VEK_FAKE_MODULE_NOFREE, "Failed to resolve 'free' method of extension 'mod'" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ExtensionManager manager;
        // Sits outside thrownMessage, so adding a module with missing entry points must succeed;
        // the error belongs to setup(), even with an empty configuration.
        manager.addModule("mod", row.path);
        EXPECT_EQ(thrownMessage([&] { manager.setup({}); }), row.expected);
    }
}

TEST_F(ExtensionManagerTest, CallsFailBeforeReachingAModule)
{
    ExtensionManager manager;
    manager.addModule("plain", path);
    manager.addModule("nofree", VEK_FAKE_MODULE_NOFREE);
    manager.addModule("qt", qtCorePath(), false);

    struct Row
    {
        const char *name;
        QVariantMap request;
        bool book;
        QString expected;
    };
    // The qt library has none of the entry points, yet its rows expect the invoke or book message,
    // so that check comes before the one for kvs_free.
    const Row rows[] = {
        { "no module key", { { "mid", 1 } }, false, "'module' key missed" },
        { "empty module", { { "module", "" } }, true, "'module' key missed" },
        { "unknown module", { { "module", "mqrb" } }, false, "Extension 'mqrb' not found" },
        { "no kvs_invoke", { { "module", "qt" } }, false, "'invoke' method is missed from extension 'qt'" },
        { "no kvs_book", { { "module", "qt" } }, true, "'book' method is missed from extension 'qt'" },
        { "invoke without kvs_free", { { "module", "nofree" } }, false,
            "'free' method is missed from extension 'nofree'" },
        { "book without kvs_free", { { "module", "nofree" } }, true,
            "'free' method is missed from extension 'nofree'" },
    };
    for (const Row &row : rows) {
        for (const bool throughHandle : { false, true }) {
            SCOPED_TRACE(std::string(row.name) + (throughHandle ? ", through a handle" : ""));
            // Some rows ask for a handle with an empty or unknown name. This must not throw here,
            // since the error is expected only from the call made on the handle.
            const ExtensionManager::Handle handle = manager.handle(row.request.value("module").toString());
            QVariantMap result { { "kept", 1 } };
            EXPECT_EQ(thrownMessage([&] {
                if (throughHandle && row.book)
                    handle.book(row.request, nullptr, nullptr, &result);
                else if (throughHandle)
                    handle.invoke(row.request, &result);
                else if (row.book)
                    manager.book(row.request, nullptr, nullptr, &result);
                else
                    manager.invoke(row.request, &result);
            }),
                row.expected);
            // A call that fails this early must leave the caller's map as it was.
            EXPECT_EQ(result, (QVariantMap { { "kept", 1 } }));
        }
    }
    EXPECT_TRUE(fake.calls().isEmpty());

    // Only the prefix is compared; the text after it is left open.
    EXPECT_TRUE(thrownMessage([&] {
        manager.addModule("x", "/nonexistent/libnothing.so");
    }).startsWith("Failed to load extension 'x': "));
}

TEST_F(ExtensionManagerTest, InvokeMovesTheResultOutAndHandsTheMapBack)
{
    ExtensionManager manager;
    manager.addModule("ekm", path);
    // The rc and error in the input come back in the fake's answer. Unlike in setup(), a negative
    // rc such as -5 is returned to the caller as data and does not throw.
    const QVariantMap input { { "rc", -5 }, { "error", "engine busy" }, { "key", "value" } };
    QVariantMap result { { "stale", true } };
    const QVariantMap request { { "module", "ekm" }, { "mid", 7 }, { "input", input } };
    const QVariantMap expected { { "rc", -5 }, { "error", "engine busy" },
        { "output", QVariantMap { { "echo", input } } } };
    manager.invoke(request, &result);
    EXPECT_EQ(result, expected);
    // The stale entry is put back so the handle path must also prove that it replaces the map and
    // does not merge into it.
    result = { { "stale", true } };
    manager.handle("ekm").invoke(request, &result);
    EXPECT_EQ(result, expected);
    manager.book({ { "module", "ekm" }, { "mid", 8 } }, nullptr, nullptr, &result);
    EXPECT_EQ(result, (QVariantMap { { "rc", 0 } }));

    const QList<FakeModule::Call> calls = fake.calls("ekm");
    // An assertion, because the indexing below would run past the end of a shorter list.
    ASSERT_EQ(calls.size(), 3);
    EXPECT_EQ(calls[0].kind, FakeModule::Kind::Invoke);
    EXPECT_EQ(calls[1].kind, FakeModule::Kind::Invoke);
    EXPECT_EQ(calls[2].kind, FakeModule::Kind::Book);
    EXPECT_EQ(fake.handedOut().size(), 3);
    EXPECT_EQ(fake.freed(), fake.handedOut());
    EXPECT_EQ(fake.freedWithEntries(), 0);
}

TEST_F(ExtensionManagerTest, BookedNotificationsArriveFromTheModulesThread)
{
    using vek::test::RecordingCallback;
    RecordingCallback::clear();
    ExtensionManager manager;
    manager.addModule("mqrb", path);
    // These two integers serve only as distinct context addresses; their values are never read.
    int delivered = 0;
    int other = 0;
    QVariantMap result;
    manager.book({ { "module", "mqrb" }, { "event", 3101 }, { "input", QVariantMap() } }, &RecordingCallback::callback,
        &delivered, &result);
    manager.book({ { "module", "mqrb" }, { "event", 3102 }, { "input", QVariantMap() } }, &RecordingCallback::callback,
        &other, &result);

    const QVariantMap record { { "event", "on_config_changed" }, { "payload", "{\"serial\":4}" } };
    // Only event 3101 is delivered, so a single delivery carrying the address of delivered shows
    // that the booking for 3102 stayed silent.
    ASSERT_TRUE(fake.deliver("mqrb", 3101, { record }));

    // Read with no waiting, so the callback must have finished by the time deliver() returns.
    const QList<RecordingCallback::Delivery> deliveries = RecordingCallback::deliveries();
    ASSERT_EQ(deliveries.size(), 1);
    EXPECT_EQ(deliveries[0].record, record);
    EXPECT_EQ(deliveries[0].context, &delivered);
    EXPECT_EQ(deliveries[0].thread, fake.deliveryThread());
    // The callback runs on the delivering thread, not the one that booked, so callbacks must guard
    // any state they share with the booking thread.
    EXPECT_NE(deliveries[0].thread, std::this_thread::get_id());
}

} // namespace
