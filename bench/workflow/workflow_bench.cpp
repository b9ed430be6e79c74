// A three-block workflow whose two transitions are evaluated on the evaluation pool (4 evaluators):
//   BM_WorkflowRun     one whole run (three blocks, two evaluations), from 1 and 8 threads
//   BM_PoolEvaluate    the two transition expressions, prepared as the run prepares them, handed to the
//                      pool (hand-off, variables, time limit), from 1 and 8 threads
//   BM_CompiledCall    the same two prepared expressions, each compiled once into a function of its
//                      variables on one QJSEngine on the benchmark's thread, and called with the variables
//                      as arguments: the pool's script work without the hand-off
//   BM_HandOff         two bare round trips to another thread through a mutex and condition variables,
//                      the floor of any hand-off to a thread that owns an engine
// Every row does two evaluations (or round trips) per iteration. The pool's overhead is
// BM_PoolEvaluate/threads:1 ÷ (BM_HandOff + BM_CompiledCall) of the same run; run.sh alternates the
// three and prints that ratio.

#include "common/base/serviceregistry.h"
#include "common/workflow/baseworkflow.h"
#include "common/workflow/evaluationpool.h"
#include "common/workflow/workflowcontext.h"
#include "fakes/fakeblocks.h"
#include "fakes/memoryworkflowloader.h"

#include <QCoreApplication>
#include <QJSEngine>
#include <QRegularExpression>

#include <QJSManagedValue>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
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
BENCHMARK(BM_PoolEvaluate)
    ->Threads(1)
    ->Threads(8)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_CompiledCall(benchmark::State &state)
{
    const std::vector<EvaluationInfo> expressions = preparedExpressions();
    QJSEngine jsEngine;
    const QJSValue functionConstructor = jsEngine.globalObject().property(QStringLiteral("Function"));
    std::vector<QJSValue> functions;
    for (const EvaluationInfo &info : expressions) {
        QJSValueList parameters;
        for (const QString &name : info.variables.keys())
            parameters.append(QJSValue(name));
        parameters.append(QJSValue(QStringLiteral("return (") + info.expression + QStringLiteral("\n);")));
        functions.push_back(functionConstructor.call(parameters));
    }
    for (auto _ : state) {
        for (size_t i = 0; i < expressions.size(); ++i) {
            QJSValueList arguments;
            for (const QVariant &value : expressions[i].variables)
                arguments.append(jsEngine.toScriptValue(value));
            if (!QJSManagedValue(functions[i], &jsEngine).call(arguments).toBool())
                state.SkipWithError("expression was false");
        }
    }
    state.SetItemsProcessed(state.iterations() * int64_t(expressions.size()));
}
BENCHMARK(BM_CompiledCall)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

// One waiting thread answering requests that carry nothing.
class Answerer
{
public:
    Answerer()
        : m_thread([this] { serve(); })
    {
    }
    ~Answerer()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_request.notify_one();
        m_thread.join();
    }

    void roundTrip()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_asked = true;
        }
        m_request.notify_one();
        std::unique_lock<std::mutex> lock(m_mutex);
        m_answer.wait(lock, [this] { return !m_asked; });
    }

private:
    void serve()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_request.wait(lock, [this] { return m_asked || m_stop; });
            if (m_stop)
                return;
            m_asked = false;
            lock.unlock();
            m_answer.notify_one();
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_request;
    std::condition_variable m_answer;
    bool m_asked = false;
    bool m_stop = false;
    std::thread m_thread;
};

// Started once, as the pool's evaluators are.
Answerer *answerer = nullptr;

void BM_HandOff(benchmark::State &state)
{
    for (auto _ : state) {
        answerer->roundTrip();
        answerer->roundTrip();
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_HandOff)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    auto shared = std::make_unique<Engine>();
    engine = shared.get();
    Answerer waiting;
    answerer = &waiting;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
