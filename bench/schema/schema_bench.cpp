// The schema engine over a generated policy of 2,000 rules and 200 workflows with their options filled:
//   BM_FullLoad         the stored text loaded into the engine (parse, check, hashes, switch)
//   BM_ParseOnly        QJsonDocument::fromJson and toVariantMap of the same text
//   BM_ModifyRoundTrip  one modifyItem from another thread through the blocking signal, stored through
//                       the storage in the fake "dbpg" module; rules 1, 2, 3, ... in turn
//   BM_ModifyRandomRule the same at random rules, BM_ModifyLastRule at the last rule
//   BM_ModifyDirect     the same change called directly on the engine's own thread
//   BM_DeleteEarlyRule  deleteItem of an early rule from another thread, stored with its history row: the
//                       document changes twice far apart (the item turns inactive, its id leaves "order")
// The modifications run with the schema's document rule (argument 1) and without it (argument 0).
// Run BM_FullLoad alone (--benchmark_filter=BM_FullLoad) to read the peak memory of a load.
// --rules=N sets the number of rules of the generated policy (2,000 by default).

#include "common/base/exception.h"
#include "common/base/extensionmanager.h"
#include "common/schemaconfig/config.h"
#include "common/schemaconfig/schemaconfig.h"
#include "common/schemaconfig/schemadb.h"
#include "fakes/fakedbpg.h"
#include "fakesetupstore.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

namespace {

using vek::schemaconfig::SchemaConfig;
using vek::schemaconfig::SchemaDB;
using vek::test::FakeDbpg;
using vek::test::FakeSetupStore;

int Rules = 2000; // --rules=N
constexpr int Workflows = 200;
constexpr int Options = 40;

QVariantMap json(const char *text)
{
    return QJsonDocument::fromJson(text).object().toVariantMap();
}

QVariantMap schema()
{
    return json(R"~({
      "version": 13,
      "product": {"id": "core", "display_name": "Core"},
      "config": {"engine_selector_values": {"values": ["e1", "e2", "e3"], "labels": ["E1", "E2", "E3"]}},
      "validators": [{"id": "rule_limit", "display": "Too many rules",
                      "validator": "config['policy.rule.rule'].items.length <= 10000"}],
      "schema": [
        {"type": "pagegroup", "id": "policy", "display_name": "Policy", "fields": [
          {"type": "page", "id": "rule", "display_name": "Rules", "page_title": "Rules", "fields": [
            {"type": "crudlist", "id": "rule", "display_name": "Rules", "rest": "/rule",
             "configuration": {"orderable": true}, "columns": [{"from": "name"}],
             "fields": [{"type": "string", "id": "name"}, {"type": "string", "id": "description"},
                        {"type": "number", "id": "workflow_id"}, {"type": "number", "id": "priority", "min": 0, "max": 100},
                        {"type": "bool", "id": "enabled"},
                        {"type": "tabs", "id": "option_values", "lockable": true,
                         "schema_from": "workflow.option_fields",
                         "remote": {"type": "workflow", "mapping": {"id": "workflow_id"}, "store": "workflow"}}]}]},
          {"type": "page", "id": "workflow", "display_name": "Workflows", "page_title": "Workflows", "fields": [
            {"type": "crudlist", "id": "workflow", "display_name": "Workflows", "rest": "/workflow",
             "configuration": {}, "columns": [{"from": "name"}],
             "fields": [{"type": "string", "id": "name"}, {"type": "string", "id": "description"},
                        {"type": "workflowjson", "id": "definition"}, {"type": "GENERATED", "id": "option_fields"}],
             "additional_fields": [{"type": "tabs", "id": "option_values", "schema_from": "option_fields"}]}]},
          {"type": "page", "id": "settings", "display_name": "Settings", "page_title": "Settings", "fields": [
            {"type": "crudpage", "id": "general", "fields": [{"type": "number", "id": "level", "min": 0, "max": 5},
              {"type": "select", "id": "engine", "data_from": "$SCHEMA$.engine_selector_values"}]}]}
        ]}
      ]
    })~");
}

// Option i of every workflow: numbers, switches, texts, and every fifth a content-disarm advanced setting.
QString optionId(int i)
{
    return i % 5 == 0 ? QStringLiteral("ds.filescan.advanced_setting.option%1").arg(i)
                      : QStringLiteral("option%1").arg(i);
}

QVariantList optionFields()
{
    QVariantList fields;
    for (int i = 0; i < Options; ++i) {
        switch (i % 3) {
        case 0:
            fields << QVariantMap { { "type", "number" }, { "id", optionId(i) }, { "min", 0 }, { "max", 1000 } };
            break;
        case 1:
            fields << QVariantMap { { "type", "bool" }, { "id", optionId(i) } };
            break;
        default:
            fields << QVariantMap { { "type", "string" }, { "id", optionId(i) } };
            break;
        }
    }
    return fields;
}

QVariant optionValue(int i, int seed)
{
    switch (i % 3) {
    case 0:
        return (i * 7 + seed) % 1000;
    case 1:
        return (i + seed) % 2 == 0;
    default:
        return QStringLiteral("value %1 of %2").arg(i).arg(seed);
    }
}

QString documentText()
{
    const QVariantMap definition = json(
        R"~({"triggers": {"internal": "EVENT_SCAN"}, "blocks": {"start": {"type": "Scan", "transition": {}}}})~");
    const QVariantList fields = optionFields();

    QVariantList workflows;
    for (int w = 1; w <= Workflows; ++w) {
        QVariantMap values;
        for (int i = 0; i < Options; ++i)
            values.insert(optionId(i), optionValue(i, w));
        workflows << QVariantMap { { "id", w }, { "active", true }, { "mutable", w > 1 },
            { "name", QStringLiteral("Workflow %1").arg(w) }, { "description", QStringLiteral("Generated workflow") },
            { "definition", definition }, { "option_fields", fields }, { "option_values", values },
            { "last_modified", 1700000000000LL + w } };
    }
    QVariantList rules;
    QVariantList order;
    for (int r = 1; r <= Rules; ++r) {
        QVariantMap values;
        for (int i = r % 5; i < Options; i += 5)
            values.insert(optionId(i), optionValue(i, r));
        rules << QVariantMap { { "id", r }, { "active", true }, { "mutable", true },
            { "name", QStringLiteral("Rule %1").arg(r) }, { "description", QStringLiteral("Generated rule %1").arg(r) },
            { "workflow_id", 1 + r % Workflows }, { "priority", r % 100 }, { "enabled", r % 7 != 0 },
            { "option_values", values }, { "last_modified", 1700000000000LL + r } };
        order << r;
    }
    const QVariantMap document { { "schema-version", 13 }, { "config-serial", 1 },
        { "config",
            QVariantMap { { "policy.rule.rule", QVariantMap { { "items", rules }, { "order", order } } },
                { "policy.workflow.workflow", QVariantMap { { "items", workflows } } },
                { "policy.settings.general",
                    QVariantMap { { "values", QVariantMap { { "level", 2 }, { "engine", "e1" } } } } } } } };
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(document)).toJson(QJsonDocument::Compact));
}

long peakRssKb()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

[[noreturn]] void refused(SchemaConfig &engine)
{
    QString reason;
    try {
        const std::unique_ptr<vek::schemaconfig::Config> target(engine.processSchema());
        engine.loadValues(QJsonDocument::fromJson(documentText().toUtf8()).object().toVariantMap(), target.get());
    } catch (const vek::Exception &e) {
        reason = e.message();
    }
    std::fprintf(stderr, "the generated document was refused: %s\n", qPrintable(reason.left(2000)));
    std::abort();
}

// The schema with or without its document rule, which has the script engine read the whole document.
QVariantMap schema(bool withRule)
{
    QVariantMap result = schema();
    if (!withRule)
        result.remove(QStringLiteral("validators"));
    return result;
}

// One engine on an owner thread of its own and one on the benchmark's thread, both loaded.
struct Engines
{
    Engines(bool withRule, SchemaDB &storage, const QString &text)
        : remote(schema(withRule), {}, nullptr)
        , local(schema(withRule), {}, nullptr)
    {
        for (SchemaConfig *engine : { &remote, &local }) {
            QObject::connect(
                engine, &SchemaConfig::newConfiguration_signal, &storage,
                [&storage](
                    const QString &config, bool *success, bool isBackup) { storage.save(config, success, isBackup); },
                Qt::DirectConnection);
            engine->loadNewConfiguration_slot(text);
            if (!engine->isLoaded())
                refused(*engine);
        }
        remote.moveToThread(&owner);
        owner.start();
    }
    ~Engines()
    {
        QThread *const main = QThread::currentThread();
        QMetaObject::invokeMethod(
            &remote, [this, main] { remote.moveToThread(main); }, Qt::BlockingQueuedConnection);
        owner.quit();
        owner.wait();
    }

    SchemaConfig remote;
    SchemaConfig local;
    QThread owner;
};

// The storage over the fake module, the generated text, and the engines of both schemas.
struct Setup
{
    Setup()
    {
        FakeDbpg &fake = FakeDbpg::instance();
        fake.reset();
        fake.setRecordCalls(false);
        store.install(fake);
        store.setNotifying(false);
        store.setKeepLatestOnly(true);
        manager.addModule(QStringLiteral("dbpg"), FakeDbpg::libraryPath());
        manager.setup({ { QStringLiteral("dbpg"), QVariantMap() } });
        storage.init(&manager);
        text = documentText();
        rssAfterGenerationKb = peakRssKb();
    }
    ~Setup() { FakeDbpg::instance().reset(); }

    Engines &engines(bool withRule)
    {
        std::unique_ptr<Engines> &slot = withRule ? withRules : withoutRules;
        if (!slot)
            slot = std::make_unique<Engines>(withRule, storage, text);
        return *slot;
    }

    FakeSetupStore store;
    vek::Extension::ExtensionManager manager;
    SchemaDB storage;
    QString text;
    long rssAfterGenerationKb = 0;
    std::unique_ptr<Engines> withRules;
    std::unique_ptr<Engines> withoutRules;
};

std::unique_ptr<Setup> g_setup;

Setup &setup()
{
    if (!g_setup)
        g_setup = std::make_unique<Setup>();
    return *g_setup;
}

void BM_FullLoad(benchmark::State &state)
{
    Setup &s = setup();
    SchemaConfig engine(schema(true), {}, nullptr);
    for (auto _ : state) {
        engine.loadNewConfiguration_slot(s.text);
        benchmark::DoNotOptimize(engine.config());
    }
    if (!engine.isLoaded())
        state.SkipWithError("refused");
    state.counters["text_MB"] = double(s.text.toUtf8().size()) / 1e6;
    state.counters["rss_before_load_MB"] = double(s.rssAfterGenerationKb) / 1024;
    state.counters["peak_rss_MB"] = double(peakRssKb()) / 1024;
}
BENCHMARK(BM_FullLoad)->Unit(benchmark::kMillisecond);

void BM_ParseOnly(benchmark::State &state)
{
    Setup &s = setup();
    for (auto _ : state) {
        const QVariantMap map = QJsonDocument::fromJson(s.text.toUtf8()).object().toVariantMap();
        benchmark::DoNotOptimize(map.size());
    }
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

// The first change after a load writes every item's text; the ones after it reuse the unchanged ones.
// One untimed change first, so that a run of few iterations measures the change that follows.
void warmUp(SchemaConfig &engine)
{
    bool result = false;
    QString message;
    static int round = 0;
    const QVariantMap modification { { "description", QStringLiteral("Warm-up %1").arg(++round) } };
    if (engine.thread() == QThread::currentThread())
        engine.modifyItem_slot(QStringLiteral("workflow"), 2, modification, QStringLiteral("bench"), &result, &message);
    else
        emit engine.modifyItem_signal(QStringLiteral("workflow"), 2, modification, QStringLiteral("bench"), &result, &message);
    if (!result) {
        std::fprintf(stderr, "the warm-up change was refused: %s\n", qPrintable(message));
        std::abort();
    }
}

double processCpuMs()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// Changes the name of rule `next()` from another thread, one change after the other. The CPU time of
// the whole process per change (the storage's background work included) is the counter process_cpu_ms;
// the wall time of the slowest single change is slowest_ms.
int g_remoteRound = 0; // across all runs, so that no change repeats an earlier one

template <typename Next> void modifyRules(benchmark::State &state, Next next)
{
    SchemaConfig &engine = setup().engines(state.range(0) != 0).remote;
    warmUp(engine);
    const double cpuBefore = processCpuMs();
    double slowestMs = 0;
    for (auto _ : state) {
        bool result = false;
        QString message;
        const QVariantMap modification { { "name", QStringLiteral("Remote %1").arg(++g_remoteRound) } };
        const qulonglong id = next();
        const auto started = std::chrono::steady_clock::now();
        emit engine.modifyItem_signal(QStringLiteral("rule"), id, modification, QStringLiteral("bench"), &result, &message);
        slowestMs = std::max(
            slowestMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        if (!result)
            state.SkipWithError(message.toStdString().c_str());
    }
    state.counters["process_cpu_ms"] = (processCpuMs() - cpuBefore) / double(std::max<int64_t>(1, state.iterations()));
    state.counters["slowest_ms"] = slowestMs;
}

// Argument 1: the schema with its document rule; 0: without. Rules 1, 2, 3, ... in turn: each change lies
// near the start of the text.
void BM_ModifyRoundTrip(benchmark::State &state)
{
    static int position = 0;
    modifyRules(state, [] { return qulonglong(1 + position++ % Rules); });
}
BENCHMARK(BM_ModifyRoundTrip)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Rules at random positions (the same sequence in every run).
void BM_ModifyRandomRule(benchmark::State &state)
{
    static std::mt19937 positions(62);
    modifyRules(state, [] { return qulonglong(std::uniform_int_distribution<int>(1, Rules)(positions)); });
}
BENCHMARK(BM_ModifyRandomRule)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The last rule again and again.
void BM_ModifyLastRule(benchmark::State &state)
{
    modifyRules(state, [] { return qulonglong(Rules); });
}
BENCHMARK(BM_ModifyLastRule)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ModifyDirect(benchmark::State &state)
{
    SchemaConfig &engine = setup().engines(state.range(0) != 0).local;
    warmUp(engine);
    static int round = 0;
    for (auto _ : state) {
        bool result = false;
        QString message;
        const qulonglong id = 1 + round % Rules;
        engine.modifyItem_slot(QStringLiteral("rule"), id, { { "name", QStringLiteral("Local %1").arg(++round) } },
            QStringLiteral("bench"), &result, &message);
        if (!result)
            state.SkipWithError(message.toStdString().c_str());
    }
}
BENCHMARK(BM_ModifyDirect)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Argument 1: the schema with its document rule; 0: without. Rules 10, 11, ... are deleted in turn.
void BM_DeleteEarlyRule(benchmark::State &state)
{
    Setup &s = setup();
    SchemaConfig &engine = s.engines(state.range(0) != 0).remote;
    warmUp(engine);
    static int round = 0; // across runs, so that each deletion finds its rule still there
    for (auto _ : state) {
        bool result = false;
        QString message;
        const qulonglong id = 10 + round++ % (Rules - 10);
        emit engine.deleteItem_signal(QStringLiteral("rule"), id, QStringLiteral("bench"), &result, &message);
        if (!result)
            state.SkipWithError(message.toStdString().c_str());
    }
    const auto history = s.store.history();
    if (!history.isEmpty())
        state.counters["history_row_KB"] = double(history.last().patch.toUtf8().size()) / 1024;
}
BENCHMARK(BM_DeleteEarlyRule)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Our own option, taken out before the library reads the rest.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rules=", 8) == 0)
            Rules = std::max(20, std::atoi(argv[i] + 8));
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_setup.reset(); // the owner threads end while the application object still exists
    return 0;
}
