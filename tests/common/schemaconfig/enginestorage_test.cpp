// The engine wired to its storage as the host wires them, over the fake "dbpg" module.
#include "common/base/commonfunctions.h"
#include "common/base/extensionmanager.h"
#include "common/platform/textpatch.h"
#include "common/schemaconfig/config.h"
#include "common/schemaconfig/schemaconfig.h"
#include "common/schemaconfig/schemadb.h"
#include "fakes/fakedbpg.h"
#include "fakesetupstore.h"
#include "loadingtestutil.h"
#include "logprobe.h"
#include "schematestutil.h"
#include "testschema.h"
#include "waituntil.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>

namespace {

using vek::platform::TextPatch;
using vek::schemaconfig::SchemaConfig;
using vek::schemaconfig::SchemaDB;
using vek::test::compactJson;
using vek::test::FakeDbpg;
using vek::test::FakeSetupStore;
using vek::test::goldenDocument;
using vek::test::waitUntil;

class EngineStorageTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fake().reset();
        store.install(fake());
        manager.addModule("dbpg", FakeDbpg::libraryPath());
        manager.setup({ { "dbpg", QVariantMap() } });
        engine = std::make_unique<SchemaConfig>(vek::test::policySchema(), goldenDocument("default.json"), nullptr);
        engine->setUpgrader(vek::test::testChain());
        storage = std::make_unique<SchemaDB>();
        // The host's wiring.
        QObject::connect(
            storage.get(), &SchemaDB::loadConfiguration_signal, engine.get(), &SchemaConfig::loadNewConfiguration_slot);
        QObject::connect(storage.get(), &SchemaDB::loadDefaultConfiguration_signal, engine.get(),
            &SchemaConfig::loadDefaultConfig_slot);
        QObject::connect(
            engine.get(), &SchemaConfig::newConfiguration_signal, storage.get(),
            [this](const QString &config, bool *success, bool isBackup) {
                if (duringWrite)
                    std::exchange(duringWrite, nullptr)();
                storage->save(config, success, isBackup);
            },
            Qt::DirectConnection);
    }
    void TearDown() override
    {
        fake().reset();
        storage.reset();
        engine.reset();
    }

    static FakeDbpg &fake() { return FakeDbpg::instance(); }

    vek::test::LogProbe log;
    vek::Extension::ExtensionManager manager;
    FakeSetupStore store;
    std::unique_ptr<SchemaConfig> engine;
    std::unique_ptr<SchemaDB> storage;
    // Runs once, inside the engine's next write, before the storage stores the document.
    std::function<void()> duringWrite;
};

TEST_F(EngineStorageTest, FreshInstallationStoresTheDefaultDocument)
{
    storage->init(&manager);
    QString error;
    bool loaded = false;
    vek::test::runWithDeadline("waitUntilLoaded", [&] { loaded = engine->waitUntilLoaded(&error); });
    ASSERT_TRUE(loaded) << error.toStdString();
    const QStringList documents = store.documents();
    ASSERT_EQ(documents.size(), 1);
    EXPECT_EQ(vek::jsonToVariantMap(documents[0]), engine->exportConfiguration(engine->config(), 1));
    EXPECT_TRUE(store.history().isEmpty());
}

TEST_F(EngineStorageTest, UpgradedDocumentIsStoredWithItsHistory)
{
    const QString stored = compactJson(goldenDocument("stored-v12.json"));
    store.preload(stored);
    storage->init(&manager);
    bool loaded = false;
    vek::test::runWithDeadline("waitUntilLoaded", [&] { loaded = engine->waitUntilLoaded(); });
    ASSERT_TRUE(loaded);

    const QStringList documents = store.documents();
    ASSERT_EQ(documents.size(), 2);
    EXPECT_EQ(vek::jsonToVariantMap(documents[1]), goldenDocument("upgraded-v13.json"));
    const auto history = store.history();
    ASSERT_EQ(history.size(), 1);
    // The stored patch rebuilds the replaced document exactly.
    const auto [rebuilt, applied] = TextPatch().apply(TextPatch::fromText(history[0].patch), documents[1]);
    EXPECT_EQ(rebuilt, stored);
    EXPECT_FALSE(applied.contains(false));

    // Our own write came back as a notification and was not loaded again.
    ASSERT_TRUE(fake().waitForDeliveries());
    QCoreApplication::processEvents();
    EXPECT_TRUE(log.logged(4337).isEmpty());
}

TEST_F(EngineStorageTest, DocumentOfAnotherInstanceIsLoaded)
{
    store.preload(compactJson(goldenDocument("stored-v13.json")));
    storage->init(&manager);
    bool loaded = false;
    vek::test::runWithDeadline("waitUntilLoaded", [&] { loaded = engine->waitUntilLoaded(); });
    ASSERT_TRUE(loaded);
    ASSERT_EQ(engine->config()->serial, 7);

    QVariantMap other = goldenDocument("stored-v13.json");
    other.insert("config-serial", 8);
    store.storeFromElsewhere(compactJson(other), 424242);
    EXPECT_TRUE(waitUntil([this] { return engine->config()->serial == 8; }));
    EXPECT_EQ(store.documents().size(), 2); // loaded as it is, not written back
}

QVariantMap generalValues(const QVariantMap &document)
{
    return document.value("config").toMap().value("policy.settings.general").toMap().value("values").toMap();
}

// Another instance stores a document; the notification is read (on the event thread, or queued for the
// engine's thread) before our own change is written, and reaches the engine after it. The engine must
// end with our document, and the next change must not overwrite it. A request queued for the engine
// while our first change is being written runs after the other document is in force and before it is
// read again: it must not store a change made to that document.
TEST_F(EngineStorageTest, DocumentReadBeforeOurWriteDoesNotReplaceIt)
{
    const struct
    {
        const char *name;
        bool earlierOwnWrite; // whether our writes have been seen before the notification
        bool queuedDuringWrite; // a request queued for the engine during our write
    } rows[] = {
        { "first own write", false, false },
        { "later own write", true, false },
        { "request queued during the first own write", false, true },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        store.preload(compactJson(goldenDocument("stored-v13.json")));
        storage->init(&manager);
        ASSERT_TRUE(engine->waitUntilLoaded());
        bool result = false;
        QString message;
        if (row.earlierOwnWrite) {
            engine->modifyItem_slot(
                "workflow", 2, vek::test::mapFromJson(R"({"name": "Renamed"})"), "admin", &result, &message);
            ASSERT_TRUE(result) << message.toStdString();
            ASSERT_TRUE(fake().waitForDeliveries());
            QCoreApplication::processEvents();
        }

        QVariantMap other = goldenDocument("stored-v13.json");
        other.insert("config-serial", 8);
        store.storeFromElsewhere(compactJson(other), 424242);
        ASSERT_TRUE(fake().waitForDeliveries()); // read (or queued) before our write, not yet loaded

        bool queuedResult = false;
        QString queuedMessage;
        bool queuedRan = false;
        if (row.queuedDuringWrite) {
            duringWrite = [&] {
                QMetaObject::invokeMethod(
                    engine.get(),
                    [&] {
                        engine->modifyItem_slot("workflow", 2, vek::test::mapFromJson(R"({"name": "Queued"})"),
                            "operator", &queuedResult, &queuedMessage);
                        queuedRan = true;
                    },
                    Qt::QueuedConnection);
            };
        }
        engine->modifyPage_slot(
            "general", vek::test::mapFromJson(R"({"level": 1, "engine": "e2"})"), "admin", &result, &message);
        ASSERT_TRUE(result) << message.toStdString();
        const QVariantMap ours = vek::jsonToVariantMap(store.documents().last());
        ASSERT_TRUE(fake().waitForDeliveries());
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        EXPECT_EQ(engine->exportConfiguration(engine->config(), 1), ours);
        if (row.queuedDuringWrite) {
            // It was made to the other document: refused, so that ours stays the stored one.
            EXPECT_TRUE(queuedRan);
            EXPECT_FALSE(queuedResult);
            EXPECT_EQ(queuedMessage, SchemaConfig::StorageFailed);
            EXPECT_EQ(log.logged(4007).size(), 1);
            EXPECT_EQ(vek::jsonToVariantMap(store.documents().last()), ours);
        }

        engine->modifyItem_slot(
            "workflow", 2, vek::test::mapFromJson(R"({"name": "Next"})"), "admin", &result, &message);
        ASSERT_TRUE(result) << message.toStdString();
        EXPECT_EQ(generalValues(vek::jsonToVariantMap(store.documents().last())).value("level"), 1);
    }
}

} // namespace
