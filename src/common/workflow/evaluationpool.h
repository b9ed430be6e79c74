#pragma once

#include "common/workflow/evaluationinfo.h"

#include <QObject>

#include <chrono>
#include <memory>
#include <vector>

namespace vek::workflow {

class EvaluationWatchdog;
class Evaluator;

// The script-engine threads on which workflow transitions are evaluated. Built once by the host and
// found in the service registry; read-only after construction, so callers take no lock.
class EvaluationPool : public QObject
{
    Q_OBJECT

public:
    // Returns once every evaluator's engine exists. A script still running after `timeLimit` is
    // interrupted and counts as false.
    explicit EvaluationPool(int count = 4, std::chrono::milliseconds timeLimit = std::chrono::milliseconds(1000));
    ~EvaluationPool() override;

    // Blocks until an evaluator has set info->result; never call it from an evaluator's thread.
    // Throws WorkflowException when the pool has no evaluator.
    void evaluate(EvaluationInfo *info);

    const std::vector<std::shared_ptr<Evaluator>> &evaluators() const { return m_evaluators; }

private:
    Q_DISABLE_COPY(EvaluationPool)

    std::unique_ptr<EvaluationWatchdog> m_watchdog;
    std::vector<std::shared_ptr<Evaluator>> m_evaluators;
};

} // namespace vek::workflow
