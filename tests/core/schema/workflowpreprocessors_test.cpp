/*
 * Runs the workflow pre-processors inside a real SchemaConfig, set up with one schema and seven
 * stored items. Reading an item sends it through the registered steps, which put in the template
 * workflow, fill in default options and build the form; saving sends it through the store step,
 * which strips what can be rebuilt. The items differ in name, mutable flag and workflow, as those
 * decide how an item is treated. Engine data can be changed between two reads through the status
 * and rule objects the steps point to.
 */
#include "common/base/commonfunctions.h"
#include "common/rest/rulefeature.h"
#include "common/schemaconfig/logprobe.h"
#include "common/schemaconfig/schemaconfig.h"
#include "common/workflow/workflowparser.h"
#include "core/engine/corestatusmanager.h"
#include "core/schema/defaultworkflowoptions.h"
#include "core/schema/schemadefaultworkflowpreprocessor.h"
#include "core/schema/schemaworkflowarchivepreprocessor.h"
#include "core/schema/schemaworkflowdefaultoptionspreprocessor.h"
#include "core/schema/schemaworkflowdistributedarchivepreprocessor.h"
#include "core/schema/schemaworkflowdlppreprocessor.h"
#include "core/schema/schemaworkflowdspreprocessor.h"
#include "core/schema/schemaworkflowpreprocessor.h"
#include "core/schema/schemaworkflowstorepreprocessor.h"
#include "core/schema/schemaworkflowvulnerabilitypreprocessor.h"
#include "corestatusmanagertestaccess.h"
#include "workflowtestutil.h"

#include <algorithm>
#include <memory>

namespace {

using vek::core::DefaultWorkflowOptions;
using vek::schemaconfig::SchemaConfig;
using vek::test::workflowList;
using vek::test::workflowMap;

const QString Workflow = QStringLiteral("workflow");

QVariantMap schema()
{
    // The ids of the page group, the page and the list, joined by dots, give
    // "policy.workflow.workflow", the section key in the stored document.
    return workflowMap(R"({
      "version": 13, "product": {"id": "core", "display_name": "Core"}, "config": {},
      "schema": [{"type": "pagegroup", "id": "policy", "display_name": "Policy", "fields": [
        {"type": "page", "id": "workflow", "display_name": "Workflows", "page_title": "Workflows", "fields": [
          {"type": "crudlist", "id": "workflow", "display_name": "Workflows", "rest": "/workflow",
           "configuration": {}, "columns": [{"from": "name"}], "fields": [{"type": "string", "id": "name"}, {"type": "GENERATED", "id": "workflow"},
             {"type": "GENERATED", "id": "option_values"}, {"type": "GENERATED", "id": "workflow_ui"}]}]}]}]})");
}

// Stored items as the engine keeps them, including leftovers a store must drop.
QVariantMap storedDocument()
{
    // A built-in template needs both an exact name and mutable set to false. Items 1 to 3 meet
    // this; item 4 fails by its lower-case name and item 5 by its flag. Items 6 and 7 have no
    // flag: 6 holds a workflow marked as default, 7 one of its own. Item 1 carries a different
    // timeout, a foreign key and an old form, which must not survive.
    return workflowMap(R"({"schema-version": 13, "config": {"policy.workflow.workflow": {"items": [
      {"id": 1, "active": true, "mutable": false, "name": "Default",
       "option_values": {"scan.filescan.global_scan_timeout": 99, "custom": 1},
       "workflow": {"default": true}, "workflow_ui": [{"id": "stale"}]},
      {"id": 2, "active": true, "mutable": false, "name": "Skip images", "option_values": {}},
      {"id": 3, "active": true, "mutable": false, "name": "Executables only"},
      {"id": 4, "active": true, "mutable": false, "name": "default",
       "option_values": {"custom": 1, "scan.filescan.global_scan_timeout": 30}},
      {"id": 5, "active": true, "mutable": true, "name": "Default",
       "option_values": {"scan.filescan.global_scan_timeout": 30}},
      {"id": 6, "active": true, "name": "Custom", "option_values": {"a": 1},
       "workflow": {"default": true, "blocks": {}}, "workflow_ui": []},
      {"id": 7, "active": true, "name": "Own json", "option_values": {"a": 1}, "workflow": {"blocks": {}}}
    ]}}})");
}

QVariantMap storedItem(quint64 id)
{
    const QVariantMap list = storedDocument().value("config").toMap().value("policy.workflow.workflow").toMap();
    // Works because the items are stored in the order of their ids, starting at 1. The id must be
    // between 1 and 7.
    return list.value("items").toList().at(id - 1).toMap();
}

QVariantMap templateWorkflow()
{
    // The path is a Qt resource, so the definition has to be linked into the test program.
    return QJsonObject(vek::workflow::readDefinitionFile(":/workflows/filescan_all.workflow")).toVariantMap();
}

// Equal keys, values and value types; differences as "key: actual (type) != expected (type)".
void expectSameOptions(const QVariantMap &actual, const QVariantMap &expected)
{
    const auto text = [](const QVariant &value) {
        // A QJsonDocument holds only an array or an object at its top, so a single value is
        // wrapped in an array. A wrong type then reads like "[30] (qlonglong) != [30] (int)".
        return QStringLiteral("%1 (%2)").arg(
            QString::fromUtf8(
                QJsonDocument(QJsonArray { QJsonValue::fromVariant(value) }).toJson(QJsonDocument::Compact)),
            QString::fromLatin1(value.metaType().name()));
    };
    QStringList differences;
    // Uses the keys of both maps, so that entries missing on either side are found.
    QStringList keys = actual.keys() + expected.keys();
    keys.removeDuplicates();
    for (const QString &key : keys) {
        const QVariant a = actual.value(key);
        const QVariant e = expected.value(key);
        // QVariant treats an int 30 and a qlonglong 30 as equal, hence the separate type check. It
        // covers the value itself; numbers inside a list or map are still compared by value only.
        if (!actual.contains(key) || !expected.contains(key) || a != e || a.metaType() != e.metaType())
            differences << QStringLiteral("%1: %2 != %3").arg(key, text(a), text(e));
    }
    // All differences are gathered first, so one failure shows the complete set and not just the
    // first key.
    EXPECT_EQ(differences.join(QLatin1Char('\n')).toStdString(), "");
}

class WorkflowPreProcessors : public ::testing::Test
{
protected:
    WorkflowPreProcessors()
        : engine(std::make_unique<SchemaConfig>(schema(), storedDocument(), nullptr))
    {
        // The core's start-up order.
        engine->addPreProcessor(Workflow, new vek::core::SchemaDefaultWorkflowPreProcessor);
        // Fills options only under a workflow marked as default. Items 2 and 3 are stored without
        // any workflow, so the template must have been put in by an earlier step.
        engine->addPreProcessor(Workflow, new vek::core::SchemaWorkflowDefaultOptionsPreProcessor);
        // Gets the address of rules and not a copy of its data, so a test can change the file
        // groups between two reads.
        engine->addPreProcessor(Workflow, new vek::core::SchemaWorkflowPreProcessor(&rules));
        engine->addPreProcessor(Workflow, new vek::core::SchemaWorkflowDLPPreProcessor(&status));
        engine->addPreProcessor(Workflow, new vek::core::SchemaWorkflowArchivePreProcessor(&status));
        engine->addPreProcessor(Workflow, new vek::core::SchemaWorkflowVulnerabilityPreProcessor(&status));
        engine->addPreProcessor(Workflow, new vek::core::SchemaWorkflowDSPreProcessor(&status));
        engine->addPreProcessor(Workflow, new vek::core::SchemaWorkflowDistributedArchivePreProcessor(2));
        // Registered for storing and not for reading, so its removals show in the saved text and
        // not in what getItem() returns.
        engine->addStorePreProcessor(Workflow, new vek::core::SchemaWorkflowStorePreProcessor);
        // Stands in for the receiver that would write the configuration. The answer goes back
        // through the success pointer, so the slot has to run before the emit returns, which the
        // direct connection ensures.
        QObject::connect(
            engine.get(), &SchemaConfig::newConfiguration_signal, engine.get(),
            [this](const QString &text, bool *success, bool) {
                saved << text;
                *success = true;
            },
            Qt::DirectConnection);
        // A load that needs no repair stores nothing, so reads see the items as stored.
        EXPECT_TRUE(engine->loadNewConfigurationVariant_slot(storedDocument()));
    }

    QVariantMap item(quint64 id) { return engine->getItem(Workflow, id); }

    vek::test::LogProbe log;
    // Members are destroyed in reverse order. With status and rules declared ahead of engine, both
    // outlive the engine whose steps hold their addresses.
    vek::core::CoreStatusManager status;
    vek::rest::RuleFeature rules { nullptr, nullptr };
    std::unique_ptr<SchemaConfig> engine;
    QStringList saved;
};

TEST_F(WorkflowPreProcessors, BuiltInTemplatesGetExactlyTheDefaultsWhateverTheyStored)
{
    QString error;
    ASSERT_TRUE(engine->waitUntilLoaded(&error)) << error.toStdString();
    const QVariantMap defaults = item(1);
    // The number is fixed on purpose: adding or removing a default option has to be confirmed
    // here.
    EXPECT_EQ(DefaultWorkflowOptions().size(), 107);
    expectSameOptions(defaults.value("option_values").toMap(), DefaultWorkflowOptions());
    EXPECT_EQ(defaults.value("workflow").toMap(), templateWorkflow());
    // The options step looks for this flag. A template without it would leave the items with no
    // defaults.
    EXPECT_TRUE(templateWorkflow().value("default").toBool());

    // This template is the defaults with two entries set, so a new default option reaches it
    // without a change here.
    QVariantMap skipImages = DefaultWorkflowOptions();
    skipImages.insert("whitelist.whitelist_filetype", true);
    skipImages.insert("whitelist.whitelist_filetype.filter_scan_files",
        QVariantList {
            QVariantMap { { "extension", "image/.*" }, { "size_check", false }, { "size_check.size", 0 } } });
    expectSameOptions(item(2).value("option_values").toMap(), skipImages);

    // Differs from the one above only in its pattern. The negative lookahead matches any type that
    // does not begin with one of the three named: "image/png" matches, "application/x-dosexec"
    // does not.
    QVariantMap executables = skipImages;
    executables.insert("whitelist.whitelist_filetype.filter_scan_files",
        QVariantList { QVariantMap { { "extension", "^(?!(application\\/(exe|x-executable|x-dosexec))).*$" },
            { "size_check", false }, { "size_check.size", 0 } } });
    expectSameOptions(item(3).value("option_values").toMap(), executables);
}

TEST_F(WorkflowPreProcessors, OtherItemsKeepTheirValuesAndGainOnlyMissingDefaults)
{
    for (quint64 id : { 4, 5, 6 }) {
        SCOPED_TRACE(id);
        const QVariantMap result = item(id);
        // Item 5 had no workflow and item 6 one with an extra "blocks" entry; both end up with
        // exactly the template.
        EXPECT_EQ(result.value("workflow").toMap(), templateWorkflow());
        QVariantMap expected = DefaultWorkflowOptions();
        const QVariantMap own = storedItem(id).value("option_values").toMap();
        // Laid over the defaults, the item's own values win. The stored timeout of 30 stays, and a
        // key unknown to the table, such as "custom", is kept.
        for (auto it = own.constBegin(); it != own.constEnd(); ++it)
            expected.insert(it.key(), it.value());
        expectSameOptions(result.value("option_values").toMap(), expected);
    }
}

// The ids of the fields at a path of page and field ids in the form.
QStringList formFieldIds(const QVariantList &form, const QStringList &path)
{
    QVariantList fields = form;
    for (const QString &id : path) {
        const auto found = std::find_if(fields.cbegin(), fields.cend(),
            [&](const QVariant &field) { return field.toMap().value("id").toString() == id; });
        // Returns the id where the path broke off as the result, so the failed comparison tells
        // which page or field is missing.
        if (found == fields.cend())
            return { QStringLiteral("no %1").arg(id) };
        // The right side is a separate list before fields is overwritten, so found may point into
        // the old one.
        fields = found->toMap().value("fields").toList();
    }
    QStringList ids;
    for (const QVariant &field : std::as_const(fields))
        ids << field.toMap().value("id").toString();
    return ids;
}

TEST_F(WorkflowPreProcessors, EveryReadBuildsTheFormAfreshForTheEngines)
{
    // Field X must turn up at the end of the dlp page, while the timeout of 30 must lose against
    // the defaults table.
    vek::core::CoreStatusManagerTestAccess::setDlpPage(
        status, { true, workflowList(R"([{"id": "X"}])"), workflowMap(R"({"timeout": 30})") });
    const QList<QStringList> groups { { "docs.blocked" }, { "docs.blocked", "img.blocked" } };
    for (int read = 0; read < 2; ++read) {
        SCOPED_TRACE(read);
        // Only the engine data changes between the rounds, with no reload. The first read gives
        // "docs.blocked", the second also "img.blocked"; a form kept from the first read would
        // fail here.
        rules.setEngineConfigData("FG_CONFIG",
            workflowList(read == 0 ? R"([{"id": "docs", "name": "Documents"}])"
                                   : R"([{"id": "docs", "name": "Documents"}, {"id": "img", "name": "Images"}])"));
        const QVariantList list = engine->listItems(Workflow);
        // Guards the access to index 5, which is the item with id 6, "Custom".
        ASSERT_EQ(list.size(), 7);
        const QVariantList form = list.at(5).toMap().value("workflow_ui").toList();
        // Pages in the template's order, the file groups from the engines' data.
        QStringList pages;
        for (const QVariant &page : form)
            pages << page.toMap().value("id").toString();
        EXPECT_EQ(pages.join(','),
            "archive,compression,filetype_analysis,scan,vul,svpublic,blacklist,whitelist,ds,dlp,yara,process_info,"
            "external_scanner,external_action");
        EXPECT_EQ(formFieldIds(form, { "blacklist", "filegroup" }), groups.at(read));
        // The engine-group steps edit the form that was built.
        EXPECT_EQ(formFieldIds(form, { "dlp", "filescan" }),
            (QStringList { "block_when_prevent_data_leak_failed", "nameformat", "timeout", "X" }));
        EXPECT_EQ(formFieldIds(form, { "process_info" }).constLast(), "distributed_archive");
        const QVariantMap custom = list.at(5).toMap();
        // The defaults table holds "dlp.filescan.timeout" already, so the engine's default does not win.
        EXPECT_EQ(custom.value("option_values").toMap().value("dlp.filescan.timeout"), QVariant(3));
    }
}

TEST_F(WorkflowPreProcessors, StoresBuiltInsAsNameAndFlagsAndNeverTheForm)
{
    // Makes sure that saved.first() below is the text of this save and not one left from loading.
    ASSERT_TRUE(saved.isEmpty());
    ASSERT_TRUE(engine->saveConfiguration(engine->config(), false));
    ASSERT_EQ(saved.size(), 1);
    const QVariantList items = vek::jsonToVariantMap(saved.first())
                                   .value("config")
                                   .toMap()
                                   .value("policy.workflow.workflow")
                                   .toMap()
                                   .value("items")
                                   .toList();
    ASSERT_EQ(items.size(), 7);
    for (const QVariant &stored : items) {
        const QVariantMap map = stored.toMap();
        SCOPED_TRACE(map.value("name").toString().toStdString());
        EXPECT_FALSE(map.contains("workflow_ui"));
        // Without a flag an item counts as mutable, which applies to items 6 and 7. The store step
        // goes by the flag alone, so item 4 is stored with empty options like the templates,
        // although it is read with its own.
        if (!map.value("mutable", true).toBool()) {
            // The key must be present with an empty map. A missing key would give an invalid
            // QVariant and fail.
            EXPECT_EQ(map.value("workflow"), QVariant(QVariantMap()));
            EXPECT_EQ(map.value("option_values"), QVariant(QVariantMap()));
        }
    }
    const QVariantMap custom = items.at(5).toMap();
    EXPECT_EQ(custom.value("workflow"), QVariant(QVariantMap()));
    // The defaults added on reading are not written back, so later changes to the defaults table
    // still reach this item.
    EXPECT_EQ(custom.value("option_values").toMap(), workflowMap(R"({"a": 1})"));
    // A workflow of its own is stored as it is.
    EXPECT_EQ(items.at(6).toMap().value("workflow").toMap(), workflowMap(R"({"blocks": {}})"));

    const auto records = log.logged(2802);
    // Only item 6 causes the record. The immutable items are emptied without it, item 5 is stored
    // with no workflow, and item 7 keeps its own.
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records.first()->level, Log::Debug);
    EXPECT_EQ(records.first()->category, QStringLiteral("core.config"));
    EXPECT_EQ(records.first()->message, QStringLiteral("Workflow uses default workflow json, not storing json"));
    EXPECT_EQ(vek::test::LogProbe::field(records.first(), "name"), QStringLiteral("Custom"));
}

TEST(WorkflowDefaultOptions, FilledOnlyUnderTheBuiltInWorkflow)
{
    // Runs the step without an engine, so no other step can have set the workflow first.
    vek::core::SchemaWorkflowDefaultOptionsPreProcessor step;
    // A flag that is false, a workflow without a flag and no workflow at all are treated alike:
    // the item comes back unchanged, with no empty option map added.
    for (const char *json : { R"({"workflow": {"default": false}, "option_values": {"a": 1}})",
             R"({"workflow": {}, "option_values": {"a": 1}})", R"({"name": "no workflow"})" }) {
        SCOPED_TRACE(json);
        EXPECT_EQ(step.process(workflowMap(json)), workflowMap(json));
    }
    // The item has no options at all, so the step has to create the map and fill in the whole
    // table.
    const QVariantMap filled = step.process(workflowMap(R"({"workflow": {"default": true}})"));
    expectSameOptions(filled.value("option_values").toMap(), DefaultWorkflowOptions());
}

} // namespace
