#pragma once

#include "common/workflow/evaluationinfo.h"

#include <QHash>
#include <QJSValue>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

class QJSEngine;

namespace vek::workflow {

class EvaluationWatchdog;

// One script-engine thread of the evaluation pool. The engine is created on that thread when it starts
// and deleted there when it finishes, since an engine may only be used by the thread that made it.
// Callers put their evaluations on the evaluator's queue and wait there for the result: no event loop
// sits between a caller and the engine.
class Evaluator
{
public:
    // Starts the thread; waitUntilReady() returns once its engine exists.
    Evaluator(EvaluationWatchdog *watchdog, int watchdogSlot);
    ~Evaluator(); // serves what is queued, then deletes the engine and joins the thread

    Evaluator(const Evaluator &) = delete;
    Evaluator &operator=(const Evaluator &) = delete;

    void waitUntilReady();
    // Blocks until info->result is set; never call it from an evaluator's thread.
    void evaluate(EvaluationInfo *info);

    quint64 pendingCount() const { return m_pendingCount.load(); }
    int evaluationsSinceCollect() const { return m_evaluationsSinceCollect.load(); }

private:
    friend class EvaluationPool;

    // Shared by its caller and the evaluator, so the evaluator can wake the caller after letting go of
    // the lock: woken under it, the caller would only wait for the lock, which cost the pool half again
    // a bare hand-off's time (bench/workflow/run.sh).
    struct Request
    {
        EvaluationInfo *info = nullptr;
        bool done = false;
        std::condition_variable answered; // only its caller waits here
    };

    // An expression compiled once into a function of its variables.
    struct Compiled
    {
        QStringList names; // the parameters, in the order of the variables
        QJSValue function; // undefined: not a lone expression, evaluated as a script each time
    };

    void serve();
    void evaluateOnThread(EvaluationInfo &info);
    const Compiled &compiled(const EvaluationInfo &info);
    QJSValue compile(const QString &expression, const QStringList &names);
    QJSValue callCompiled(const Compiled &compiled, const EvaluationInfo &info, bool &thrown, QJSValue &error);
    QJSValue evaluateAsScript(const EvaluationInfo &info, bool &thrown, QJSValue &error);

    // Shared with the callers, under m_mutex.
    std::mutex m_mutex;
    std::condition_variable m_work; // a request was queued, or the evaluator is to stop
    std::condition_variable m_started; // the engine is ready
    std::deque<std::shared_ptr<Request>> m_queue;
    bool m_ready = false;
    bool m_stop = false;

    std::atomic<int> m_evaluationsSinceCollect { 0 };
    std::atomic<quint64> m_pendingCount { 0 };
    EvaluationWatchdog *const m_watchdog;
    const int m_watchdogSlot;

    // The evaluator's thread only.
    QJSEngine *m_engine = nullptr;
    QJSValue m_global;
    QJSValue m_functionConstructor; // taken before any expression could replace the global
    QHash<QString, Compiled> m_compiled; // by expression text

    std::thread m_thread; // last: starts once everything above exists
};

} // namespace vek::workflow
