#include "common/workflow/evaluationpool.h"

#include "common/workflow/evaluationwatchdog.h"
#include "common/workflow/evaluator.h"
#include "common/workflow/workflowexception.h"

namespace vek::workflow {

EvaluationPool::EvaluationPool(int count, std::chrono::milliseconds timeLimit)
    : m_watchdog(std::make_unique<EvaluationWatchdog>(timeLimit, count))
{
    // The engines start in parallel; no evaluation may reach an evaluator before its engine exists.
    for (int i = 0; i < count; ++i)
        m_evaluators.push_back(std::make_shared<Evaluator>(m_watchdog.get(), i));
    for (const auto &evaluator : m_evaluators)
        evaluator->waitUntilReady();
}

EvaluationPool::~EvaluationPool()
{
    // Before the watchdog, which the evaluators use.
    m_evaluators.clear();
}

void EvaluationPool::evaluate(EvaluationInfo *info)
{
    if (m_evaluators.empty())
        throw WorkflowException(QStringLiteral("Evaluation pool has no evaluators"));

    // The counts may change while we look; the least busy one at a glance is good enough.
    Evaluator *chosen = m_evaluators.front().get();
    quint64 least = chosen->pendingCount();
    for (const auto &evaluator : m_evaluators) {
        const quint64 pending = evaluator->pendingCount();
        if (pending < least) {
            least = pending;
            chosen = evaluator.get();
        }
    }

    chosen->m_pendingCount.fetch_add(1);
    chosen->evaluate(info);
    chosen->m_pendingCount.fetch_sub(1);
}

} // namespace vek::workflow
