// Item and page operations of the engine wired to its storage and audit trail over the fake "dbpg".
#include "common/base/commonfunctions.h"
#include "common/base/exception.h"
#include "common/schemaconfig/config.h"
#include "common/schemaconfig/schemaconfig.h"
#include "wiredengine.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

namespace {

using vek::schemaconfig::SchemaConfig;
using vek::test::LogProbe;
using vek::test::mapFromJson;
using Operation = std::function<void(SchemaConfig &engine, bool *result, QString *errorMessage)>;

// Preloaded into the message before an operation, so that a message left unwritten differs from
// one written as empty. The table below copies it during static initialisation, which is why it is
// defined ahead of it.
const QString Untouched = QStringLiteral("<untouched>");
const QString User = QStringLiteral("alice");

// The JSON text is parsed when the operation runs, not when the table is built. The id handed out
// is dropped, so the rows look the new item up by the number they expect, 4 for a rule.
Operation create(const QString &type, const char *item)
{
    return [type, item](SchemaConfig &engine, bool *result, QString *message) {
        quint64 id = 0;
        engine.createItem_slot(type, mapFromJson(item), User, &id, result, message);
    };
}

// The capture copies the pointer and not the text, so the modification must outlive the operation;
// the string literals passed here do.
Operation modify(const QString &type, quint64 id, const char *modification)
{
    return [=](SchemaConfig &engine, bool *result, QString *message) {
        engine.modifyItem_slot(type, id, mapFromJson(modification), User, result, message);
    };
}

Operation remove(const QString &type, quint64 id)
{
    return [=](SchemaConfig &engine, bool *result, QString *message) {
        engine.deleteItem_slot(type, id, User, result, message);
    };
}

// delta counts places in the order list, positive towards the back. With the order 3, 1, moving
// rule 3 by 1 gives 1, 3.
Operation reorder(const QString &type, quint64 id, int delta)
{
    return [=](SchemaConfig &engine, bool *result, QString *message) {
        engine.reorderItem_slot(type, id, delta, User, result, message);
    };
}

// The rows for the general page send both of its fields, the unchanged one included; the audit is
// then expected to name just the field that differs.
Operation modifyPage(const QString &id, const char *values)
{
    return [=](SchemaConfig &engine, bool *result, QString *message) {
        engine.modifyPage_slot(id, mapFromJson(values), User, result, message);
    };
}

// Ids of the items, in the sequence given.
QVariantList ids(const QVariantList &items)
{
    // Converting each id to one number type lets the list be compared with literals such as 3ull.
    // An item without an id would show up as 0.
    QVariantList result;
    for (const QVariant &item : items)
        result << item.toMap().value("id").toULongLong();
    return result;
}

// Declared ahead because a row holds a callback that takes the fixture, while the fixture is
// parameterised by the row type.
class Operations;

// One case of the table: an operation and what must be observable afterwards in its outputs, the
// storage, the audit trail and the configuration in force.
struct OperationRow
{
    // Becomes part of the test's name, so it has to be unique within the table and made of
    // letters, digits and underscores.
    const char *name;
    Operation operation;
    bool result;
    QString message; // errorMessage afterwards; Untouched when the operation does not write it
    // True demands exactly one more stored document, equal to the configuration in force. False
    // demands that neither the storage nor the configuration has changed.
    bool stores;
    // Independent of stores: the accepted reorder rows store a document and yet expect no record.
    QStringList audits; // "type action details" of the records written
    std::function<void(Operations &)> check; // of the state afterwards; may be null
};

// The base members are named again in the public section because the checks in the table are
// lambdas outside the class and could not reach protected ones.
class Operations : public vek::test::WiredEngine, public ::testing::WithParamInterface<OperationRow>
{
public:
    using WiredEngine::engine;
    using WiredEngine::hashOf;
    using WiredEngine::lastStored;
    using WiredEngine::log;
    using WiredEngine::orderOf;

    QVariantMap rule(quint64 id) { return itemOf("rule", id); }
    // Reads the list in memory directly instead of asking the engine's getItem, so a deleted item
    // is still found here, with "active" false.
    QVariantMap itemOf(const QString &type, quint64 id)
    {
        for (const QVariant &item : engine->config()->crudlists.value(type).items) {
            if (item.toMap().value("id").toULongLong() == id)
                return item.toMap();
        }
        // An unknown type gives an empty default list and ends here as well, so the caller cannot
        // tell it from an unknown id.
        return {};
    }
    // Takes the key used in the document, such as "policy.rule.rule", and not the short type name
    // "rule" that the engine's operations take.
    QVariantList storedItems(const QString &key) const
    {
        return lastStored().value("config").toMap().value(key).toMap().value("items").toList();
    }

    // Taken when the fixture is built, before the operation runs. The checks compare with "greater
    // or equal" because both times may fall into the same millisecond.
    qint64 start = QDateTime::currentMSecsSinceEpoch();
    // The hash of rule 3 before the operation, filled in by the test body so that a check can tell
    // whether it moved.
    QString hashesBefore;
};

// Reads the stored document and not memory, so that a reorder row can show that the new sequence
// was persisted too.
QVariantList lastStoredOrder(Operations &t)
{
    return t.lastStored().value("config").toMap().value("policy.rule.rule").toMap().value("order").toList();
}

// Each row starts from a fresh fixture holding rules 3 and 1 in that order, rule 1 being built in,
// workflows 1, 2 and the deleted 4, and a general page with level 3 and engine "e2". An audit
// entry lists label, old value and new value.
const OperationRow Rows[] = {
    { "create_rule", create("rule", R"({"name": "New", "workflow_id": 1, "option_values": {"level": 2}})"), true,
        Untouched, true,
        { R"(rule create [["New name",null,"New"],["New option_values",null,{"level":2}],["New workflow_id",null,1]])" },
        [](Operations &t) {
            // The request carried just name, workflow and options; the flags, the id and the
            // modification time checked here were added by the engine.
            const QVariantMap item = t.rule(4);
            EXPECT_EQ(item.value("active"), QVariant(true));
            EXPECT_EQ(item.value("mutable"), QVariant(true));
            // In memory the id must be an unsigned 64-bit number, whatever type a value parsed
            // from JSON would have had.
            EXPECT_EQ(item.value("id").typeId(), QMetaType::ULongLong);
            EXPECT_GE(item.value("last_modified").toLongLong(), t.start);
            // A new item goes to the end of the order: 3, 1 becomes 3, 1, 4.
            EXPECT_EQ(t.orderOf("rule"), (QVariantList { 3ull, 1ull, 4ull }));
            EXPECT_EQ(t.hashOf("rule", 4), t.hashOf("workflow", 1)); // its options hold no advanced setting
            EXPECT_EQ(t.engine->getItem("rule", 4).value("name"), QVariant("New"));
        } },
    { "create_overrides_bookkeeping_keys",
        create("rule", R"({"name": "New", "workflow_id": 1, "option_values": {}, "id": 99, "active": false,
                           "mutable": false})"),
        true, Untouched, true,
        { R"(rule create [["New name",null,"New"],["New option_values",null,{}],["New workflow_id",null,1]])" },
        [](Operations &t) {
            // The request asked for id 99 and for both flags to be false. The item still becomes
            // number 4 with both flags true, and the audit record mentions none of the three keys.
            EXPECT_TRUE(t.rule(99).isEmpty());
            EXPECT_EQ(t.rule(4).value("active"), QVariant(true));
            EXPECT_EQ(t.rule(4).value("mutable"), QVariant(true));
        } },
    { "create_in_unknown_type", create("zone", R"({"name": "z"})"), false, Untouched, false, {}, nullptr },
    { "create_with_unknown_field",
        create("rule", R"({"name": "x", "workflow_id": 1, "option_values": {}, "colour": "red"})"), false,
        "Not allowed key: colour", false, {}, nullptr },
    { "create_with_option_refused_by_its_workflow",
        create("rule", R"({"name": "x", "workflow_id": 1, "option_values": {"level": 9}})"), false,
        R"("errors": [{"error":"The value out of range. Accepted values: min = 0, max = 5","key":"level","value":9}])",
        false, {}, nullptr },
    { "modify_rule", modify("rule", 3, R"({"name": "Renamed"})"), true, Untouched, true,
        { R"(rule edit [["Règle trois name","Règle trois","Renamed"]])" },
        [](Operations &t) {
            EXPECT_EQ(t.rule(3).value("name"), QVariant("Renamed"));
            EXPECT_GE(t.rule(3).value("last_modified").toLongLong(), t.start);
            // Rule 3 is the first item of the stored list, although its id is higher than that of
            // rule 1.
            EXPECT_EQ(t.storedItems("policy.rule.rule").value(0).toMap().value("name"), QVariant("Renamed"));
        } },
    { "modify_workflow_rehashes_its_rules",
        modify("workflow", 2, R"({"option_values": {"level": 5, "ds.filescan.advanced_setting.depth": 11}})"), true,
        Untouched, true,
        { R"(workflow edit [["Scan deeper option_values",{"ds.filescan.advanced_setting.depth":9,"level":5},)"
          R"({"ds.filescan.advanced_setting.depth":11,"level":5}]])" },
        [](Operations &t) {
            // Rule 3 was not edited itself. It uses workflow 2, whose advanced setting went from 9
            // to 11, so the hash derived for the rule has to follow.
            EXPECT_NE(t.hashOf("rule", 3), t.hashesBefore);
            EXPECT_EQ(t.hashOf("rule", 3), t.hashOf("workflow", 2));
        } },
    { "modify_sending_active", modify("rule", 3, R"({"active": false})"), false, "Invalid key(s) sent: active", false,
        {}, nullptr },
    { "modify_sending_id_and_mutable", modify("rule", 3, R"({"mutable": true, "name": "n", "id": 3})"), false,
        "Invalid key(s) sent: id, mutable", false, {}, nullptr },
    { "modify_with_nothing", modify("rule", 3, "{}"), false, "SAME", false, {}, nullptr },
    { "modify_with_the_stored_values", modify("rule", 3, R"({"name": "Règle trois", "workflow_id": 2})"), false, "SAME",
        false, {}, nullptr },
    { "modify_built_in_item", modify("rule", 1, R"({"name": "mine"})"), false, "IMMUTABLE", false, {}, nullptr },
    { "modify_unknown_id", modify("rule", 9, R"({"name": "n"})"), false, "404", false, {}, nullptr },
    { "modify_deleted_item", modify("workflow", 4, R"({"name": "n"})"), false, "404", false, {}, nullptr },
    { "modify_unknown_type", modify("zone", 1, R"({"name": "n"})"), false, "404", false, {}, nullptr },
    { "modify_to_an_invalid_value", modify("rule", 3, R"({"workflow_id": "two"})"), false,
        R"("errors": [{"error":"Wrong type, expected type is: double","key":"workflow_id","value":"two"}])", false, {},
        nullptr },
    { "delete_rule", remove("rule", 3), true, Untouched, true, { R"(rule delete [["Règle trois","",""]])" },
        [](Operations &t) {
            // Readers treat the deleted rule as absent, while the list in memory keeps it as
            // inactive.
            EXPECT_TRUE(t.engine->getItem("rule", 3).isEmpty());
            EXPECT_EQ(t.rule(3).value("active"), QVariant(false)); // kept in memory
            EXPECT_EQ(t.orderOf("rule"), QVariantList { 1ull });
            EXPECT_EQ(ids(t.storedItems("policy.rule.rule")), QVariantList { 1ull }); // gone from storage
            // Starts as true, so the check below passes only if the second deletion writes false.
            // An item already deleted is answered like an unknown id.
            bool result = true;
            QString message;
            t.engine->deleteItem_slot("rule", 3, User, &result, &message);
            EXPECT_FALSE(result);
            EXPECT_EQ(message, "404");
        } },
    { "delete_unordered_item_keeps_it_stored", remove("workflow", 2), true, Untouched, true,
        { R"(workflow delete [["Scan deeper","",""]])" },
        [](Operations &t) {
            // Workflows have no order list. Unlike a deleted rule, workflow 2 stays in the stored
            // document and is merely marked inactive, as workflow 4 already is.
            EXPECT_EQ(ids(t.storedItems("policy.workflow.workflow")), (QVariantList { 1ull, 2ull, 4ull }));
            EXPECT_EQ(t.storedItems("policy.workflow.workflow").value(1).toMap().value("active"), QVariant(false));
        } },
    { "delete_built_in_item", remove("rule", 1), false, "IMMUTABLE", false, {}, nullptr },
    { "delete_unknown_id", remove("rule", 9), false, "404", false, {}, nullptr },
    { "reorder_towards_the_back", reorder("rule", 3, 1), true, Untouched, true, {},
        [](Operations &t) {
            // Memory and storage are checked separately: 3, 1 has to become 1, 3 in both.
            EXPECT_EQ(t.orderOf("rule"), (QVariantList { 1ull, 3ull }));
            EXPECT_EQ(lastStoredOrder(t), (QVariantList { 1ull, 3ull }));
        } },
    { "reorder_towards_the_front", reorder("rule", 1, -1), true, Untouched, true, {},
        [](Operations &t) {
            // Moving rule 1 forward gives the same sequence as moving rule 3 back. Rule 1 is built
            // in, so its place may change although its fields may not.
            EXPECT_EQ(t.orderOf("rule"), (QVariantList { 1ull, 3ull }));
        } },
    { "reorder_built_in_item", reorder("rule", 1, 0), true, Untouched, true, {}, nullptr },
    { "reorder_before_the_first_place", reorder("rule", 3, -1), false, "INVALID", false, {}, nullptr },
    { "reorder_past_the_last_place", reorder("rule", 1, 1), false, "INVALID", false, {}, nullptr },
    { "reorder_far_out_of_range", reorder("rule", 3, 2147483647), false, "INVALID", false, {}, nullptr },
    { "reorder_unordered_type", reorder("workflow", 2, 1), false, "INVALID", false, {}, nullptr },
    { "reorder_unknown_id", reorder("rule", 9, 1), false, "404", false, {}, nullptr },
    { "modify_page", modifyPage("general", R"({"level": 4, "engine": "e2"})"), true, Untouched, true,
        { R"(general update [["level",3,4]])" },
        [](Operations &t) {
            // One record is expected although two fields were sent, because "engine" kept its
            // value "e2".
            const auto changed = t.log.logged(2801);
            // Stops the check on a mismatch, since the lines below index the first record.
            ASSERT_EQ(changed.size(), 1);
            EXPECT_EQ(changed[0]->message, "Value changed");
            EXPECT_EQ(changed[0]->category, "audit.config");
            // The log carries the values as text, "3" and "4", where the audit record of the same
            // change has the numbers 3 and 4.
            EXPECT_EQ(changed[0]->params,
                (Log::LogParams { { "id", "general" }, { "parameter", "level" }, { "old", "3" }, { "new", "4" },
                    { "user", "alice" } }));
            EXPECT_EQ(t.engine->config()->crudpages.value("general").values.value("level"), QVariant(4.0));
        } },
    { "modify_page_with_its_values", modifyPage("general", R"({"level": 3, "engine": "e2"})"), false, "SAME", false, {},
        nullptr },
    { "modify_page_to_an_invalid_value", modifyPage("general", R"({"level": 9, "engine": "e2"})"), false,
        "Failed to validate field: level", false, {}, nullptr },
    { "modify_unknown_page", modifyPage("zone", R"({"level": 1})"), false, "404", false, {}, nullptr },
};

// Runs one row against a fresh engine: note the state, perform the operation, then compare
// outputs, storage, configuration and audit trail before the row's own check looks at details.
TEST_P(Operations, ResultStorageAndAudit)
{
    const OperationRow &row = GetParam();
    // These values have to be read before the operation; the comparisons below are all relative to
    // them.
    const QVariantMap before = inForce();
    const qsizetype documents = store.documents().size();
    const qsizetype records = audits.records().size();
    hashesBefore = hashOf("rule", 3);

    // Starts as the opposite of the expected result, so an operation that never writes it fails
    // the test instead of passing by luck.
    bool result = !row.result;
    QString message = Untouched;
    row.operation(*engine, &result, &message);

    EXPECT_EQ(result, row.result);
    EXPECT_EQ(message, row.message);
    if (row.stores) {
        EXPECT_EQ(store.documents().size(), documents + 1);
        // The stored document and the configuration in force must have changed together; a store
        // that lags behind memory, or the reverse, fails here.
        EXPECT_EQ(lastStored(), inForce());
    } else {
        EXPECT_EQ(store.documents().size(), documents);
        // A refused operation must also leave memory alone, not just skip the store.
        EXPECT_EQ(inForce(), before);
    }
    // Compares the whole list of new records, so an extra or repeated record fails as well as a
    // missing one.
    EXPECT_EQ(auditsSince(records), row.audits);
    // A row given nullptr holds an empty function, and calling that would throw.
    if (row.check)
        row.check(*this);
}

// Names each case after its row, for example Table/Operations.ResultStorageAndAudit/create_rule,
// so that a single row can be selected and recognised.
INSTANTIATE_TEST_SUITE_P(Table, Operations, ::testing::ValuesIn(Rows),
    [](const ::testing::TestParamInfo<OperationRow> &info) { return std::string(info.param.name); });

// Counts the read-side processing of "rule" items; blocks once on a chosen thread.
class RuleCounter : public SchemaConfig::PreProcessor
{
public:
    QVariantMap process(const QVariantMap &item) override
    {
        // Goes up once per item processed. A listing answered from the cache leaves it unchanged,
        // which is how the tests recognise one.
        ++calls;
        // Holds up just the chosen thread, so the test's own thread can go on working with the
        // engine meanwhile.
        if (blockOn.load() == std::this_thread::get_id()) {
            // Cleared before waiting, because the listing has more items to process on this
            // thread. Reaching the promises a second time would throw, as each can be used once.
            blockOn.store(std::thread::id());
            entered.set_value();
            // Waits until the test fulfils the promise, keeping the listing between being read and
            // being finished.
            released.get_future().wait();
        }
        return item;
    }

    // Atomic because items are processed on the calling thread, which in some tests is not the one
    // that reads the count.
    std::atomic<int> calls { 0 };
    // A default thread id equals that of no running thread, so blocking is off until a test turns
    // it on.
    std::atomic<std::thread::id> blockOn {};
    std::promise<void> entered;
    std::promise<void> released;
};

// Fixture with a counting step on "rule" items, which lets tests see whether a listing was
// computed or came from the cache.
class RuleCache : public vek::test::WiredEngine
{
protected:
    void registerPlugins() override
    {
        // The pointer is kept beside the registration so that tests can read the count and control
        // the blocking.
        counter = new RuleCounter;
        engine->addPreProcessor("rule", counter);
    }

    // Serves the engine's queued requests on this thread until call has returned on another thread.
    void fromAnotherThread(const std::function<void()> &call)
    {
        // Set after the call has returned on the other thread, and atomic because both threads use
        // it.
        std::atomic<bool> done { false };
        std::thread caller([&] {
            call();
            done.store(true);
        });
        // Joining straight away would stop this thread from handling the requests the call is
        // waiting for. Each round handles events for up to about 10 milliseconds before the flag
        // is read again.
        while (!done.load())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // Needed even though the call is done: destroying a thread object that was not joined
        // would end the program.
        caller.join();
    }

    RuleCounter *counter = nullptr;
};

// The first listing fills the cache, the second must be answered from it, and a created rule must
// make the third one fresh.
TEST_F(RuleCache, ListingIsServedFromTheCacheUntilAChange)
{
    bool ok = false;
    const QVariantList first = engine->listItems("rule", &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ids(first), (QVariantList { 3ull, 1ull }));
    for (const QVariant &item : first) {
        // A listing drops the "active" flag and adds the hashes to each item.
        EXPECT_FALSE(item.toMap().contains("active"));
        EXPECT_TRUE(item.toMap().value("pref_hashes").toMap().contains("DS_ADVANCED_SETTING_HASH"));
    }
    // Taken after the first listing, so a rise from here on would mean that the second one
    // processed items again.
    const int calls = counter->calls.load();
    EXPECT_EQ(engine->listItems("rule"), first);
    EXPECT_EQ(counter->calls.load(), calls); // from the cache

    quint64 id = 0;
    bool result = false;
    QString message;
    engine->createItem_slot(
        "rule", mapFromJson(R"({"name": "New", "workflow_id": 2, "option_values": {}})"), User, &id, &result, &message);
    ASSERT_TRUE(result) << message.toStdString();
    // Had the creation left the cached listing in place, this would still be 3, 1.
    EXPECT_EQ(ids(engine->listItems("rule")), (QVariantList { 3ull, 1ull, 4ull }));

    // Reset to true so that the false below has to come from this call. The flag is what separates
    // an unknown type from a type with no items.
    ok = true;
    EXPECT_TRUE(engine->listItems("zone", &ok).isEmpty());
    EXPECT_FALSE(ok);
}

// Forces a fixed interleaving of two threads: a listing is read, a rule is created, and only then
// does the listing finish. The late listing must not replace what the change invalidated.
TEST_F(RuleCache, ListingReadBeforeAChangeNeverFillsTheCache)
{
    std::future<void> entered = counter->entered.get_future();
    QVariantList staleListing;
    std::thread caller([&] {
        // The thread enters its own id before it asks for the listing; set later, it could pass
        // the step without stopping.
        counter->blockOn.store(std::this_thread::get_id());
        staleListing = engine->listItems("rule");
    });
    // The caller has read the listing on this thread, the owner's, and now processes it on its own.
    while (entered.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);

    // The caller now sits inside the processing step with a listing that lacks the rule created
    // here.
    quint64 id = 0;
    bool result = false;
    QString message;
    engine->createItem_slot(
        "rule", mapFromJson(R"({"name": "New", "workflow_id": 2, "option_values": {}})"), User, &id, &result, &message);
    ASSERT_TRUE(result) << message.toStdString();
    // Released only after the creation has succeeded, so the old listing is certain to finish
    // after the change.
    counter->released.set_value();
    caller.join();

    // The caller may still receive what it had read, which was correct when it asked.
    EXPECT_EQ(ids(staleListing), (QVariantList { 3ull, 1ull }));
    // Would be 3, 1 if the late listing had been put into the cache.
    EXPECT_EQ(ids(engine->listItems("rule")), (QVariantList { 3ull, 1ull, 4ull }));
}

// Makes the store step fail under six kinds of change and requires that none leaves a trace in
// memory, hashes, storage, history, audit trail or cache.
TEST_F(RuleCache, StorageFailureLeavesMemoryStorageAndCachesAsTheyWere)
{
    // Fills the cache first, so that the loop can show it survived each failure.
    const QVariantList cached = engine->listItems("rule");
    const QVariantMap before = inForce();
    const QStringList documents = store.documents();
    const auto history = store.history().size();
    const auto records = audits.records().size();
    const auto hashes = engine->config()->crudlists.value("rule").prefHashes;
    // Stays in effect for the whole loop and is switched off again before the final creation.
    store.setFailing("setup.upsertConfig", true);

    // The workflow change sets an advanced setting that would alter the hash of rule 3, so hashes
    // updated ahead of a successful store would be noticed.
    const struct
    {
        const char *name;
        Operation operation;
    } changes[] = {
        { "create", create("rule", R"({"name": "New", "workflow_id": 1, "option_values": {}})") },
        { "modify", modify("rule", 3, R"({"name": "Renamed"})") },
        { "modify workflow", modify("workflow", 2, R"({"option_values": {"ds.filescan.advanced_setting.x": 1}})") },
        { "delete", remove("rule", 3) },
        { "reorder", reorder("rule", 3, 1) },
        { "modify page", modifyPage("general", R"({"level": 4, "engine": "e2"})") },
    };
    // The changes share one engine. Since each must leave nothing behind, the values noted above
    // hold for the next one too.
    for (const auto &change : changes) {
        SCOPED_TRACE(change.name);
        // Starts as true, so a failure that is not reported would show.
        bool result = true;
        QString message;
        change.operation(*engine, &result, &message);
        EXPECT_FALSE(result);
        EXPECT_EQ(message, "DB");
        EXPECT_EQ(inForce(), before);
        EXPECT_EQ(engine->config()->crudlists.value("rule").prefHashes, hashes);
        EXPECT_EQ(store.documents(), documents);
        EXPECT_EQ(store.history().size(), history);
        EXPECT_EQ(audits.records().size(), records);
        // Still served from the cache: no item was processed again.
        const int calls = counter->calls.load();
        EXPECT_EQ(engine->listItems("rule"), cached);
        EXPECT_EQ(counter->calls.load(), calls);
    }
    // The next id is still the one the failed create had taken.
    store.setFailing("setup.upsertConfig", false);
    quint64 id = 0;
    bool result = false;
    QString message;
    engine->createItem_slot(
        "rule", mapFromJson(R"({"name": "New", "workflow_id": 1, "option_values": {}})"), User, &id, &result, &message);
    EXPECT_TRUE(result);
    // Rules 1 and 3 exist, so the next number is 4. A failed creation that used up its number
    // would give 5 here.
    EXPECT_EQ(id, 4u);
}

// Runs the reads on a thread that does not own the engine, partly through a method and partly
// through signals, and looks at the results once that thread is done.
TEST_F(RuleCache, ReadingOperationsFromAnotherThread)
{
    QVariantMap item;
    QVariantMap page;
    QVariantList items;
    bool ok = false;
    // A marked map reveals whether an output was written: for an unknown page or item it must come
    // back exactly as it went in.
    QVariantMap untouched { { "untouched", true } };
    QVariantMap unknownPage = untouched;
    QVariantMap unknownItem = untouched;
    fromAnotherThread([&] {
        item = engine->getItem("rule", 3);
        emit engine->getPage_signal("general", &page);
        emit engine->getPage_signal("zone", &unknownPage);
        emit engine->getItem_signal("rule", 9, &unknownItem);
        emit engine->listItems_signal("workflow", &ok, &items);
    });
    EXPECT_EQ(item.value("name"), QVariant("Règle trois"));
    // getItem hands out the form meant for readers, without the flag, unlike the raw list checked
    // further down.
    EXPECT_FALSE(item.contains("active"));
    EXPECT_EQ(page, mapFromJson(R"({"level": 3, "engine": "e2"})"));
    EXPECT_EQ(unknownPage, untouched);
    EXPECT_EQ(unknownItem, untouched);
    EXPECT_TRUE(ok);
    // Raw from the slot: active items only, with "active" and their hashes.
    EXPECT_EQ(ids(items), (QVariantList { 1ull, 2ull }));
    EXPECT_EQ(items[0].toMap().value("active"), QVariant(true));
    EXPECT_EQ(items[1].toMap().value("pref_hashes").toMap().value("DS_ADVANCED_SETTING_HASH").toString(),
        hashOf("workflow", 2));
}

TEST_F(RuleCache, ItemOrDefaultAndRulesOfWorkflow)
{
    // Workflow 1 exists in force; an id only the default document has is found there, inactive or not.
    EXPECT_EQ(engine->getItemOrDefault("workflow", 2).value("name"), QVariant("Scan deeper"));
    // Workflow 4 is deleted in the configuration in force, and the answer is an empty map.
    EXPECT_TRUE(engine->getItemOrDefault("workflow", 4).isEmpty());
    EXPECT_EQ(engine->getItemOrDefault("rule", 1).value("name"), QVariant("Default rule"));

    bool ok = false;
    QVariantList rules;
    // Goes by the workflow each rule names; rule 3 is the one that names workflow 2.
    engine->rulesOfWorkflow(2, &ok, &rules);
    EXPECT_TRUE(ok);
    EXPECT_EQ(ids(rules), QVariantList { 3ull });
}

// A field that the page had no stored value for counts as a change, while a field sent with its
// old value does not.
TEST_F(RuleCache, PageChangeAuditsAddedKeys)
{
    // Values stored before the page had its "engine" field.
    engine->config()->crudpages["general"].values = mapFromJson(R"({"level": 3})");
    const auto records = audits.records().size();
    bool result = false;
    QString message;
    // "level" is sent as the 3 it already has, so "engine" alone is new and has to be the single
    // entry in the audit record.
    engine->modifyPage_slot("general", mapFromJson(R"({"level": 3, "engine": "e1"})"), User, &result, &message);
    ASSERT_TRUE(result) << message.toStdString();
    EXPECT_EQ(auditsSince(records), QStringList { R"(general update [["engine",null,"e1"]])" });
    const auto changed = log.logged(2801);
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(LogProbe::field(changed[0], "parameter"), "engine");
    // The log shows a missing old value as empty text, where the audit record has null.
    EXPECT_EQ(LogProbe::field(changed[0], "old"), "");
    EXPECT_EQ(LogProbe::field(changed[0], "new"), "e1");
}

// A schema without a "rule" list type, whose document rule has no text of its own.
class WithoutRuleType : public vek::test::WiredEngine
{
protected:
    QVariantMap schema() const override { return vek::test::schemaWithoutRuleType(); }
    // The document is stripped of its rules as well, so that it matches the schema without that
    // type.
    QVariantMap storedDocument() const override
    {
        return vek::test::withoutRules(vek::test::goldenDocument("stored-v13.json"));
    }
};

// After a workflow change the hashes of its rules are due, but here there is no rule list to go
// through. That is logged, while the change, already stored, still counts as done.
TEST_F(WithoutRuleType, WorkflowChangeIsReportedDoneOnceInForce)
{
    const auto records = audits.records().size();
    bool result = false;
    QString message = Untouched;
    engine->modifyItem_slot("workflow", 2, mapFromJson(R"({"name": "Renamed"})"), User, &result, &message);
    EXPECT_TRUE(result);
    EXPECT_EQ(message, Untouched);
    EXPECT_EQ(lastStored(), inForce());
    EXPECT_EQ(auditsSince(records), QStringList { R"(workflow edit [["Scan deeper name","Scan deeper","Renamed"]])" });
    const auto noRules = log.logged(1781);
    ASSERT_EQ(noRules.size(), 1);
    EXPECT_EQ(noRules[0]->message, "Failed to get rule list");
}

// A read-side step of workflows that fails once the change has been stored.
class FailingAfterStore : public vek::test::WiredEngine
{
protected:
    // A step that can be made to fail at a chosen moment, after it has been registered.
    class ThrowingStep : public SchemaConfig::PreProcessor
    {
    public:
        // Takes the flag's address and not its value, because the flag is switched on long after
        // the step is built.
        explicit ThrowingStep(const bool *armed)
            : m_armed(armed)
        {
        }
        QVariantMap process(const QVariantMap &item) override
        {
            if (*m_armed)
                throw vek::Exception(QStringLiteral("workflow step failed"));
            return item;
        }

    private:
        const bool *m_armed;
    };

    void registerPlugins() override { engine->addPreProcessor("workflow", new ThrowingStep(&armed)); }

    // Off at first, so that starting the engine and the part of the change before the store run
    // normally.
    bool armed = false;
};

// The rule's hash reads its workflow through the failing step after the store: the change stays done.
TEST_F(FailingAfterStore, FollowUpFailureIsLoggedAndTheChangeStaysDone)
{
    // A direct connection runs the lambda inside the emit, before the follow-up work begins. A
    // queued one would wait for the event loop and arm the step after the modification had
    // returned.
    QObject::connect(
        engine.get(), &SchemaConfig::newConfiguration_signal, engine.get(), [this] { armed = true; },
        Qt::DirectConnection);
    const auto records = audits.records().size();
    bool result = false;
    QString message = Untouched;
    engine->modifyItem_slot("rule", 3, mapFromJson(R"({"name": "Renamed"})"), User, &result, &message);
    // Switched off before the checks, so that later reads are not disturbed by the failing step.
    armed = false;
    EXPECT_TRUE(result);
    EXPECT_EQ(message, Untouched);
    EXPECT_EQ(lastStored(), inForce());
    EXPECT_EQ(engine->getItem("rule", 3).value("name"), "Renamed");
    const auto failed = log.logged(1783);
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed[0]->message, "Follow-up of a stored configuration change failed");
    // The record names the step that failed and carries the exception's text, which tells this
    // failure apart from one in another step.
    EXPECT_EQ(LogProbe::field(failed[0], "step"), "derived values");
    EXPECT_EQ(LogProbe::field(failed[0], "error"), "workflow step failed");
    EXPECT_EQ(audits.records().size(), records + 1); // the audit step still ran
}

// The workflow is complete and valid in itself, so what refuses it is the rule over the whole
// document. Having no text to show, that rule is reported by its id.
TEST_F(WithoutRuleType, FailingDocumentRuleWithoutTextRefuses)
{
    const QVariantMap before = inForce();
    const auto documents = store.documents().size();
    quint64 id = 0;
    bool result = true;
    QString message;
    engine->createItem_slot("workflow",
        QVariantMap { { "name", "Fourth" }, { "definition", vek::test::validWorkflowDefinition() },
            { "option_fields", QVariantList() }, { "option_values", QVariantMap() } },
        User, &id, &result, &message);
    EXPECT_FALSE(result);
    EXPECT_EQ(message, "Configuration rule failed: few_workflows");
    EXPECT_EQ(inForce(), before);
    EXPECT_EQ(store.documents().size(), documents);
}

// One change and the result it must have.
struct ChangeStep
{
    Operation operation;
    bool result;
};

// The steps run in sequence on one engine, and the verdict on a later step depends on what the
// earlier ones left behind.
struct ChangeKindRow
{
    const char *name;
    std::vector<ChangeStep> steps;
};

// A document rule that reads what every kind of change touches: the rules' names, their option levels
// and their number.
class RuleReadsEveryChange : public vek::test::WiredEngine, public ::testing::WithParamInterface<ChangeKindRow>
{
protected:
    QVariantMap schema() const override
    {
        QVariantMap schema = vek::test::policySchema();
        // Refuses a document with exactly one rule, with a rule named "bad" or with a rule at
        // level 0; a rule without options passes. From rules 3 and 1, adding rule 4 makes three,
        // deleting 3 leaves two, and deleting 4 would leave one, which is refused. Deleted rules
        // must therefore not be counted.
        schema.insert("validators", vek::test::listFromJson(R"~([{"id": "reads", "display": "Refused by the rule",
            "validator": "var items = config['policy.rule.rule'].items; items.length !== 1 && items.every(function (item) { return item.name !== 'bad' && !(item.option_values && item.option_values.level === 0); })"}])~"));
        return schema;
    }
};

// The stored document with rule 3 named as given.
QVariantMap storedWithRuleThreeNamed(const char *name)
{
    // Read anew on each call, so the changes of one call do not carry over to the next.
    QVariantMap document = vek::test::goldenDocument("stored-v13.json");
    QVariantMap config = document.value("config").toMap();
    QVariantMap rules = config.value("policy.rule.rule").toMap();
    QVariantList items = rules.value("items").toList();
    QVariantMap three = items[0].toMap();
    three.insert("name", QString::fromUtf8(name));
    // Every level taken out above is a copy, so the changed parts are put back from the inside
    // outwards; leaving one out would lose the new name.
    items[0] = three;
    rules.insert("items", items);
    config.insert("policy.rule.rule", rules);
    document.insert("config", config);
    return document;
}

Operation importing(const char *ruleThreeName)
{
    // An import replaces the whole set of rules: a rule created by an earlier step is gone once
    // the import is accepted, while a refused import keeps it.
    return [=](SchemaConfig &engine, bool *result, QString *message) {
        engine.importConfig_slot(storedWithRuleThreeNamed(ruleThreeName), User, result, message, false);
    };
}

// Loads the stored document with rule 3 renamed (a text that is no document without a name); the result
// tells whether rule 3 then carries the expected name.
Operation reloading(const char *ruleThreeName, const char *expectedName)
{
    // The message is left alone and the outcome is read back from rule 3. Loading does not apply
    // the document rule: the name "bad" is taken over, and after that even a harmless creation is
    // refused.
    return [=](SchemaConfig &engine, bool *result, QString *) {
        // A null name sends an empty array, which is valid JSON but not an object. The
        // configuration in force must then stay, so rule 3 keeps its earlier name.
        engine.loadNewConfiguration_slot(
            ruleThreeName ? vek::test::compactJson(storedWithRuleThreeNamed(ruleThreeName)) : QStringLiteral("[]"));
        *result = engine.getItem("rule", 3).value("name").toString() == QString::fromUtf8(expectedName);
    };
}

// This and the next operation differ in the name alone, so a different verdict can come only from
// the document rule. Both are defined before the table that copies them during static
// initialisation.
const Operation FineRule = create("rule", R"({"name": "fine", "workflow_id": 1, "option_values": {}})");
const Operation BadRule = create("rule", R"({"name": "bad", "workflow_id": 1, "option_values": {}})");

// Each kind of change, then a change whose verdict depends on the rule reading what the first changed.
const ChangeKindRow ChangeKinds[] = {
    { "item_changed",
        { { modify("rule", 3, R"({"name": "fine"})"), true }, { modify("rule", 3, R"({"name": "bad"})"), false } } },
    { "nested_value_changed",
        { { modify("rule", 3, R"({"option_values": {"level": 2}})"), true },
            { modify("rule", 3, R"({"option_values": {"level": 0}})"), false } } },
    { "item_added", { { FineRule, true }, { BadRule, false } } },
    { "item_made_inactive", { { FineRule, true }, { remove("rule", 3), true }, { remove("rule", 4), false } } },
    { "refused_change_reverted", { { modify("rule", 3, R"({"name": "bad"})"), false }, { FineRule, true } } },
    { "imported",
        { { FineRule, true }, { importing("bad"), false }, { importing("imported"), true }, { BadRule, false },
            { FineRule, true } } },
    { "reloaded", { { FineRule, true }, { reloading("bad", "bad"), true }, { FineRule, false } } },
    { "reload_refused",
        { { modify("rule", 3, R"({"name": "fine"})"), true }, { reloading(nullptr, "fine"), true },
            { modify("rule", 3, R"({"option_values": {"level": 0}})"), false }, { FineRule, true } } },
};

// A rule evaluated on old data would give the wrong verdict in a later step. In
// "refused_change_reverted", for example, the name "bad" is refused and must be undone, or the
// creation that follows would be refused too.
TEST_P(RuleReadsEveryChange, TheNextValidationSeesTheChange)
{
    const std::vector<ChangeStep> &steps = GetParam().steps;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // The opposite of what is expected, so a step that writes no result is noticed.
        bool result = !steps[i].result;
        QString message;
        steps[i].operation(*engine, &result, &message);
        // Adds the step's position and message to a failure, since one test covers several steps,
        // and goes on with the remaining ones.
        EXPECT_EQ(result, steps[i].result) << "step " << i << ": " << message.toStdString();
    }
}

// Names each case after its kind of change, as in the table of single operations.
INSTANTIATE_TEST_SUITE_P(Kinds, RuleReadsEveryChange, ::testing::ValuesIn(ChangeKinds),
    [](const ::testing::TestParamInfo<ChangeKindRow> &info) { return std::string(info.param.name); });

} // namespace
