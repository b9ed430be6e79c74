#pragma once

#include "common/workflow/evaluationinfo.h"

#include <QObject>
#include <QThread>

#include <atomic>
#include <functional>

class QJSEngine;

namespace vek::workflow {

class EvaluationWatchdog;

// One script-engine thread of the evaluation pool. The engine is created on that thread when it starts
// and deleted there when it finishes, since an engine may only be used by the thread that made it.
class Evaluator : public QObject
{
    Q_OBJECT

public:
    Evaluator();
    ~Evaluator() override; // waits for the thread; quit it first

    quint64 pendingCount() const { return m_pendingCount.load(); }
    int evaluationsSinceCollect() const { return m_evaluationsSinceCollect.load(); }

signals:
    void evaluate_signal(vek::workflow::EvaluationInfo *in_info);

public slots:
    void evaluate_slot(vek::workflow::EvaluationInfo *in_info);
    void ready_slot();
    void finished_slot();

private:
    friend class EvaluationPool;

    QThread m_thread;
    QJSEngine *m_engine = nullptr;
    std::atomic<int> m_evaluationsSinceCollect { 0 };
    std::atomic<quint64> m_pendingCount { 0 };
    // Qt's blocking hand-off orders the request and its result; these make that visible to
    // ThreadSanitizer, which cannot see inside a Qt not built for it.
    std::atomic<quint64> m_completed { 0 };
    // Set by the pool before the thread starts.
    EvaluationWatchdog *m_watchdog = nullptr;
    int m_watchdogSlot = 0;
    std::function<void()> m_ready; // called on the thread once the engine exists
};

} // namespace vek::workflow
