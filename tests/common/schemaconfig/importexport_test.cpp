// Import and export of whole documents. The exports are compared with tests/data/schemaconfig/export-*.json;
// set VEK_UPDATE_GOLDEN=1 to rewrite those files after a deliberate change.
#include "common/base/commonfunctions.h"
#include "common/schemaconfig/config.h"
#include "common/schemaconfig/schemaconfig.h"
#include "wiredengine.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

namespace {

using vek::schemaconfig::SchemaConfig;
using vek::test::compactJson;
using vek::test::goldenDocument;
using vek::test::LogProbe;
using vek::test::mapFromJson;
using Mutation = std::function<void(QVariantMap &)>;

// The user handed to importConfig throughout this file. The expected log parameters and audit
// records spell out "bob" themselves, so a change here has to be made there as well.
const QString User = QStringLiteral("bob");

// Changes the list of items under the key of the document's "config".
Mutation onItems(const QString &key, const std::function<void(QVariantList &items, QVariantList &order)> &change)
{
    // QVariantMap::value() returns copies, so the change works on detached lists that have to be
    // put back from the inside out: items and order into the member, the member into config,
    // config into the document. Without one of these steps the change would be lost silently. The
    // key and the function are captured by value because the mutation runs after this call has
    // returned.
    return [key, change](QVariantMap &document) {
        QVariantMap config = document.value("config").toMap();
        QVariantMap member = config.value(key).toMap();
        QVariantList items = member.value("items").toList();
        QVariantList order = member.value("order").toList();
        change(items, order);
        member.insert("items", items);
        // A list kept without an order must not gain that key, as it would be a difference the
        // test did not ask for. For such a list, whatever the change does to order is dropped.
        if (member.contains("order"))
            member.insert("order", order);
        config.insert(key, member);
        document.insert("config", config);
    };
}

// Changes the item at this index of the list under the key.
Mutation onItem(const QString &key, int index, const std::function<void(QVariantMap &)> &change)
{
    // The index is a position in the stored list, not an id: index 0 of the rules in
    // stored-v13.json is rule 3 and index 1 is rule 1. It is not checked, so it has to lie inside
    // the list as earlier mutations left it.
    return onItems(key, [index, change](QVariantList &items, QVariantList &) {
        QVariantMap item = items[index].toMap();
        change(item);
        items[index] = item;
    });
}

// The document comes in by value, so the caller's map stays as it was. Mutations run in list order
// and each sees the result of those before it, so an index used after a removal counts in the
// shortened list.
QVariantMap changed(QVariantMap document, const QList<Mutation> &mutations)
{
    for (const Mutation &mutation : mutations)
        mutation(document);
    return document;
}

// JSON that is not an array comes out as an empty list, so callers assert the size before they
// index the rows.
QVariantList parsedDetails(const QString &details)
{
    return vek::test::fromJson(details.toUtf8().constData()).toList();
}

class Import : public vek::test::WiredEngine
{
protected:
    // Clearing first keeps a text left by an earlier import from being taken for one of this
    // import.
    bool import(const QVariantMap &document, bool backup = false)
    {
        message.clear();
        return engine->importConfig(document, User, &message, backup);
    }

    QString message;
};

// Edits, removes, deactivates and adds one item each in a single import, then follows the result
// through the engine, the store, the history, the hashes, the audit records and the log. The
// deactivation differs from the rest: it leaves a log entry in place of an audit record.
TEST_F(Import, NormalImportIsStoredSwitchedAndAudited)
{
    engine->listItems("rule"); // fills the rule cache
    const QVariantMap before = inForce();
    // Records and history may exist before the import, so the checks below count from here.
    const auto records = audits.records().size();
    const auto history = store.history().size();
    const QVariantMap document = changed(goldenDocument("stored-v13.json"),
        { [](QVariantMap &d) { d.insert("config-serial", 8); },
            onItem("policy.rule.rule", 0, [](QVariantMap &rule) { rule.insert("name", "Rule three"); }),
            // The built-in rule 1 leaves the document.
            onItems("policy.rule.rule",
                [](QVariantList &items, QVariantList &order) {
                    // The id has to leave the order together with the item. An order that names an
                    // item which is not there is refused on loading, as loading_test.cpp shows.
                    items.removeAt(1);
                    order = { 3 };
                }),
            // Deactivated, not removed: an edit of its bookkeeping only.
            onItem("policy.workflow.workflow", 1, [](QVariantMap &workflow) { workflow.insert("active", false); }),
            onItems("policy.workflow.workflow", [](QVariantList &items, QVariantList &) {
                // Copying an existing workflow supplies the fields an item must have; the new id
                // is what makes the import see a created item and not an edited one.
                QVariantMap added = items[0].toMap();
                added.insert("id", 5);
                added.insert("mutable", true);
                added.insert("name", "Fifth");
                added.insert("option_values", mapFromJson(R"({"level": 0, "ds.filescan.advanced_setting.x": 1})"));
                items << added;
            }) });

    ASSERT_TRUE(import(document)) << message.toStdString();
    EXPECT_TRUE(message.isEmpty());
    EXPECT_EQ(engine->config()->serial, 8);
    EXPECT_EQ(lastStored(), inForce());
    EXPECT_EQ(store.history().size(), history + 1);
    EXPECT_EQ(engine->getItem("rule", 3).value("name"), QVariant("Rule three"));
    EXPECT_TRUE(engine->getItem("rule", 1).isEmpty());
    EXPECT_EQ(engine->listItems("rule").size(), 1); // the cache was emptied
    EXPECT_FALSE(hashOf("workflow", 5).isEmpty());
    EXPECT_NE(hashOf("workflow", 5), hashOf("workflow", 1));

    // The expected order is the configuration as a whole, then the modified, the deleted and the
    // created item. Each text is made of type, action and details, and written[i] belongs to the
    // record at index records + i.
    const QStringList written = auditsSince(records);
    ASSERT_EQ(written.size(), 4) << written.join('\n').toStdString();
    EXPECT_TRUE(written[0].startsWith("config import [[\"configuration\","));
    // A details row holds a label, the old value and the new value, so index 1 must be the
    // document before the import and index 2 the one now in force.
    const QVariantList configuration = parsedDetails(audits.records()[records].details);
    ASSERT_EQ(configuration.size(), 1);
    EXPECT_EQ(configuration[0].toList().value(1).toMap(), before);
    EXPECT_EQ(configuration[0].toList().value(2).toMap(), inForce());
    // The label uses the name from before the change, although the name is the very field that
    // changed.
    EXPECT_EQ(written[1], R"(rule modify [["Règle trois name","Règle trois","Rule three"]])");
    EXPECT_EQ(written[2], R"(rule delete [["Default rule","",""]])");
    EXPECT_TRUE(written[3].startsWith(R"(workflow create [["Fifth definition",null,)")) << written[3].toStdString();

    // The deactivation was audited as an edit that changed none of the item's own fields.
    const auto empty = log.logged(1811);
    ASSERT_EQ(empty.size(), 1);
    EXPECT_EQ(LogProbe::field(empty[0], "action"), "modify");
    const auto done = log.logged(1773);
    ASSERT_EQ(done.size(), 1);
    EXPECT_EQ(done[0]->params, (Log::LogParams { { "user", "bob" } }));
    const auto detail = log.logged(1774);
    ASSERT_EQ(detail.size(), 1);
    EXPECT_EQ(vek::jsonToVariantMap(LogProbe::field(detail[0], "new")), inForce());
}

// One refused import. The mutations and the store setting cause the refusal; the remaining fields
// say what the caller, the log and the audit must each be told about it.
struct RefusalRow
{
    // Also becomes part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores; it must be unique within the table.
    const char *name;
    QList<Mutation> mutations; // of stored-v13.json
    bool failingStore;
    // What the caller gets. It can differ from auditedError: a failing store hands "DB" to the
    // caller, while the audit record says "Unable to save configuration".
    QString message;
    quint64 logId;
    QString auditedError; // the "error" row of the "import failed" record; empty: no record
};

class ImportRefusal : public vek::test::WiredEngine, public ::testing::WithParamInterface<RefusalRow>
{
};

TEST_P(ImportRefusal, LeavesEverythingAsItWas)
{
    const RefusalRow &row = GetParam();
    engine->listItems("rule");
    const QVariantMap before = inForce();
    const QVariantList cached = engine->listItems("rule");
    const QStringList documents = store.documents();
    const auto records = audits.records().size();
    // Switched after the engine has started and the state for comparison has been read. The rows
    // with false leave the store working and are refused because of the document alone.
    store.setFailing("setup.upsertConfig", row.failingStore);

    QVariantMap document = goldenDocument("stored-v13.json");
    for (const Mutation &mutation : row.mutations)
        mutation(document);
    QString message;
    EXPECT_FALSE(engine->importConfig(document, User, &message, false));
    EXPECT_EQ(message, row.message);
    EXPECT_EQ(inForce(), before);
    EXPECT_EQ(engine->config()->serial, 7);
    EXPECT_EQ(store.documents(), documents);
    EXPECT_EQ(engine->listItems("rule"), cached);
    EXPECT_EQ(log.logged(row.logId).size(), 1);

    const auto written = audits.records().mid(records);
    // A refusal without an audited error has to leave no record at all, so the checks of the
    // record's content do not apply.
    if (row.auditedError.isEmpty()) {
        EXPECT_TRUE(written.isEmpty());
        return;
    }
    ASSERT_EQ(written.size(), 1);
    EXPECT_EQ(written[0].type, "config");
    EXPECT_EQ(written[0].action, "import failed");
    EXPECT_EQ(written[0].user, "bob");
    const QVariantList rows = parsedDetails(written[0].details);
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].toList().value(0), QVariant("configuration"));
    EXPECT_EQ(rows[0].toList().value(1).toMap(), before);
    // The record keeps the refused document in the place of the new value, although it was neither
    // stored nor put in force.
    EXPECT_EQ(rows[0].toList().value(2).toMap(), document);
    EXPECT_EQ(rows[1].toList(), (QVariantList { "error", "", row.auditedError }));
}

// The first row needs no mutation: a document equal to the one in force is refused as "SAME" and
// not audited. In the last row the new serial alone makes the document differ, so the import gets
// past that check and reaches the failing store.
const RefusalRow RefusalRows[] = {
    { "same_document", {}, false, "SAME", 2649, {} },
    { "unknown_key", { [](QVariantMap &d) {
         QVariantMap config = d.value("config").toMap();
         config.insert("policy.zone.zone", mapFromJson(R"({"items": []})"));
         d.insert("config", config);
     } },
        false, "Unknown configuration found: policy.zone.zone", 1775, "Unknown configuration found: policy.zone.zone" },
    { "too_new", { [](QVariantMap &d) { d.insert("schema-version", 14); } }, false,
        "Configuration version is too new, max supported version: 13", 1775,
        "Configuration version is too new, max supported version: 13" },
    { "invalid_item", { onItem("policy.rule.rule", 0, [](QVariantMap &rule) { rule.insert("colour", 1); }) }, false,
        R"("err": "Invalid item for type: rule", "err_details": {Not allowed key: colour, "name": "Règle trois"})",
        1775,
        R"("err": "Invalid item for type: rule", "err_details": {Not allowed key: colour, "name": "Règle trois"})" },
    { "storage_failure", { [](QVariantMap &d) { d.insert("config-serial", 8); } }, true, "DB", 1777,
        "Unable to save configuration" },
};

INSTANTIATE_TEST_SUITE_P(Table, ImportRefusal, ::testing::ValuesIn(RefusalRows),
    [](const ::testing::TestParamInfo<RefusalRow> &info) { return std::string(info.param.name); });

TEST_F(Import, RulesAreCheckedAgainstTheWorkflowsOfTheImportedDocument)
{
    // Workflow 2 allows level 0 to 5 in force; the document widens it to 9 and uses 7 in its rule 3.
    const auto withLevel = [](double max, double level) {
        return changed(goldenDocument("stored-v13.json"),
            { [](QVariantMap &d) { d.insert("config-serial", 8); },
                onItem("policy.workflow.workflow", 1,
                    [max](QVariantMap &workflow) {
                        // Replaces the whole list of fields, which is why the values below are
                        // replaced as a whole too and hold nothing but the level.
                        workflow.insert("option_fields",
                            QVariantList { QVariantMap {
                                { "type", "number" }, { "id", "level" }, { "min", 0 }, { "max", max } } });
                        // The workflow's own level 1 fits both maxima used here, 9 and 3, so a
                        // refusal can come only from the level in the rule.
                        workflow.insert("option_values", QVariantMap { { "level", 1 } });
                    }),
                onItem("policy.rule.rule", 0, [level](QVariantMap &rule) {
                    rule.insert("option_values", QVariantMap { { "level", level } });
                }) });
    };
    // Level 7 is above the 5 in force and within the 9 of the document, so a check against the old
    // workflow would refuse it. The import leaves a maximum of 9 in force, under which the level 4
    // of the next document would pass; its own maximum of 3 refuses it.
    EXPECT_TRUE(import(withLevel(9, 7))) << message.toStdString();

    // Narrowed below what the rule uses: refused, though the workflow in force would allow it.
    EXPECT_FALSE(import(withLevel(3, 4)));
    EXPECT_TRUE(message.contains("\"key\":\"level\"")) << message.toStdString();
}

TEST_F(Import, BackupImportSkipsHistoryAndClearsRecentImportRecords)
{
    // Of these two earlier records the config import has to disappear and the rule edit has to
    // stay. One record left at the end also shows that the backup import added none of its own.
    audits.add({ 1, "config", "config", "import", "[]", 1, 0, "earlier" });
    audits.add({ 1, "config", "rule", "edit", "[]", 2, 0, "earlier" });
    const auto history = store.history().size();
    // The serial goes back from 7 to 3: a backup import may restore a lower one than is in force.
    const QVariantMap document = changed(goldenDocument("stored-v13.json"),
        { [](QVariantMap &d) { d.insert("config-serial", 3); },
            onItem("policy.rule.rule", 0, [](QVariantMap &rule) { rule.insert("name", "Restored"); }) });

    ASSERT_TRUE(import(document, true)) << message.toStdString();
    EXPECT_EQ(engine->config()->serial, 3);
    EXPECT_EQ(engine->getItem("rule", 3).value("name"), QVariant("Restored"));
    EXPECT_EQ(lastStored(), inForce());
    EXPECT_EQ(store.history().size(), history);
    const auto records = audits.records();
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].action, "edit");
}

TEST_F(Import, BackupImportRefusals)
{
    const QVariantMap before = inForce();
    const auto documents = store.documents().size();

    // Without a version the document is refused before it is stored, and the same text goes to the
    // caller and to log 4804.
    QVariantMap invalid = goldenDocument("stored-v13.json");
    invalid.remove("schema-version");
    EXPECT_FALSE(import(invalid, true));
    EXPECT_EQ(message, "Schema version is missing");
    const auto refused = log.logged(4804);
    ASSERT_EQ(refused.size(), 1);
    EXPECT_EQ(refused[0]->params, (Log::LogParams { { "error", "Schema version is missing" }, { "user", "bob" } }));

    store.setFailing("setup.upsertConfig", true);
    // The document itself is acceptable, so this refusal comes from the store, whose error text
    // reaches the caller.
    EXPECT_FALSE(import(goldenDocument("stored-v12.json"), true));
    EXPECT_EQ(message, "DB");
    EXPECT_EQ(log.logged(4805).size(), 1);
    const auto failed = log.logged(4806);
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed[0]->message, "Failed to import config(1)");

    EXPECT_EQ(inForce(), before);
    EXPECT_EQ(store.documents().size(), documents);
    // Unlike a refused normal import, a refused backup import leaves no "import failed" record.
    EXPECT_TRUE(audits.records().isEmpty());
}

class FirstStart : public vek::test::WiredEngine
{
protected:
    // With an empty stored document the engine starts from its default and stores that, which
    // accounts for the one document the test finds first.
    QVariantMap storedDocument() const override { return {}; }
};

TEST_F(FirstStart, ImportOfAnOlderDocumentStoresItsUpgradedForm)
{
    ASSERT_EQ(store.documents().size(), 1); // the default document
    QString message;
    ASSERT_TRUE(engine->importConfig(goldenDocument("stored-v12.json"), User, &message, false))
        << message.toStdString();
    // The same golden file serves the write-back test in loading_test.cpp, so importing and
    // loading have to upgrade a document to the same result.
    EXPECT_EQ(lastStored(), goldenDocument("upgraded-v13.json"));
    EXPECT_EQ(inForce(), goldenDocument("upgraded-v13.json"));
}

// A document rule without a text of its own, and no "rule" list type.
class RulesAndNoRuleType : public vek::test::WiredEngine
{
protected:
    QVariantMap schema() const override { return vek::test::schemaWithoutRuleType(); }
    // The rules leave the document along with the schema's type, since a key the schema does not
    // know would get the document refused.
    QVariantMap storedDocument() const override { return vek::test::withoutRules(goldenDocument("stored-v13.json")); }
};

TEST_F(RulesAndNoRuleType, FailingRuleRefusesANormalImportOnly)
{
    QVariantMap document = vek::test::withoutRules(goldenDocument("stored-v13.json"));
    // The mutation is applied at once to the local document. The additional workflow makes the
    // document fail few_workflows, and as that rule has no text of its own the message gives its
    // name.
    onItems("policy.workflow.workflow", [](QVariantList &items, QVariantList &) {
        QVariantMap added = items[0].toMap();
        added.insert("id", 5);
        items << added;
    })(document);

    QString message;
    EXPECT_FALSE(engine->importConfig(document, User, &message, false));
    EXPECT_EQ(message, "Configuration rule failed: few_workflows");
    ASSERT_EQ(audits.records().size(), 1);
    EXPECT_EQ(audits.records()[0].action, "import failed");

    // A backup import consults no document rule; the missing "rule" type leaves only its hashes undone.
    message.clear();
    EXPECT_TRUE(engine->importConfig(document, User, &message, true)) << message.toStdString();
    EXPECT_TRUE(message.isEmpty());
    EXPECT_EQ(lastStored(), inForce());
    const auto noRules = log.logged(1782);
    ASSERT_EQ(noRules.size(), 1);
    EXPECT_EQ(LogProbe::field(noRules[0], "type"), "rule");
}

// Removes "active" and marks the name, as the server's read-side steps may rewrite items.
class FormBuilder : public SchemaConfig::PreProcessor
{
public:
    // The mark is appended to the name found in the item, so a pass too many or too few shows in
    // the exported document.
    QVariantMap process(const QVariantMap &item) override
    {
        QVariantMap result = item;
        result.remove("active");
        result.insert("name", item.value("name").toString() + QStringLiteral(" (handed out)"));
        return result;
    }
};

class Export : public vek::test::WiredEngine
{
protected:
    void registerPlugins() override
    {
        engine->addPreProcessor("workflow", new FormBuilder);
        engine->addPreProcessor("rule", new FormBuilder);
    }

    static void compareWithGolden(const QVariantMap &document, const QString &name)
    {
        const QString path = QStringLiteral(VEK_SCHEMACONFIG_TEST_DATA "/") + name;
        if (qEnvironmentVariableIsSet("VEK_UPDATE_GOLDEN")) {
            // The file is closed at the end of this block, before goldenDocument reads it below.
            // When rewriting, the comparison therefore checks only that the document survives
            // being written and read as JSON.
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(QJsonDocument(QJsonObject::fromVariantMap(document)).toJson(QJsonDocument::Indented));
        }
        EXPECT_EQ(document, goldenDocument(name)) << name.toStdString();
    }
};

TEST_F(Export, OptionBitsAgainstGoldenOutput)
{
    // An order id whose item is gone, and a rule that is inactive.
    engine->config()->crudlists["rule"].order << 7;
    // Both edits go straight into the loaded configuration, because a document whose order names
    // an unknown id would be refused on loading. The exports have to cope with that state all the
    // same.
    engine->config()->crudlists["rule"].items << mapFromJson(R"({"id": 5, "active": false, "name": "Off"})");

    // The options are bits: 6 combines 2 and 4, and 9 combines 8 and 1. The last row expects the
    // output of 1, so the bit 8 must change nothing beside it.
    const struct
    {
        int options;
        const char *golden;
    } rows[] = { { 1, "export-1.json" }, { 2, "export-2.json" }, { 4, "export-4.json" }, { 6, "export-6.json" },
        { 9, "export-1.json" } };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.options);
        // The log keeps the entries of earlier rows, so each export is checked for exactly one
        // more, about the order id 7 that has no item.
        const qsizetype skipped = log.logged(4481).size();
        compareWithGolden(engine->exportConfiguration(engine->config(), row.options), row.golden);
        const auto logged = log.logged(4481);
        ASSERT_EQ(logged.size(), skipped + 1);
        EXPECT_EQ(logged.last()->params, (Log::LogParams { { "id", "7" } }));
    }

    QVariantMap exported;
    engine->exportConfig_slot(&exported);
    EXPECT_EQ(exported, goldenDocument("export-6.json"));
}

TEST_F(Export, DefaultDocumentIsBuiltInTheCallersThread)
{
    const QVariantMap before = inForce();
    // This thread, the owner's, serves no request meanwhile: nothing of the export may wait for it.
    auto exported = std::async(std::launch::async, [this] { return engine->exportDefaultConfiguration(); });
    // The limit turns an export that waits for this thread into a failed check instead of a test
    // that hangs.
    const bool finished = exported.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(finished);
    // After a timeout, serving events lets a waiting export finish. Leaving the test without this
    // could block for good, because the destructor of a future from std::async waits for its task.
    // That is also why the check above is not a fatal one.
    while (exported.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    compareWithGolden(exported.get(), "export-default.json");
    EXPECT_EQ(inForce(), before);
}

} // namespace
