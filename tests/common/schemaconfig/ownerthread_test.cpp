// The engine on an owner thread of its own, reached by client threads through its blocking signals; its
// move construction and what it owns.
#include "common/base/exception.h"
#include "common/base/sanitizerannotations.h"
#include "common/schemaconfig/config.h"
#include "common/schemaconfig/schemaconfig.h"
#include "wiredengine.h"

#include <QSet>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using vek::schemaconfig::SchemaConfig;
using vek::test::mapFromJson;

// Refuses to store an item named "boom" in three ways, by the item's "fault".
class FaultyStoreStep : public SchemaConfig::PreProcessor
{
public:
    // The name alone selects the failure: "boom" throws the project's exception, "std" a standard
    // one and "other" a plain int, which no handler for an exception class can catch. Items with
    // other names pass unchanged.
    QVariantMap process(const QVariantMap &item) override
    {
        const QString fault = item.value("name").toString();
        if (fault == QLatin1String("boom"))
            throw vek::Exception("store step failed");
        if (fault == QLatin1String("std"))
            throw std::runtime_error("standard failure");
        if (fault == QLatin1String("other"))
            throw 42;
        return item;
    }
};

// Runs functions on the thread it lives on for callers that wait. A blocking signal passes the function
// by pointer, so that nothing is made for the hand-over that ThreadSanitizer would see unordered.
class OwnerRunner : public QObject
{
    Q_OBJECT

public:
    // Slots run in the order they were connected, and the three connections rely on it. The first
    // marks the release in the emitting thread, the second blocks until the owner has run the
    // function, and the third acquires what the owner released. The direct connections run in the
    // emitting thread although this object lives on the owner.
    OwnerRunner()
    {
        // The caller's side of the hand-over, marked once the signal's arguments exist.
        connect(
            this, &OwnerRunner::run_signal, this, [this] { vek::sanitizerRelease(this); }, Qt::DirectConnection);
        connect(this, &OwnerRunner::run_signal, this, &OwnerRunner::run_slot, Qt::BlockingQueuedConnection);
        connect(
            this, &OwnerRunner::run_signal, this, [this] { vek::sanitizerAcquire(this); }, Qt::DirectConnection);
    }

Q_SIGNALS:
    // The pointer refers to the caller's function object, which stays valid because the emit does
    // not return before the slot has run.
    void run_signal(const std::function<void()> *call);

public Q_SLOTS:
    void run_slot(const std::function<void()> *call) { (*call)(); }

protected:
    // The owner's side, around the reading of the arguments as well.
    bool event(QEvent *event) override
    {
        // The acquire must come before QObject::event, which unpacks the queued call and runs the
        // slot, and the release after it, so that what the function wrote is ordered before the
        // caller's acquire.
        vek::sanitizerAcquire(this);
        const bool handled = QObject::event(event);
        vek::sanitizerRelease(this);
        return handled;
    }
};

// Fixture whose engine lives on a separate thread with its own event loop, while the test body
// stays on the main thread. Code that needs the engine's own thread goes through onOwner.
class OwnerThread : public vek::test::WiredEngine
{
protected:
    void SetUp() override
    {
        // The base builds the engine on the test thread. A fatal assertion in there only leaves
        // that function, so the failure is asked for before the engine is used.
        WiredEngine::SetUp();
        if (HasFatalFailure())
            return;
        // An object can be moved only from the thread it currently lives on, so both go over
        // before the thread starts serving them.
        engine->moveToThread(&owner);
        runner.moveToThread(&owner);
        owner.start();
    }
    void TearDown() override
    {
        // The thread does not run if SetUp stopped early; onOwner would then wait for a slot that
        // nobody executes.
        if (owner.isRunning()) {
            // Taken here because inside the function below the current thread is the owner.
            QThread *const main = QThread::currentThread();
            // Only the owner can give its objects away, so it hands them back itself. This has to
            // precede quit, since afterwards no event loop is left to run the function, and it
            // lets the base tear the engine down on the test thread.
            onOwner([this, main] {
                engine->moveToThread(main);
                runner.moveToThread(main);
            });
            owner.quit();
            owner.wait();
        }
        WiredEngine::TearDown();
    }
    // The step sits on the store side, so it fails while a change is being written, not when items
    // are read. The engine takes ownership of it.
    void registerPlugins() override { engine->addStorePreProcessor("rule", new FaultyStoreStep); }

    // Runs call on the owner thread and waits for it.
    void onOwner(const std::function<void()> &call) { emit runner.run_signal(&call); }

    QThread owner;
    OwnerRunner runner;
};

// A rule with empty option values; by default it belongs to workflow 1.
QVariantMap ruleNamed(const QString &name, quint64 workflowId = 1)
{
    return { { "name", name }, { "workflow_id", workflowId }, { "option_values", QVariantMap() } };
}

// The first item with the id decides. An unknown id and a known id under another name both give
// false, so the same helper serves to show that a change is visible and that a deleted item is
// gone.
bool listed(const QVariantList &items, quint64 id, const QString &name)
{
    for (const QVariant &item : items) {
        const QVariantMap map = item.toMap();
        if (map.value("id").toULongLong() == id)
            return map.value("name").toString() == name;
    }
    return false;
}

// Eight threads change the same rule list at once, each checking after its own change that a
// listing already shows it. After they are joined, the final state is read on the owner thread and
// checked for unique ids, a consistent order and agreement with the storage.
TEST_F(OwnerThread, EightClientsCreateModifyListAndReorder)
{
    constexpr int Clients = 8;
    constexpr int Rounds = 10;
    std::mutex mutex;
    QList<quint64> created;
    std::atomic<int> staleListings { 0 };
    std::atomic<int> failures { 0 };
    QStringList failureTexts;
    // Clients report through this instead of asserting: the counter is atomic, the texts are
    // guarded by the mutex, and the test thread judges both after the join.
    const auto fail = [&](const QString &text) {
        ++failures;
        std::lock_guard<std::mutex> lock(mutex);
        failureTexts << text;
    };

    std::vector<std::thread> clients;
    for (int client = 0; client < Clients; ++client) {
        // The client number is captured by value because the loop goes on changing it while the
        // thread runs; the rest is shared by reference and outlives the threads.
        clients.emplace_back([&, client] {
            const QString user = QStringLiteral("client%1").arg(client);
            for (int round = 0; round < Rounds; ++round) {
                const QString name = QStringLiteral("c%1-%2").arg(client).arg(round);
                quint64 id = 0;
                bool result = false;
                QString message;
                // The emit returns after the slot has run, so the pointers to locals are filled by
                // then. The workflow alternates between 1 and 2.
                emit engine->createItem_signal("rule", ruleNamed(name, 1 + round % 2), user, &id, &result, &message);
                // Without an id the rest of the round has nothing to work on.
                if (!result) {
                    fail("create: " + message);
                    continue;
                }
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    created << id;
                }
                // Each listing after our own change must show it.
                if (!listed(engine->listItems("rule"), id, name))
                    ++staleListings;

                const QString renamed = name + QStringLiteral("-renamed");
                emit engine->modifyItem_signal("rule", id, { { "name", renamed } }, user, &result, &message);
                if (!result)
                    fail("modify: " + message);
                else if (!listed(engine->listItems("rule"), id, renamed))
                    ++staleListings;

                message.clear();
                // The offset cycles through -1, 0 and 1 as the rounds go on. The answer "INVALID"
                // is tolerated, since the rule's place depends on what the other clients have done
                // meanwhile; any other refusal counts as a failure.
                emit engine->reorderItem_signal("rule", id, round % 3 - 1, user, &result, &message);
                if (!result && message != "INVALID")
                    fail("reorder: " + message);

                // True in rounds 3 and 7, so each client deletes two of its ten rules.
                if (round % 4 == 3) {
                    emit engine->deleteItem_signal("rule", id, user, &result, &message);
                    if (!result)
                        fail("delete: " + message);
                    else if (listed(engine->listItems("rule"), id, renamed))
                        ++staleListings;
                }
                // No client touches workflows, so this one has to read the same throughout.
                if (engine->getItem("workflow", 2).value("name") != QVariant("Scan deeper"))
                    fail("get workflow");
            }
            bool result = false;
            QString message;
            // Eight clients share six levels: clients 0 and 6 both send 0, clients 1 and 7 both
            // send 1. A client may therefore find its values already in place, which is answered
            // with "SAME" and is no failure.
            const QVariantMap level { { "level", client % 6 }, { "engine", "e1" } };
            emit engine->modifyPage_signal("general", level, user, &result, &message);
            if (!result && message != "SAME")
                fail("modify page: " + message);
        });
    }
    // From here on the shared lists can be read without the mutex.
    for (std::thread &client : clients)
        client.join();

    EXPECT_EQ(failures.load(), 0) << failureTexts.join('\n').toStdString();
    EXPECT_EQ(staleListings.load(), 0);
    // Fatal, because the figures below assume that all 80 creations succeeded.
    ASSERT_EQ(created.size(), Clients * Rounds);
    // The list still contains the ids of rules deleted since, so this also shows that an id is not
    // given out twice.
    EXPECT_EQ(QSet<quint64>(created.cbegin(), created.cend()).size(), created.size());

    QVariantList items;
    QList<quint64> order;
    QVariantMap stored;
    QVariantList fresh;
    // The engine's configuration is read on its own thread and copied into locals, which makes one
    // snapshot for the checks below.
    onOwner([&] {
        items = engine->config()->crudlists.value("rule").items;
        order = engine->config()->crudlists.value("rule").order;
        stored = engine->exportConfiguration(engine->config(), 1);
        bool ok = false;
        QVariantList raw;
        // The slot yields the raw items; running each through preProcessItem builds the listing
        // anew, to be compared with what listItems returns.
        engine->listItems_slot("rule", &ok, &raw);
        for (const QVariant &item : raw)
            fresh << engine->preProcessItem("rule", item.toMap());
    });

    // Ids unique among all items; the order holds every active id once and nothing else.
    QSet<quint64> ids;
    QSet<quint64> active;
    for (const QVariant &item : items) {
        const QVariantMap map = item.toMap();
        const quint64 id = map.value("id").toULongLong();
        EXPECT_FALSE(ids.contains(id)) << id;
        ids.insert(id);
        // An inactive item takes part in the check for unique ids but must not appear in the
        // order.
        if (map.value("active").toBool())
            active.insert(id);
    }
    // Equal sizes rule out duplicates in the order; the set comparison after it rules out missing
    // and foreign ids.
    EXPECT_EQ(QSet<quint64>(order.cbegin(), order.cend()).size(), order.size());
    EXPECT_EQ(QSet<quint64>(order.cbegin(), order.cend()), active);
    // Two rules were there before, and each client keeps 10 - 10 / 4 = 8 of its own, which makes 2
    // + 8 * 8 = 66.
    EXPECT_EQ(active.size(), 2 + Clients * (Rounds - Rounds / 4));

    // Storage and memory agree, and the (possibly cached) listing is today's.
    EXPECT_EQ(lastStored(), stored);
    EXPECT_EQ(engine->listItems("rule"), fresh);
    QVariantMap exported;
    std::thread([&] { emit engine->exportConfig_signal(&exported); }).join();
    EXPECT_EQ(exported.value("config").toMap().value("policy.rule.rule").toMap().value("order"),
        stored.value("config").toMap().value("policy.rule.rule").toMap().value("order"));
}

// For each kind of exception, a create and an import run from a client thread, and both must come
// back as a refusal with the matching text. The exception arises on the owner thread, where it
// cannot travel to the caller, so the message is the one way to report it.
TEST_F(OwnerThread, FailureOnTheOwnerThreadReachesTheCallerAsAMessage)
{
    const QVariantMap before = engine->exportConfiguration(engine->config(), 1);
    // Number of stored documents before the failures; it must be the same after them.
    const auto documents = store.documents().size();
    const struct
    {
        const char *fault;
        const char *message;
    } rows[] = { { "boom", "store step failed" }, { "std", "standard failure" }, { "other", "Unknown exception" } };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.fault);
        quint64 id = 0;
        // Starts as true so that the false expected below proves the slot wrote it.
        bool result = true;
        QString message;
        std::thread([&] {
            emit engine->createItem_signal("rule", ruleNamed(row.fault), "carol", &id, &result, &message);
        }).join();
        EXPECT_FALSE(result);
        EXPECT_EQ(message, row.message);

        // Builds a document that differs from the current one in the first rule's name. The maps
        // and lists taken out are copies, so each changed level has to be put back into the one
        // around it, from the rule up to the document.
        QVariantMap document = before;
        QVariantMap config = document.value("config").toMap();
        QVariantMap rules = config.value("policy.rule.rule").toMap();
        QVariantList items = rules.value("items").toList();
        QVariantMap rule = items[0].toMap();
        rule.insert("name", row.fault);
        items[0] = rule;
        rules.insert("items", items);
        config.insert("policy.rule.rule", rules);
        document.insert("config", config);
        message.clear();
        bool imported = true;
        std::thread([&] { imported = engine->importConfig(document, "carol", &message, false); }).join();
        EXPECT_FALSE(imported);
        EXPECT_EQ(message, row.message);
    }
    // Three faults, each raised once by a create and once by an import.
    EXPECT_EQ(log.logged(1780).size(), 6);
    EXPECT_EQ(store.documents().size(), documents);

    // The engine goes on serving.
    quint64 id = 0;
    // The name "fine" passes the faulty step, so this create has to succeed on the same engine and
    // thread.
    bool result = false;
    QString message;
    std::thread([&] {
        emit engine->createItem_signal("rule", ruleNamed("fine"), "carol", &id, &result, &message);
    }).join();
    EXPECT_TRUE(result) << message.toStdString();
    EXPECT_EQ(engine->getItem("rule", id).value("name"), QVariant("fine"));
}

TEST_F(OwnerThread, MemberFunctionsCallTheSlotDirectlyOnTheOwnerThread)
{
    // A blocking signal emitted on the owner thread would wait for itself and never run its slot.
    QVariantMap item;
    bool ok = false;
    QVariantList rules;
    bool imported = true;
    QString message;
    onOwner([&] {
        item = engine->getItem("rule", 3);
        rules = engine->listItems("rule", &ok);
        // Importing the engine's own export changes nothing, so it is refused with "SAME" rather
        // than stored again.
        imported = engine->importConfig(engine->exportConfiguration(engine->config(), 1), "dave", &message, false);
    });
    EXPECT_EQ(item.value("name"), QVariant("Règle trois"));
    EXPECT_TRUE(ok);
    EXPECT_EQ(rules.size(), 2);
    EXPECT_FALSE(imported);
    EXPECT_EQ(message, "SAME");
}

// Counts its own destruction.
class Counted : public SchemaConfig::PreProcessor, public SchemaConfig::SchemaConfigGenerator
{
public:
    // The counter belongs to the caller and must outlive this object, whose destructor writes to
    // it.
    explicit Counted(int *deleted)
        : m_deleted(deleted)
    {
    }
    ~Counted() override { ++*m_deleted; }
    QVariantMap process(const QVariantMap &item) override { return item; }
    QVariantMap generate() override
    {
        return { { "values", QVariantList { "e1" } }, { "labels", QVariantList { "E1" } } };
    }

private:
    int *m_deleted;
};

// Registers a processor and a generator that count their deletion, so the tests can tell which
// engine owns them after a move.
class MoveConstruction : public vek::test::WiredEngine
{
protected:
    void registerPlugins() override
    {
        engine->addPreProcessor("rule", new Counted(&processorsDeleted));
        auto *generator = new Counted(&generatorsDeleted);
        // One generator under two keys: the engine has to recognise the shared pointer when it
        // cleans up, or it would delete it twice.
        engine->setGenerator("one", generator);
        engine->setGenerator("two", generator);
    }

    int processorsDeleted = 0;
    int generatorsDeleted = 0;
};

// Checks both halves of a move: the new engine has the document, the audit log, the generators,
// the validators and the upgrade chain, and the old one answers calls with a refusal. Deletion is
// counted last, one engine at a time.
TEST_F(MoveConstruction, TakesOverTheDocumentAndThePlugIns)
{
    const QVariantMap before = inForce();
    auto moved = std::make_unique<SchemaConfig>(std::move(*engine));
    EXPECT_EQ(moved->exportConfiguration(moved->config(), 1), before);
    // The configuration taken over does not count as loaded; that changes with the successful load
    // further down.
    EXPECT_FALSE(moved->isLoaded());
    EXPECT_EQ(moved->auditLog(), audit.get());
    // The keys "one" and "two" come from the generators, so their presence shows that these moved
    // along. The list is sorted because a QVariantMap keeps its keys in order.
    EXPECT_EQ(moved->schema(true).value("config").toMap().keys(),
        QStringList({ "engine_selector_values", "one", "static", "two" }));

    // The moved-from engine holds nothing and refuses politely.
    EXPECT_EQ(engine->config(), nullptr);
    EXPECT_EQ(engine->auditLog(), nullptr);
    EXPECT_FALSE(engine->schema(true).value("config").toMap().contains("one"));
    quint64 id = 0;
    // Set to the opposite of the expected outcome, as is ok below, so that an untouched output
    // fails the test.
    bool result = true;
    QString message;
    engine->createItem_slot("rule", ruleNamed("x"), "erin", &id, &result, &message);
    EXPECT_FALSE(result);
    EXPECT_EQ(message, "The engine holds no configuration");
    bool ok = true;
    EXPECT_TRUE(engine->listItems("rule", &ok).isEmpty());
    EXPECT_FALSE(ok);
    EXPECT_FALSE(engine->loadNewConfigurationVariant_slot(vek::test::goldenDocument("stored-v13.json")));

    // The validators of the taken-over configuration reach the new engine, which stores through its own
    // connection and upgrades with the taken-over chain.
    QObject::connect(
        moved.get(), &SchemaConfig::newConfiguration_signal, moved.get(),
        [this](const QString &config, bool *success, bool isBackup) { storage->save(config, success, isBackup); },
        Qt::DirectConnection);
    // Level 9 lies above the maximum of 5, so a refusal that names the limit shows that the
    // validators work in the new engine.
    moved->createItem_slot("rule", mapFromJson(R"({"name": "x", "workflow_id": 1, "option_values": {"level": 9}})"),
        "erin", &id, &result, &message);
    EXPECT_FALSE(result);
    EXPECT_TRUE(message.contains("max = 5")) << message.toStdString();
    moved->createItem_slot("rule", ruleNamed("x"), "erin", &id, &result, &message);
    EXPECT_TRUE(result) << message.toStdString();
    EXPECT_EQ(lastStored(), moved->exportConfiguration(moved->config(), 1));
    // A document of the older version 12 can be loaded here because the upgrade chain came over as
    // well.
    EXPECT_TRUE(moved->loadNewConfigurationVariant_slot(vek::test::goldenDocument("stored-v12.json")));
    EXPECT_TRUE(moved->isLoaded());

    // The moved-from engine goes first and must delete nothing; the counts rise only when the new
    // owner goes.
    engine.reset();
    EXPECT_EQ(processorsDeleted, 0);
    EXPECT_EQ(generatorsDeleted, 0);
    moved.reset();
    EXPECT_EQ(processorsDeleted, 1);
    EXPECT_EQ(generatorsDeleted, 1); // registered under two keys, deleted once
}

// The storage's connections to the moved-from engine survive the move: its loads are refused, not run on
// a configuration that is gone.
TEST_F(MoveConstruction, LoadsReachingTheMovedFromEngineAreRefused)
{
    // Keeping the new engine in a variable leaves it alive beside the empty one for the whole
    // test.
    const auto moved = std::make_unique<SchemaConfig>(std::move(*engine));
    const auto documents = store.documents().size();
    // The storage is still connected to the old engine object, so its signals arrive there. Each
    // of the two load requests leaves one log entry of its own kind, and no document is stored.
    emit storage->loadDefaultConfiguration_signal();
    const auto refused = log.logged(1702);
    ASSERT_EQ(refused.size(), 1);
    EXPECT_EQ(vek::test::LogProbe::field(refused[0], "error"), "The engine holds no configuration");
    emit storage->loadConfiguration_signal(vek::test::compactJson(vek::test::goldenDocument("stored-v12.json")));
    EXPECT_EQ(log.logged(1706).size(), 1);
    EXPECT_EQ(store.documents().size(), documents);
}

} // namespace

#include "ownerthread_test.moc"
