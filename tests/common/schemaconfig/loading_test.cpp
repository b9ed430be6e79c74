// Loading of stored and default documents. The upgraded stored document is compared with
// tests/data/schemaconfig/upgraded-v13.json; set VEK_UPDATE_GOLDEN=1 to rewrite that file after a
// deliberate change.
#include "common/base/commonfunctions.h"
#include "common/schemaconfig/config.h"
#include "common/schemaconfig/schemaconfig.h"
#include "loadingtestutil.h"
#include "logprobe.h"
#include "testschema.h"
#include "waituntil.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace {

using vek::schemaconfig::SchemaConfig;
using vek::test::compactJson;
using vek::test::goldenDocument;
using vek::test::LogProbe;
using vek::test::mapFromJson;
using Mutation = std::function<void(QVariantMap &)>;

// Changes one member of the document's "config".
Mutation onMember(const QString &key, const std::function<void(QVariantMap &)> &change)
{
    // A key the document does not have starts as an empty member and is then inserted, which is
    // how the unknown key policy.zone.zone gets into a document. The copies are put back from the
    // inside out, as the change would be lost otherwise.
    return [key, change](QVariantMap &document) {
        QVariantMap config = document.value("config").toMap();
        QVariantMap member = config.value(key).toMap();
        change(member);
        config.insert(key, member);
        document.insert("config", config);
    };
}

Mutation onRules(const std::function<void(QVariantList &items, QVariantList &order)> &change)
{
    // Writes the order back unconditionally, which suits the rules because they are an ordered
    // list.
    return onMember("policy.rule.rule", [change](QVariantMap &member) {
        QVariantList items = member.value("items").toList();
        QVariantList order = member.value("order").toList();
        change(items, order);
        member.insert("items", items);
        member.insert("order", order);
    });
}

// Changes the rule at this index of the stored list ("Règle trois" at 0, rule 1 at 1).
Mutation onRule(int index, const std::function<void(QVariantMap &)> &change)
{
    return onRules([index, change](QVariantList &items, QVariantList &) {
        QVariantMap item = items[index].toMap();
        change(item);
        items[index] = item;
    });
}

Mutation setVersion(const QVariant &version)
{
    // Takes a QVariant so that a test can set a null version as well as a number. A null version
    // and a missing one are different documents, though both are refused with the same text.
    return [version](QVariantMap &document) { document.insert("schema-version", version); };
}

// Runs call on another thread while this thread, the engine's, serves the queued requests.
void fromAnotherThread(const std::function<void()> &call)
{
    // Simply joining the thread would deadlock if the call waits for this thread to serve it, so
    // events are processed until the flag is set.
    std::atomic<bool> done { false };
    // Capturing by reference is sound because the thread is joined before this function returns,
    // so call and done outlive it.
    std::thread caller([&] {
        call();
        done.store(true);
    });
    while (!done.load()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // Processing events returns at once when none are pending; the short sleep keeps the loop
        // from spinning.
        QThread::msleep(1);
    }
    caller.join();
}

// Runs the engine without a store and takes the store's place: each request to save is recorded
// and answered with saveSucceeds. Tests drive the engine through its slots and then compare what
// is in force, what was saved and what was logged.
class LoadingTest : public ::testing::Test
{
protected:
    // The default document is a parameter so that a derived fixture can start the engine with a
    // different one.
    explicit LoadingTest(const QVariantMap &defaults = goldenDocument("default.json"))
        : engine(vek::test::policySchema(), defaults, nullptr)
    {
        // The direct connection runs the handler inside the emission. The engine has its answer in
        // success when the emission returns, and a test finds the text in saved as soon as the
        // load returns. A queued handler would come too late for both.
        QObject::connect(
            &engine, &SchemaConfig::newConfiguration_signal, &engine,
            [this](const QString &text, bool *success, bool isBackup) {
                saved << text;
                backups << isBackup;
                *success = saveSucceeds;
            },
            Qt::DirectConnection);
    }

    // Option 1 gives the form in which documents are saved, so the result can be compared directly
    // with the parsed text of a save.
    QVariantMap inForce() { return engine.exportConfiguration(engine.config(), 1); }
    QVariantMap rule(quint64 id) { return itemOf("rule", id); }
    // An id that is not found gives an empty map, whose values are then invalid and match no
    // expected name.
    QVariantMap itemOf(const QString &type, quint64 id)
    {
        for (const QVariant &item : engine.config()->crudlists.value(type).items) {
            if (item.toMap().value("id").toULongLong() == id)
                return item.toMap();
        }
        return {};
    }
    // A missing type, id or hash ends in an empty string. Two equal results therefore mean
    // something only beside a check that sets one of them apart from another hash or from an empty
    // one.
    QString hashOf(const QString &type, quint64 id)
    {
        return engine.config()->crudlists.value(type).prefHashes.value(id).value("DS_ADVANCED_SETTING_HASH").toString();
    }
    // Looks at the newest entry with this id, since the log collects entries over the whole test.
    // Without an entry the result is empty.
    QString lastReason(quint64 msgid, const char *key = "reason")
    {
        const auto records = log.logged(msgid);
        return records.isEmpty() ? QString() : LogProbe::field(records.last(), key);
    }

    // Declared before the engine, so it is constructed first and destroyed last and is there for
    // whatever the engine logs in between.
    LogProbe log;
    SchemaConfig engine;
    QStringList saved;
    // Tests that clear saved leave this list alone, so the two match by index only where saved was
    // not cleared.
    QList<bool> backups;
    // Read at each request, so a test can let the first save succeed and a later one fail.
    bool saveSucceeds = true;
};

// One stored document and its fate: loaded or refused, with the reason and the number of saves
// that follow. A null mutation leaves stored-v13.json as it is apart from the serial.
struct LoadRow
{
    const char *name;
    Mutation mutation; // of stored-v13.json
    bool withUpgrader;
    bool loaded;
    QString reason; // of log 1706 when refused
    int saves; // documents written back
};

TEST_F(LoadingTest, StoredDocumentsAndTheirOutcome)
{
    const QString ruleError = QStringLiteral(R"("err": "Invalid item for type: rule", "err_details": {%1})");
    // Versions are compared with a tolerance: 13.000000000000002, the next double above 13, counts
    // as current, while 13.5 is too new. The test chain has a step for 12.5 but none for 11. The
    // saves column shows that a plain load writes nothing back and an upgrade writes once.
    const LoadRow rows[] = {
        { "current version", nullptr, false, true, {}, 0 },
        { "within the version tolerance", setVersion(13.000000000000002), false, true, {}, 0 },
        { "older version is upgraded and written back", setVersion(12.5), true, true, {}, 1 },
        { "missing version", [](QVariantMap &d) { d.remove("schema-version"); }, true, false,
            "Schema version is missing", 0 },
        { "null version", setVersion(QVariant::fromValue(nullptr)), true, false, "Schema version is missing", 0 },
        { "too new", setVersion(14), true, false, "Configuration version is too new, max supported version: 13", 0 },
        { "fractionally too new", setVersion(13.5), true, false,
            "Configuration version is too new, max supported version: 13", 0 },
        { "older without upgrader", setVersion(12.5), false, false, "Can't upgrade configuration", 0 },
        { "older without a step", setVersion(11), true, false, "No upgrader available for version 11", 0 },
        { "unknown key", onMember("policy.zone.zone", [](QVariantMap &m) { m.insert("items", QVariantList()); }), false,
            false, "Unknown configuration found: policy.zone.zone", 0 },
        { "active item missing from the order", onRules([](QVariantList &, QVariantList &order) { order = { 3 }; }),
            false, false, "Invalid item order for type: rule", 0 },
        { "order names an inactive item", onRules([](QVariantList &items, QVariantList &order) {
             // The item exists, but for the order an inactive item counts as absent, so naming it
             // gives the same refusal as an unknown id.
             items << mapFromJson(R"({"id": 2, "active": false, "name": "gone"})");
             order << 2;
         }),
            false, false, "Invalid item order for type, non existing item: rule", 0 },
        { "order names an unknown id", onRules([](QVariantList &, QVariantList &order) { order << 9; }), false, false,
            "Invalid item order for type, non existing item: rule", 0 },
        { "item without active is validated but not ordered", onRules([](QVariantList &items, QVariantList &) {
             // Rule 5 is missing from the order and the document still loads, so an item without
             // "active" does not count as active there. The next row adds an unknown key to the
             // same item to show that its fields are validated nevertheless.
             items << mapFromJson(R"({"id": 5, "name": "Five", "workflow_id": 1, "option_values": {}})");
         }),
            false, true, {}, 0 },
        { "item without active is validated", onRules([](QVariantList &items, QVariantList &) {
             items << mapFromJson(
                 R"({"id": 5, "name": "Five", "workflow_id": 1, "option_values": {}, "colour": "red"})");
         }),
            false, false, ruleError.arg(R"(Not allowed key: colour, "name": "Five")"), 0 },
        { "page values refused",
            onMember("policy.settings.general",
                [](QVariantMap &m) { m.insert("values", mapFromJson(R"({"level": 7, "engine": "e1"})")); }),
            false, false, "Invalid item for type: general, error: Failed to validate field: level", 0 },
        { "unknown field of an item", onRule(0, [](QVariantMap &item) { item.insert("colour", "red"); }), false, false,
            ruleError.arg(R"(Not allowed key: colour, "name": "Règle trois")"), 0 },
        { "missing field of an item", onRule(0, [](QVariantMap &item) { item.remove("workflow_id"); }), false, false,
            ruleError.arg(R"(Missing key: workflow_id, "name": "Règle trois")"), 0 },
        { "name that needs escaping",
            onRule(0,
                [](QVariantMap &item) {
                    // The name has quotes and a final backslash, which have to come out escaped in
                    // the reason. The unknown key in the next line is what gets the item refused,
                    // and so brings the name into the reason at all.
                    item.insert("name", R"(Say "hi" \)");
                    item.insert("colour", "red");
                }),
            false, false, ruleError.arg(R"(Not allowed key: colour, "name": "Say \"hi\" \\")"), 0 },
        { "refused field without a default stays refused",
            onRule(0, [](QVariantMap &item) { item.insert("workflow_id", "x"); }), false, false,
            ruleError.arg(R"("errors": [{"error":"Wrong type, expected type is: double","key":"workflow_id",)"
                          R"("value":null}], "name": "Règle trois")"),
            0 },
    };

    // Puts the default document in force first, so that a refused row has something it must leave
    // untouched.
    engine.loadDefaultConfig_slot();
    ASSERT_TRUE(engine.isLoaded());
    int serial = 100;
    for (const LoadRow &row : rows) {
        SCOPED_TRACE(row.name);
        // Set anew for each row, as an upgrader from the row before would otherwise still be in
        // place.
        engine.setUpgrader(row.withUpgrader ? vek::test::testChain() : nullptr);
        QVariantMap document = goldenDocument("stored-v13.json");
        // A serial of its own for each row, from 101 on, shows that this very document was loaded
        // and not one from an earlier row.
        document.insert("config-serial", ++serial);
        if (row.mutation)
            row.mutation(document);
        // This is the document of the last row that loaded, not necessarily the default one.
        const QVariantMap before = inForce();
        // The log is not emptied between rows, so the refusal is counted as one more entry.
        const qsizetype refusals = log.logged(1706).size();
        saved.clear();

        engine.loadNewConfiguration_slot(compactJson(document));
        EXPECT_EQ(saved.size(), row.saves);
        if (row.loaded) {
            EXPECT_EQ(engine.config()->serial, serial);
            EXPECT_EQ(log.logged(1706).size(), refusals);
        } else {
            EXPECT_EQ(inForce(), before);
            EXPECT_EQ(log.logged(1706).size(), refusals + 1);
            EXPECT_EQ(lastReason(1706), row.reason);
        }
    }
}

TEST_F(LoadingTest, StoredTextThatIsNoDocument)
{
    engine.loadDefaultConfig_slot();
    const QVariantMap before = inForce();
    saved.clear();

    // The text breaks off in the middle and cannot be parsed. The "[]" further down is valid JSON
    // but not an object, and the two cases have log entries of their own.
    engine.loadNewConfiguration_slot("{\"schema-version\": 13,");
    const auto parse = log.logged(1704);
    ASSERT_EQ(parse.size(), 1);
    EXPECT_EQ(parse[0]->message, "Unable to parse default value as JSON");
    EXPECT_FALSE(LogProbe::field(parse[0], "error").isEmpty());

    engine.loadNewConfiguration_slot("[]");
    const auto notObject = log.logged(1705);
    ASSERT_EQ(notObject.size(), 1);
    EXPECT_EQ(notObject[0]->message, "Invalid JSON provided for default value");

    EXPECT_EQ(inForce(), before);
    EXPECT_TRUE(saved.isEmpty());
    // Neither text gets as far as being examined as a document, so the entry for refused documents
    // must not appear.
    EXPECT_TRUE(log.logged(1706).isEmpty());
}

// Rule 1 of the default document has the name "Default rule" and the option level 2.
QVariantMap storedWithBrokenRule()
{
    // Breaks two fields in different ways: the name gets the wrong type, and level 9 lies above
    // the maximum of 5. Both have a value in the default document that a repair can fall back on.
    QVariantMap document = goldenDocument("stored-v13.json");
    onRule(1, [](QVariantMap &item) {
        item.insert("name", 42);
        item.insert("option_values", mapFromJson(R"({"level": 9})"));
    })(document);
    return document;
}

TEST_F(LoadingTest, RepairLogsOnceAndWritesBackOnce)
{
    // Taken before the load as the lower bound for last_modified, which the repair has to renew on
    // the item it changes.
    const qint64 start = QDateTime::currentMSecsSinceEpoch();
    engine.loadNewConfiguration_slot(compactJson(storedWithBrokenRule()));
    ASSERT_TRUE(engine.isLoaded());

    const QVariantMap repaired = rule(1);
    // The broken fields take the values of the same rule in the default document: "Default rule"
    // for 42 and level 2 for 9.
    EXPECT_EQ(repaired.value("name"), QVariant("Default rule"));
    EXPECT_EQ(repaired.value("option_values").toMap(), mapFromJson(R"({"level": 2})"));
    EXPECT_GE(repaired.value("last_modified").toLongLong(), start);
    EXPECT_EQ(rule(3).value("last_modified").toLongLong(), 1700000000300); // untouched items keep theirs

    // One entry covers the whole item, so both broken fields have to be found in it.
    const auto repairs = log.logged(4252);
    ASSERT_EQ(repairs.size(), 1);
    EXPECT_EQ(repairs[0]->message, "Existing database contains invalid values, reverted item to default value");
    const QString invalidFields = LogProbe::field(repairs[0], "invalidFields");
    EXPECT_TRUE(invalidFields.contains("\"name\"") && invalidFields.contains("\"level\""))
        << invalidFields.toStdString();
    EXPECT_EQ(log.logged(4253).size(), 1);
    EXPECT_EQ(log.logged(4254).size(), 1);

    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(backups, QList<bool> { false });
    // What is written back is the repaired document, not the text that was loaded. Otherwise the
    // next load would have to repair it again.
    EXPECT_EQ(vek::jsonToVariantMap(saved[0]), inForce());

    // Loaded again, the repaired document is valid and is not written again.
    engine.loadNewConfiguration_slot(saved[0]);
    EXPECT_EQ(saved.size(), 1);
    EXPECT_EQ(log.logged(4252).size(), 1);
}

TEST_F(LoadingTest, NoRepairOutsideStoredText)
{
    // The same document that is repaired when it arrives as text is refused when it arrives as a
    // map. Nothing was loaded before, so the engine stays without a configuration.
    engine.loadNewConfigurationVariant(storedWithBrokenRule());
    EXPECT_FALSE(engine.isLoaded());
    EXPECT_TRUE(log.logged(4252).isEmpty());
    // Both refused fields are listed with the values they had, and the numeric name appears as the
    // text "42" at the end.
    EXPECT_EQ(lastReason(1706),
        R"("err": "Invalid item for type: rule", "err_details": {"errors": [{"error":"","key":"name","value":42},)"
        R"({"error":"The value out of range. Accepted values: min = 0, max = 5","key":"level","value":9}], )"
        R"("name": "42"})");
    EXPECT_TRUE(saved.isEmpty());
}

TEST_F(LoadingTest, RuleHashReadsItsWorkflowFromTheLoadedDocument)
{
    // Puts another set of workflows in force first. A hash computed from those, and not from the
    // document being loaded, would then show up as wrong.
    engine.loadDefaultConfig_slot();
    QVariantMap document = goldenDocument("stored-v13.json");
    engine.loadNewConfiguration_slot(compactJson(document));
    ASSERT_EQ(engine.config()->serial, 7);
    // Rule 3 has no advanced settings of its own: its workflow 2, new in this document, decides.
    EXPECT_EQ(hashOf("rule", 3), hashOf("workflow", 2));
    EXPECT_NE(hashOf("rule", 3), hashOf("workflow", 1));
    EXPECT_EQ(hashOf("rule", 1), hashOf("workflow", 1));
    EXPECT_FALSE(hashOf("workflow", 4).isEmpty()); // inactive items too

    // Edits workflow 2 alone and leaves rule 3 as it is, so a new hash for the rule can come only
    // from its workflow.
    onMember("policy.workflow.workflow", [](QVariantMap &member) {
        QVariantList items = member.value("items").toList();
        QVariantMap workflow = items[1].toMap();
        workflow.insert("option_values", mapFromJson(R"({"level": 5, "ds.filescan.advanced_setting.depth": 11})"));
        items[1] = workflow;
        member.insert("items", items);
    })(document);
    // Read before the second load, because the hashes are replaced together with the document.
    const QString previousHash = hashOf("rule", 3);
    engine.loadNewConfiguration_slot(compactJson(document));
    EXPECT_NE(hashOf("rule", 3), previousHash);
    EXPECT_EQ(hashOf("rule", 3), hashOf("workflow", 2));
}

TEST_F(LoadingTest, UpgradedDocumentIsWrittenBackOnce)
{
    engine.setUpgrader(vek::test::testChain());
    engine.loadNewConfiguration_slot(compactJson(goldenDocument("stored-v12.json")));
    ASSERT_TRUE(engine.isLoaded());
    // A fatal check, since saved[0] is used from here on.
    ASSERT_EQ(saved.size(), 1);

    const QString goldenPath = QStringLiteral(VEK_SCHEMACONFIG_TEST_DATA "/upgraded-v13.json");
    if (qEnvironmentVariableIsSet("VEK_UPDATE_GOLDEN")) {
        // The file is closed at the end of the block, before the comparison below reads it. The
        // text that was saved becomes the golden content, so after an update the changed file
        // itself has to be looked over.
        QFile file(goldenPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument::fromJson(saved[0].toUtf8()).toJson(QJsonDocument::Indented));
    }
    EXPECT_EQ(vek::jsonToVariantMap(saved[0]), goldenDocument("upgraded-v13.json"));

    // The upgraded document is the current version: stored again, it loads without being written.
    engine.loadNewConfiguration_slot(saved[0]);
    EXPECT_EQ(saved.size(), 1);
}

TEST_F(LoadingTest, FailedWriteBackKeepsTheLoadedDocument)
{
    engine.setUpgrader(vek::test::testChain());
    // The upgrade succeeds and only writing it back fails. The upgraded document stays in force,
    // and the failure appears in the log alone.
    saveSucceeds = false;
    engine.loadNewConfiguration_slot(compactJson(goldenDocument("stored-v12.json")));
    EXPECT_TRUE(engine.isLoaded());
    EXPECT_EQ(rule(3).value("name"), QVariant("Règle trois"));
    const auto failed = log.logged(2555);
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed[0]->message, "Unable to save updated configuration");
}

TEST_F(LoadingTest, DefaultDocumentIsLoadedAndStored)
{
    engine.loadDefaultConfig_slot();
    QString error;
    // The load is already decided, so the wait should return at once; the deadline covers the case
    // that it does not.
    vek::test::runWithDeadline("waitUntilLoaded", [&] { EXPECT_TRUE(engine.waitUntilLoaded(&error)); });
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(engine.config()->serial, 1);
    EXPECT_EQ(rule(1).value("name"), QVariant("Default rule"));
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(backups, QList<bool> { false });
    EXPECT_EQ(vek::jsonToVariantMap(saved[0]), inForce());

    // A failed store is logged; what was loaded stays in force.
    saveSucceeds = false;
    // This load of the default document cannot be saved, which adds the log entry but does not
    // undo the load.
    engine.loadDefaultConfig_slot();
    EXPECT_EQ(log.logged(1703).size(), 1);
    EXPECT_TRUE(engine.isLoaded());
}

TEST_F(LoadingTest, RefusedFirstStoredDocumentEndsTheWait)
{
    // Declared before the waiter because its thread writes the text; it is read only after
    // finish().
    QString error;
    // The wait runs on a thread of its own because this one has to carry out the load that ends
    // it. A refused first document must end the wait with false and the reason, not leave the
    // waiter blocked.
    vek::test::DeadlineThread waiter("waitUntilLoaded", [&] { EXPECT_FALSE(engine.waitUntilLoaded(&error)); });
    QVariantMap document = goldenDocument("stored-v13.json");
    document.insert("schema-version", 14);
    engine.loadNewConfiguration_slot(compactJson(document));
    waiter.finish();
    EXPECT_EQ(error, "Unable to load configuration: Configuration version is too new, max supported version: 13");
    EXPECT_FALSE(engine.isLoaded());
}

// Starts the engine with a default document whose page has level 9, a value its validation
// refuses.
class InvalidDefaultDocument : public LoadingTest
{
protected:
    InvalidDefaultDocument()
        : LoadingTest(brokenDefaults())
    {
    }
    // Static because it is called to build the argument of the base class constructor, when no
    // part of the object exists yet.
    static QVariantMap brokenDefaults()
    {
        QVariantMap defaults = goldenDocument("default.json");
        onMember("policy.settings.general",
            [](QVariantMap &m) { m.insert("values", mapFromJson(R"({"level": 9, "engine": "e1"})")); })(defaults);
        return defaults;
    }
};

TEST_F(InvalidDefaultDocument, FailsTheFirstLoadWithAClearError)
{
    QString error;
    vek::test::DeadlineThread waiter("waitUntilLoaded", [&] { EXPECT_FALSE(engine.waitUntilLoaded(&error)); });
    engine.loadDefaultConfig_slot();
    waiter.finish();

    // The waiter gets the reason with a prefix that names the failed step; the log entry below
    // holds that prefix as its message and the bare reason as its field.
    EXPECT_EQ(error,
        "Unable to load default configuration: Invalid item for type: general, error: Failed to validate field: level");
    EXPECT_FALSE(engine.isLoaded());
    EXPECT_TRUE(saved.isEmpty());
    const auto refused = log.logged(1702);
    ASSERT_EQ(refused.size(), 1);
    EXPECT_EQ(refused[0]->message, "Unable to load default configuration");
    EXPECT_EQ(
        LogProbe::field(refused[0], "error"), "Invalid item for type: general, error: Failed to validate field: level");

    // A stored document loaded later still counts.
    engine.loadNewConfiguration_slot(compactJson(goldenDocument("stored-v13.json")));
    // The failed first load is not final: once a stored document has been loaded, the same wait
    // succeeds. It also shows that the error argument may be left out.
    vek::test::runWithDeadline("waitUntilLoaded", [&] { EXPECT_TRUE(engine.waitUntilLoaded()); });
}

TEST_F(LoadingTest, LoadSignalFromAnotherThreadReturnsTheVerdict)
{
    QVariantMap tooNew = goldenDocument("stored-v13.json");
    tooNew.insert("schema-version", 14);
    // Both flags start with the opposite of what is expected, so a verdict that never arrives
    // fails the checks.
    bool refused = true;
    bool accepted = false;
    fromAnotherThread([&] {
        // The emission returns the slot's result, so it has to wait until the engine's thread,
        // kept serving events by fromAnotherThread, has dealt with the document.
        refused = emit engine.loadNewConfigurationVariant_signal(tooNew);
        accepted = emit engine.loadNewConfigurationVariant_signal(goldenDocument("stored-v13.json"));
        engine.loadNewConfigurationVariant(tooNew);
    });
    EXPECT_FALSE(refused);
    EXPECT_TRUE(accepted);
    // The last call, made directly and not through the signal, is refused as well, so the accepted
    // document with serial 7 stays in force.
    EXPECT_EQ(engine.config()->serial, 7);
    // One refusal comes from the first emission and one from the direct call.
    EXPECT_EQ(log.logged(1706).size(), 2);
}

struct UpgradeRow
{
    const char *name;
    bool withUpgrader;
    Mutation mutation; // of stored-v12.json
    QString error; // empty: upgraded
};

TEST_F(LoadingTest, UpgradeWithoutLoadingReportsEveryFailure)
{
    // No "too new" text appears here: for version 14, as for 12.25 between two steps, the
    // complaint is that no step starts from it. The last row shows that an invalid item ends the
    // upgrade without a repair.
    const UpgradeRow rows[] = {
        { "upgraded", true, nullptr, {} },
        { "no upgrader", false, nullptr, "Can't upgrade configuration" },
        { "newer than the schema", true, setVersion(14), "No upgrader available for version 14" },
        { "between steps", true, setVersion(12.25), "No upgrader available for version 12.25" },
        { "invalid item, not repaired", true, onRule(0, [](QVariantMap &item) { item.insert("colour", 1); }),
            R"("err": "Invalid item for type: rule", "err_details": {Not allowed key: colour, "name": "Règle trois"})" },
    };
    // Gives the engine a configuration that no row may change, and accounts for the single save
    // expected after each row.
    engine.loadDefaultConfig_slot();
    const QVariantMap before = inForce();
    // A marker in the output map: on failure it must come back unchanged, which an empty map would
    // not distinguish from a cleared result.
    const QVariantMap untouched { { "untouched", true } };
    for (const UpgradeRow &row : rows) {
        SCOPED_TRACE(row.name);
        engine.setUpgrader(row.withUpgrader ? vek::test::testChain() : nullptr);
        QVariantMap document = goldenDocument("stored-v12.json");
        if (row.mutation)
            row.mutation(document);
        QVariantMap result = untouched;
        QString error;
        // Reached through its signal, as the host does; no failure may escape the owner thread's slot.
        fromAnotherThread([&] { emit engine.upgradeConfiguration_signal(document, &result, &error); });
        EXPECT_EQ(error, row.error);
        if (row.error.isEmpty()) {
            EXPECT_EQ(result.value("schema-version").toDouble(), 13);
            const QVariantList rules
                = result.value("config").toMap().value("policy.rule.rule").toMap().value("items").toList();
            // Fatal, because the next checks index the list.
            ASSERT_EQ(rules.size(), 2);
            // Exported for clients: read-side processed, active items only, "active" kept.
            EXPECT_EQ(rules[0].toMap().value("name"), QVariant("Règle trois"));
            EXPECT_EQ(rules[0].toMap().value("active"), QVariant(true));
            const QVariantList workflows
                = result.value("config").toMap().value("policy.workflow.workflow").toMap().value("items").toList();
            EXPECT_EQ(workflows.size(), 2);
        } else {
            EXPECT_EQ(result, untouched);
        }
        EXPECT_EQ(inForce(), before);
        EXPECT_EQ(saved.size(), 1); // only the default document's
    }
}

} // namespace
