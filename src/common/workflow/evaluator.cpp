#include "common/workflow/evaluator.h"

#include "common/log/log.h"
#include "common/workflow/evaluationwatchdog.h"

#include <QJSEngine>
#include <QJSValue>
#include <QList>
#include <QPair>
#include <QStringList>

#include <utility>

namespace vek::workflow {

namespace {

const QString Category = QStringLiteral("common.workflow");
constexpr int CollectEvery = 500;

} // namespace

Evaluator::Evaluator()
{
    moveToThread(&m_thread);
    connect(&m_thread, &QThread::started, this, &Evaluator::ready_slot, Qt::QueuedConnection);
    connect(&m_thread, &QThread::finished, this, &Evaluator::finished_slot, Qt::DirectConnection);
    static const int registered = qRegisterMetaType<EvaluationInfo *>("vek::workflow::EvaluationInfo *");
    Q_UNUSED(registered)
    connect(this, &Evaluator::evaluate_signal, this, &Evaluator::evaluate_slot, Qt::BlockingQueuedConnection);
}

Evaluator::~Evaluator()
{
    m_thread.wait();
}

void Evaluator::ready_slot()
{
    m_engine = new QJSEngine();
    if (m_ready)
        m_ready();
}

void Evaluator::finished_slot()
{
    if (!m_engine)
        return;
    m_engine->collectGarbage();
    delete m_engine;
    m_engine = nullptr;
}

void Evaluator::evaluate_slot(EvaluationInfo *in_info)
{
    m_pendingCount.load(std::memory_order_acquire); // pairs with the caller's increment
    QJSValue global = m_engine->globalObject();
    // A variable may carry the name of a built-in ("Math", "JSON"): put the built-in back afterwards
    // instead of deleting it for every later evaluation of this engine.
    QList<QPair<QString, QJSValue>> shadowed;
    for (auto it = in_info->variables.cbegin(); it != in_info->variables.cend(); ++it) {
        if (global.hasOwnProperty(it.key()))
            shadowed.append({ it.key(), global.property(it.key()) });
        global.setProperty(it.key(), m_engine->toScriptValue(it.value()));
    }

    QStringList thrownAt;
    m_watchdog->begin(m_watchdogSlot, m_engine);
    const QJSValue value = m_engine->evaluate(in_info->expression, QString(), 1, &thrownAt);
    const bool interrupted = m_watchdog->end(m_watchdogSlot);

    // A stack trace means the script threw, whatever it threw; a broken expression must not take its branch.
    if (value.isError() || !thrownAt.isEmpty()) {
        in_info->result = false;
        if (interrupted) {
            VEK_LOG_WARNING(
                2661, Category, "Expression evaluation exceeded its time limit", { "expression", in_info->expression });
        } else {
            VEK_LOG_WARNING(2662, Category, "Expression evaluation failed", { "expression", in_info->expression },
                { "error", value.toString() });
        }
    } else {
        in_info->result = value.toBool();
    }

    for (auto it = in_info->variables.cbegin(); it != in_info->variables.cend(); ++it)
        global.deleteProperty(it.key());
    for (const auto &[name, value] : std::as_const(shadowed))
        global.setProperty(name, value);

    if (m_evaluationsSinceCollect.fetch_add(1) + 1 >= CollectEvery) {
        m_engine->collectGarbage();
        m_evaluationsSinceCollect.store(0);
    }
    m_completed.fetch_add(1, std::memory_order_release);
}

} // namespace vek::workflow
