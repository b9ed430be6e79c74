// A three-block workflow whose two transitions are evaluated on the evaluation pool (4 evaluators):
//   BM_WorkflowRun     one whole run (three blocks, two evaluations), from 1 and 8 threads
//   BM_PoolEvaluate    the two transition expressions, prepared as the run prepares them, handed to the
//                      pool (hand-off, variables, time limit), from 1 and 8 threads; per evaluation
//   BM_BareEngine      the same two prepared expressions on one QJSEngine on the benchmark's thread, their
//                      variables set once; per evaluation
// Compare BM_PoolEvaluate/threads:1 with BM_BareEngine from the same run.

#include "common/base/serviceregistry.h"
#include "common/workflow/baseworkflow.h"
#include "common/workflow/evaluationpool.h"
#include "common/workflow/workflowcontext.h"
#include "fakes/fakeblocks.h"
#include "fakes/memoryworkflowloader.h"

#include <QCoreApplication>
#include <QJSEngine>
#include <QRegularExpression>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

using vek::workflow::BaseWorkflow;
using vek::workflow::EvaluationInfo;
using vek::workflow::WorkflowContext;

const char *const Definition = R"({"triggers": {}, "blocks": {
    "start": {"type": "SetVariable", "options": {"name": "count", "value": 1},
              "transition": {"%count% == 1": "b", "default": "c"}},
    "b": {"type": "SetVariable", "options": {"name": "state", "value": "ok"},
          "transition": {"%state% == 'ok'": "c"}},
    "c": {"type": "SetVariable", "options": {"name": "done", "value": true}, "transition": {}}}})";

// What the runs share, as the host would hold it.
struct Engine
{
    Engine()
        : loader(QSharedPointer<vek::test::MemoryWorkflowLoader>::create())
    {
        vek::test::registerFakeBlocks(blocks);
        loader->add(QStringLiteral("bench.workflow"), Definition);
        services.add(&pool);
        base.setServiceRegistry(&services);
        base.setBlockRegistry(&blocks);
        base.setLoader(loader);
    }

    QSharedPointer<vek::test::MemoryWorkflowLoader> loader;
    vek::workflow::BlockRegistry blocks;
    vek::workflow::EvaluationPool pool;
    vek::ServiceRegistry services;
    WorkflowContext base;
};

Engine *engine = nullptr;

std::vector<EvaluationInfo> preparedExpressions()
{
    const QRegularExpression pattern(QStringLiteral("%(\\w+(\\.\\w+)*)%"));
    const QVariantMap variables { { "count", 1 }, { "state", "ok" } };
    return { vek::workflow::prepareEvaluation(QStringLiteral("%count% == 1"), variables, pattern),
        vek::workflow::prepareEvaluation(QStringLiteral("%state% == 'ok'"), variables, pattern) };
}

void BM_WorkflowRun(benchmark::State &state)
{
    for (auto _ : state) {
        WorkflowContext context(engine->base);
        BaseWorkflow workflow(QStringLiteral("bench.workflow"), &context);
        workflow.run();
        if (!context.variables().value(QStringLiteral("done")).toBool())
            state.SkipWithError("run did not reach its last block");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WorkflowRun)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PoolEvaluate(benchmark::State &state)
{
    std::vector<EvaluationInfo> expressions = preparedExpressions();
    for (auto _ : state) {
        for (EvaluationInfo &info : expressions) {
            info.result = false;
            engine->pool.evaluate(&info);
            if (!info.result)
                state.SkipWithError("expression was false");
        }
    }
    state.SetItemsProcessed(state.iterations() * int64_t(expressions.size()));
}
BENCHMARK(BM_PoolEvaluate)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BareEngine(benchmark::State &state)
{
    const std::vector<EvaluationInfo> expressions = preparedExpressions();
    QJSEngine jsEngine;
    for (const EvaluationInfo &info : expressions) {
        for (auto it = info.variables.cbegin(); it != info.variables.cend(); ++it)
            jsEngine.globalObject().setProperty(it.key(), jsEngine.toScriptValue(it.value()));
    }
    for (auto _ : state) {
        for (const EvaluationInfo &info : expressions) {
            if (!jsEngine.evaluate(info.expression).toBool())
                state.SkipWithError("expression was false");
        }
    }
    state.SetItemsProcessed(state.iterations() * int64_t(expressions.size()));
}
BENCHMARK(BM_BareEngine)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    auto shared = std::make_unique<Engine>();
    engine = shared.get();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
