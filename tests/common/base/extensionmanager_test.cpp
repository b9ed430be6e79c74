#include "common/base/exception.h"
#include "common/base/extensionmanager.h"
#include "fakes/fakemodule.h"

#include <QLibrary>
#include <QThread>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using vek::Extension::ExtensionManager;
using vek::test::FakeModuleState;

// The state object of a fake module library, reached through its exported function.
FakeModuleState *stateOf(const char *path)
{
    QLibrary library(QString::fromLocal8Bit(path));
    auto resolve = reinterpret_cast<FakeModuleState::Resolver>(library.resolve("fake_module_state"));
    return resolve ? resolve() : nullptr;
}

void resetModule(const char *path)
{
    QLibrary library(QString::fromLocal8Bit(path));
    auto reset = reinterpret_cast<FakeModuleState::Resetter>(library.resolve("fake_module_reset"));
    ASSERT_NE(reset, nullptr) << path;
    reset();
}

// A library without any of the entry points.
QString qtCorePath()
{
    Dl_info info {};
    dladdr(reinterpret_cast<void *>(&qVersion), &info);
    return QString::fromLocal8Bit(info.dli_fname);
}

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
    void SetUp() override
    {
        for (const char *path :
            { VEK_FAKE_MODULE_PLAIN, VEK_FAKE_MODULE_NOFREE, VEK_FAKE_MODULE_SETUPFAIL, VEK_FAKE_MODULE_THREADED })
            resetModule(path);
        plain = stateOf(VEK_FAKE_MODULE_PLAIN);
        ASSERT_NE(plain, nullptr);
    }
    void TearDown() override { resetModule(VEK_FAKE_MODULE_THREADED); }

    FakeModuleState *plain = nullptr;
};

TEST_F(ExtensionManagerTest, SetupRunsInOrderAndKeepsResultsWithoutRcAndModule)
{
    ExtensionManager manager;
    manager.addModule("dbpg", VEK_FAKE_MODULE_PLAIN);
    manager.addModule("dwpg", VEK_FAKE_MODULE_PLAIN);
    manager.addModule("cshrd", VEK_FAKE_MODULE_PLAIN);
    manager.setup({
        { "cshrd", QVariantMap { { "name", "cshrd" } } },
        { "dbpg",
            QVariantMap { { "name", "dbpg" },
                { "result", QVariantMap { { "rc", 0 }, { "module", "dbpg" }, { "instance_id", 3 } } } } },
        { "unused", QVariantMap { { "name", "unused" } } },
    });

    QMutexLocker locker(&plain->mutex);
    EXPECT_EQ(plain->setupNames, (QStringList { "dbpg", QString(), "cshrd" }));
    EXPECT_TRUE(plain->setupConfigurations.at(1).isEmpty()); // no entry: an empty configuration
    EXPECT_EQ(manager.setupResult("dbpg"), QVariant(QVariantMap { { "instance_id", 3 } }));
    EXPECT_FALSE(manager.setupResult("dwpg").isValid());
    EXPECT_FALSE(manager.setupResult("cshrd").isValid());
    // The one result map went back to the module, emptied.
    EXPECT_EQ(plain->handedOut.size(), 1);
    EXPECT_EQ(plain->freed, plain->handedOut);
    EXPECT_EQ(plain->freedWithEntries, 0);
}

TEST_F(ExtensionManagerTest, SetupStopsAtTheFirstFailingModule)
{
    ExtensionManager manager;
    manager.addModule("cshrd", VEK_FAKE_MODULE_PLAIN);
    manager.addModule("dbpg", VEK_FAKE_MODULE_SETUPFAIL);
    manager.addModule("ekm", VEK_FAKE_MODULE_PLAIN);
    const QVariantMap configuration {
        { "cshrd", QVariantMap { { "name", "cshrd" } } },
        { "dbpg", QVariantMap { { "name", "dbpg" }, { "error", "connection refused" } } },
        { "ekm", QVariantMap { { "name", "ekm" } } },
    };
    EXPECT_EQ(thrownMessage([&] { manager.setup(configuration); }),
        "Extension setting up failed: extension: 'dbpg', rc: '-1', error: 'connection refused'");

    QMutexLocker locker(&plain->mutex);
    EXPECT_EQ(plain->setupNames, QStringList { "cshrd" });
    FakeModuleState *failing = stateOf(VEK_FAKE_MODULE_SETUPFAIL);
    QMutexLocker failingLocker(&failing->mutex);
    EXPECT_EQ(failing->freed, failing->handedOut);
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
        manager.addModule("mod", row.path);
        EXPECT_EQ(thrownMessage([&] { manager.setup({}); }), row.expected);
    }
}

TEST_F(ExtensionManagerTest, CallsFailBeforeReachingAModule)
{
    ExtensionManager manager;
    manager.addModule("plain", VEK_FAKE_MODULE_PLAIN);
    manager.addModule("nofree", VEK_FAKE_MODULE_NOFREE);
    manager.addModule("qt", qtCorePath(), false);

    struct Row
    {
        const char *name;
        QVariantMap request;
        bool book;
        QString expected;
    };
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
            EXPECT_EQ(result, (QVariantMap { { "kept", 1 } }));
        }
    }
    EXPECT_EQ(stateOf(VEK_FAKE_MODULE_NOFREE)->invokeCount, 0);
    EXPECT_EQ(stateOf(VEK_FAKE_MODULE_NOFREE)->bookCount, 0);

    EXPECT_TRUE(thrownMessage([&] {
        manager.addModule("x", "/nonexistent/libnothing.so");
    }).startsWith("Failed to load extension 'x': "));
}

TEST_F(ExtensionManagerTest, InvokeMovesTheResultOutAndHandsTheMapBack)
{
    ExtensionManager manager;
    manager.addModule("ekm", VEK_FAKE_MODULE_PLAIN);
    const QVariantMap input { { "rc", -5 }, { "error", "engine busy" }, { "key", "value" } };
    QVariantMap result { { "stale", true } };
    const QVariantMap request { { "module", "ekm" }, { "mid", 7 }, { "input", input } };
    const QVariantMap expected { { "rc", -5 }, { "error", "engine busy" },
        { "output", QVariantMap { { "echo", input } } } };
    manager.invoke(request, &result);
    EXPECT_EQ(result, expected);
    result = { { "stale", true } };
    manager.handle("ekm").invoke(request, &result);
    EXPECT_EQ(result, expected);
    manager.book({ { "module", "ekm" }, { "mid", 8 } }, nullptr, nullptr, &result);
    EXPECT_EQ(result, (QVariantMap { { "rc", 0 } }));

    QMutexLocker locker(&plain->mutex);
    EXPECT_EQ(plain->invokeCount, 2);
    EXPECT_EQ(plain->bookCount, 1);
    EXPECT_EQ(plain->handedOut.size(), 3);
    EXPECT_EQ(plain->freed, plain->handedOut);
    EXPECT_EQ(plain->freedWithEntries, 0);
}

// What the booking's callback saw.
struct Receiver
{
    std::mutex mutex;
    std::condition_variable arrived;
    QList<QVariantMap> notifications;
    QList<std::thread::id> threads;

    static void callback(const QVariantMap *notification, void *context)
    {
        auto *self = static_cast<Receiver *>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->notifications.append(*notification);
        self->threads.append(std::this_thread::get_id());
        self->arrived.notify_all(); // under the lock: the test may destroy the receiver once it sees the entry
    }

    bool waitFor(int count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(10), [&] { return notifications.size() >= count; });
    }
};

TEST_F(ExtensionManagerTest, BookedNotificationsArriveFromTheModulesThread)
{
    ExtensionManager manager;
    manager.addModule("mqrb", VEK_FAKE_MODULE_THREADED);
    Receiver configChanged;
    Receiver other;
    QVariantMap result;
    manager.book(
        { { "module", "mqrb" }, { "mid", 1011 }, { "input", QVariantMap { { "event", "on_config_changed" } } } },
        &Receiver::callback, &configChanged, &result);
    manager.book({ { "module", "mqrb" }, { "mid", 1011 }, { "input", QVariantMap { { "event", "on_message" } } } },
        &Receiver::callback, &other, &result);

    manager.invoke({ { "module", "mqrb" }, { "mid", 2 },
                       { "input", QVariantMap { { "event", "on_config_changed" }, { "payload", "{\"serial\":4}" } } } },
        &result);
    ASSERT_TRUE(configChanged.waitFor(1));

    std::lock_guard<std::mutex> lock(configChanged.mutex);
    EXPECT_EQ(configChanged.notifications.first(),
        (QVariantMap { { "event", "on_config_changed" }, { "payload", "{\"serial\":4}" } }));
    FakeModuleState *threaded = stateOf(VEK_FAKE_MODULE_THREADED);
    QMutexLocker locker(&threaded->mutex);
    EXPECT_EQ(configChanged.threads.first(), threaded->notifierThread);
    EXPECT_NE(configChanged.threads.first(), std::this_thread::get_id());
    std::lock_guard<std::mutex> otherLock(other.mutex);
    EXPECT_TRUE(other.notifications.isEmpty());
}

} // namespace
