#include "common/workflow/evaluationpool.h"

#include "common/workflow/evaluationwatchdog.h"
#include "common/workflow/evaluator.h"
#include "common/workflow/workflowexception.h"

#include <condition_variable>
#include <mutex>

namespace vek::workflow {

EvaluationPool::EvaluationPool(int count, std::chrono::milliseconds timeLimit)
    : m_watchdog(std::make_unique<EvaluationWatchdog>(timeLimit, count))
{
    // Standard primitives, so that ThreadSanitizer sees the engines' creation ordered before their use.
    std::mutex mutex;
    std::condition_variable allReady;
    int ready = 0;
    for (int i = 0; i < count; ++i) {
        auto evaluator = std::make_shared<Evaluator>();
        evaluator->m_watchdog = m_watchdog.get();
        evaluator->m_watchdogSlot = i;
        // No evaluation may reach an evaluator before its engine exists.
        evaluator->m_ready = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            ++ready;
            allReady.notify_all();
        };
        evaluator->m_thread.start();
        m_evaluators.push_back(std::move(evaluator));
    }
    std::unique_lock<std::mutex> lock(mutex);
    allReady.wait(lock, [&] { return ready == int(m_evaluators.size()); });
    lock.unlock();
    for (const auto &evaluator : m_evaluators)
        evaluator->m_ready = nullptr;
}

EvaluationPool::~EvaluationPool()
{
    for (const auto &evaluator : m_evaluators)
        evaluator->m_thread.quit();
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
    emit chosen->evaluate_signal(info);
    chosen->m_completed.load(std::memory_order_acquire); // pairs with the evaluator's release
    chosen->m_pendingCount.fetch_sub(1);
}

} // namespace vek::workflow
