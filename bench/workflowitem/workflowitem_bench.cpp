// One workflow item of the policy through the whole read list of the core (the built-in template, its
// defaults, the option form from the rule feature, the five engine-group steps), with the status tables
// holding pages of 20 engine fields and the rule feature holding option data of 40 engines:
//   BM_ItemThroughReadList  one stored item through the read list (SchemaConfig::preProcessItem)
//   BM_ListOf50             listItems of 50 such items on the engine's own thread (per item)
//   BM_CopyOnly             the deep copy of the resulting item alone (for reference)
//   BM_CopyAndSerialise     the floor: a deep copy of the resulting item and its compact JSON text
// The ratios of the first two to the floor are printed at the end of the run.

#include "common/rest/rulefeature.h"
#include "common/schemaconfig/schemaconfig.h"
#include "core/engine/corestatusmanager.h"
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

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace {

using vek::schemaconfig::SchemaConfig;

// The id under which the steps are added, the item is processed and the list is read; it has to
// equal the id of the crudlist in schema().
const QString Workflow = QStringLiteral("workflow");
// Also the divisor that turns the time of a whole list into a time per item in RatioReporter.
constexpr int Items = 50;
constexpr int Engines = 40;
constexpr int PageFields = 20;

// Text that does not parse gives an empty map without an error, so a mistake in the literal shows
// up only later, when the policy is loaded.
QVariantMap json(const char *text)
{
    return QJsonDocument::fromJson(text).object().toVariantMap();
}

// The nesting of page group, page and list gives the path policy.workflow.workflow, the key under
// which document() stores the items.
QVariantMap schema()
{
    return json(R"({
      "version": 13, "product": {"id": "core", "display_name": "Core"}, "config": {},
      "schema": [{"type": "pagegroup", "id": "policy", "display_name": "Policy", "fields": [
        {"type": "page", "id": "workflow", "display_name": "Workflows", "page_title": "Workflows", "fields": [
          {"type": "crudlist", "id": "workflow", "display_name": "Workflows", "rest": "/workflow",
           "configuration": {}, "columns": [{"from": "name"}], "fields": [{"type": "string", "id": "name"},
             {"type": "GENERATED", "id": "workflow"}, {"type": "GENERATED", "id": "option_values"},
             {"type": "GENERATED", "id": "workflow_ui"}]}]}]}]})");
}

// Mutable items over the built-in workflow, each with a few values of its own.
QVariantMap document()
{
    QVariantList items;
    for (int id = 1; id <= Items; ++id) {
        // Only the id, the name and the timeout differ between items: the timeout is 30 + id, so
        // 31 for the first and 80 for the last.
        items << QVariantMap { { "id", id }, { "active", true }, { "mutable", true },
            { "name", QStringLiteral("Workflow %1").arg(id) }, { "workflow", QVariantMap() },
            { "option_values",
                QVariantMap { { "scan.filescan.global_scan_timeout", 30 + id }, { "ds.filescan", true },
                    { "archive.archive_handling.timeout", 5.0 },
                    { "blacklist.hash.filter", QVariantList { "abc" } } } } };
    }
    // The version matches the one in schema(), and the key spells out the path of the list.
    return QVariantMap { { "schema-version", 13.0 },
        { "config", QVariantMap { { "policy.workflow.workflow", QVariantMap { { "items", items } } } } } };
}

// Field types alternate: for the prefix "dlp", dlp_0 is a number and dlp_1 a bool.
// engineDefaults() follows the same parity, so change both together.
QVariantList engineFields(const QString &prefix)
{
    QVariantList fields;
    for (int i = 0; i < PageFields; ++i) {
        fields << QVariantMap { { "type", i % 2 ? "bool" : "number" },
            { "id", QStringLiteral("%1_%2").arg(prefix).arg(i) },
            { "display_name", QStringLiteral("Engine option %1").arg(i) },
            { "info", QStringLiteral("What engine option %1 of %2 does").arg(i).arg(prefix) } };
    }
    return fields;
}

// Here the prefix is the full option key up to the field number: "dlp.filescan.dlp" gives
// dlp.filescan.dlp_3 = true and dlp.filescan.dlp_4 = 4, each fitting the type of the field with
// that number.
QVariantMap engineDefaults(const QString &prefix)
{
    QVariantMap defaults;
    for (int i = 0; i < PageFields; ++i)
        defaults.insert(QStringLiteral("%1_%2").arg(prefix).arg(i), i % 2 ? QVariant(true) : QVariant(i));
    return defaults;
}

// Ids carry the kind, as in ds_engine_0 to ds_engine_39, so the entries of the three kinds never
// collide.
QVariantList engineEntries(const QString &kind)
{
    QVariantList entries;
    for (int i = 0; i < Engines; ++i) {
        entries << QVariantMap { { "id", QStringLiteral("%1_engine_%2").arg(kind).arg(i) },
            { "name", QStringLiteral("%1 engine %2").arg(kind).arg(i) }, { "version", "1.2.3" },
            { "types", QVariantList { "zip", "rar", "7z" } } };
    }
    return entries;
}

// Copying a QVariant that holds a Qt container or string only shares its data. This walks the
// value and rebuilds each map, list and string, so the benchmarks pay for real allocations and
// character copies.
QVariant deepCopy(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        QVariantMap copy;
        // The source map is walked in key order, so each key belongs at the end of the copy and
        // the hint spares the search for its place. The key is rebuilt from its characters, since
        // a plain copy would share them.
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)
            copy.insert(copy.cend(), QString(it.key().constData(), it.key().size()), deepCopy(it.value()));
        return copy;
    }
    case QMetaType::QVariantList: {
        const QVariantList list = value.toList();
        QVariantList copy;
        copy.reserve(list.size());
        for (const QVariant &element : list)
            copy.append(deepCopy(element));
        return copy;
    }
    case QMetaType::QString: {
        const QString text = value.toString();
        // Building from pointer and length copies the characters; returning text itself would hand
        // out the shared buffer.
        return QString(text.constData(), text.size());
    }
    default:
        // Makes a new variant through the type's own copy constructor. That is a full copy for
        // numbers and bools, while a type that shares its data implicitly goes on sharing it.
        return QVariant(value.metaType(), value.constData());
    }
}

// engine is declared after status and rules, whose addresses are given to its pre-processors, so
// it is destroyed before them. Keep that order when adding members.
struct Setup
{
    vek::core::CoreStatusManager status;
    vek::rest::RuleFeature rules { nullptr, nullptr };
    std::unique_ptr<SchemaConfig> engine;
    // The first item as document() wrote it, the input of the read benchmark.
    QVariantMap stored;
    // The same item after the read list, the input of the two copy benchmarks.
    QVariantMap result;
};

std::unique_ptr<Setup> g_setup;

// Builds the state once, ahead of the benchmarks. The status pages and the rule feature are filled
// first, because the item is run through the read list at the end and its result is kept.
void setup()
{
    g_setup = std::make_unique<Setup>();
    Setup &s = *g_setup;
    using Access = vek::core::CoreStatusManagerTestAccess;
    // These three pages carry fields and defaults; the archive and compression pages below are
    // given fields only.
    Access::setDlpPage(s.status, { true, engineFields("dlp"), engineDefaults("dlp.filescan.dlp") });
    Access::setDsPage(s.status, { true, engineFields("ds"), engineDefaults("ds.filescan.ds") });
    Access::setVulnerabilityPage(s.status, { true, engineFields("vul"), engineDefaults("vul.filescan.vul") });
    Access::setArchivePageFields(s.status, engineFields("archive"));
    Access::setCompressionPageFields(s.status, engineFields("compression"));
    s.rules.setEngineConfigData("AV_COMPRESSION_CONFIG", engineEntries("compression"));
    s.rules.setEngineConfigData("DS_CONFIG", engineEntries("ds"));
    s.rules.setEngineConfigData("FG_CONFIG", engineEntries("filegroup"));

    const QVariantMap stored = document();
    s.engine = std::make_unique<SchemaConfig>(schema(), stored, nullptr);
    // The eight read steps share one id and are added as template, defaults, option form and
    // engine groups. Changing a step changes the resulting item as well, and with it the size of
    // the floor that the ratios refer to.
    s.engine->addPreProcessor(Workflow, new vek::core::SchemaDefaultWorkflowPreProcessor);
    s.engine->addPreProcessor(Workflow, new vek::core::SchemaWorkflowDefaultOptionsPreProcessor);
    s.engine->addPreProcessor(Workflow, new vek::core::SchemaWorkflowPreProcessor(&s.rules));
    s.engine->addPreProcessor(Workflow, new vek::core::SchemaWorkflowDLPPreProcessor(&s.status));
    s.engine->addPreProcessor(Workflow, new vek::core::SchemaWorkflowArchivePreProcessor(&s.status));
    s.engine->addPreProcessor(Workflow, new vek::core::SchemaWorkflowVulnerabilityPreProcessor(&s.status));
    s.engine->addPreProcessor(Workflow, new vek::core::SchemaWorkflowDSPreProcessor(&s.status));
    s.engine->addPreProcessor(Workflow, new vek::core::SchemaWorkflowDistributedArchivePreProcessor(2));
    // Registered through a call of its own, apart from the read steps above.
    s.engine->addStorePreProcessor(Workflow, new vek::core::SchemaWorkflowStorePreProcessor);
    // Without this exit the benchmarks would go on to measure a policy that was not loaded.
    if (!s.engine->loadNewConfigurationVariant_slot(stored)) {
        std::fprintf(stderr, "the policy did not load\n");
        std::exit(1);
    }
    // Follows the path that document() wrote. first() needs a list that is not empty, which holds
    // as long as Items is above zero.
    s.stored = stored.value("config")
                   .toMap()
                   .value("policy.workflow.workflow")
                   .toMap()
                   .value("items")
                   .toList()
                   .first()
                   .toMap();
    // Taken from the read list itself, so the floor copies and serialises the very item that the
    // other benchmarks produce.
    s.result = s.engine->preProcessItem(Workflow, s.stored);
    // The text serves only to report the size, which helps to judge whether two runs worked on a
    // comparable item.
    const QByteArray text = QJsonDocument(QJsonObject::fromVariantMap(s.result)).toJson(QJsonDocument::Compact);
    std::printf("resulting item: %lld bytes of compact JSON, %lld pages, %lld option values\n",
        static_cast<long long>(text.size()), static_cast<long long>(s.result.value("workflow_ui").toList().size()),
        static_cast<long long>(s.result.value("option_values").toMap().size()));
}

// Passes the stored item in directly, so no list is read here. DoNotOptimize keeps the compiler
// from dropping a result that nobody uses.
void BM_ItemThroughReadList(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(g_setup->engine->preProcessItem(Workflow, g_setup->stored));
}
BENCHMARK(BM_ItemThroughReadList)->Unit(benchmark::kMicrosecond);

// One iteration handles all 50 items. The items counter corrects only the throughput column; the
// time in the table is still that of the whole list, and RatioReporter divides it.
void BM_ListOf50(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(g_setup->engine->listItems(Workflow));
    state.SetItemsProcessed(state.iterations() * Items);
}
BENCHMARK(BM_ListOf50)->Unit(benchmark::kMicrosecond);

void BM_CopyOnly(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(deepCopy(g_setup->result));
}
BENCHMARK(BM_CopyOnly)->Unit(benchmark::kMicrosecond);

// copy.toMap() shares the data of the copy just made, so each iteration contains one deep copy,
// followed by the conversion to JSON objects and the compact text.
void BM_CopyAndSerialise(benchmark::State &state)
{
    for (auto _ : state) {
        const QVariant copy = deepCopy(g_setup->result);
        benchmark::DoNotOptimize(
            QJsonDocument(QJsonObject::fromVariantMap(copy.toMap())).toJson(QJsonDocument::Compact));
    }
}
BENCHMARK(BM_CopyAndSerialise)->Unit(benchmark::kMicrosecond);

// Keeps the real time per item of each benchmark to print the ratios after the table.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    // The library calls this as results come in. The base class prints the table rows first, then
    // the figures needed for the ratios are picked out.
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        // With repetitions the median stands for the benchmark.
        for (const Run &run : runs) {
            // Aggregates are reported after the single runs, so with repetitions the median
            // replaces the value that the last single run left under the same name.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            // Drops the other aggregates, such as mean and standard deviation, and runs without
            // iterations, which have no time per iteration.
            if (!median && (run.run_type != Run::RT_Iteration || run.iterations == 0))
                continue;
            // The time comes in the unit of the benchmark. All four are registered in
            // microseconds, which the "us" printed by printRatios() relies on.
            const double perIteration = run.GetAdjustedRealTime();
            // A list that takes 5000 us counts as 5000 / 50 = 100 us per item; the other
            // benchmarks handle one item per iteration.
            const double items = run.run_name.function_name == "BM_ListOf50" ? Items : 1;
            m_perItem[run.run_name.function_name] = perIteration / items;
        }
    }

    // Divides each time per item by that of the floor: 300 us against 100 us prints as 3.00x. A
    // benchmark left out by a filter has no entry and is passed over, and without the floor
    // nothing is printed.
    void printRatios() const
    {
        const auto floor = m_perItem.find("BM_CopyAndSerialise");
        if (floor == m_perItem.end())
            return;
        for (const char *name : { "BM_ItemThroughReadList", "BM_ListOf50" }) {
            const auto it = m_perItem.find(name);
            if (it != m_perItem.end()) {
                std::printf("%-24s %9.1f us per item = %.2fx the floor (%.1f us)\n", name, it->second,
                    it->second / floor->second, floor->second);
            }
        }
    }

private:
    std::map<std::string, double> m_perItem;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    setup();
    benchmark::Initialize(&argc, argv);
    // Initialize() has removed the flags it knows, so whatever is left is reported as a mistake
    // and ends the run.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    // Destroys the Qt objects while the application object still exists, instead of after main
    // with the other globals.
    g_setup.reset();
    return 0;
}
