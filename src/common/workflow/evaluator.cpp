#include "common/workflow/evaluator.h"

#include "common/log/log.h"
#include "common/workflow/evaluationwatchdog.h"

#include <QJSEngine>
#include <QJSManagedValue>
#include <QList>
#include <QPair>
#include <QStringList>

#include <algorithm>
#include <utility>

namespace vek::workflow {

namespace {

const QString Category = QStringLiteral("common.workflow");
constexpr int CollectEvery = 500;
constexpr int CompiledLimit = 1000;

bool isIdentifierStart(QChar c)
{
    return c.isLetter() || c == u'_' || c == u'$';
}

bool isIdentifier(const QString &name)
{
    return !name.isEmpty() && isIdentifierStart(name.front())
        && std::all_of(name.cbegin(), name.cend(), [](QChar c) { return isIdentifierStart(c) || c.isDigit(); });
}

// A statement that begins with these is no expression even where the rest would parse as one.
bool startsLikeAnExpression(const QString &text)
{
    qsizetype begin = 0;
    while (begin < text.size() && text.at(begin).isSpace())
        ++begin;
    if (begin == text.size() || text.at(begin) == u'{' || text.at(begin) == u'/')
        return false;
    qsizetype end = begin;
    while (end < text.size() && (isIdentifierStart(text.at(end)) || text.at(end).isDigit()))
        ++end;
    const QStringView word = QStringView(text).mid(begin, end - begin);
    return word != u"function" && word != u"class" && word != u"let" && word != u"async";
}

} // namespace

Evaluator::Evaluator(EvaluationWatchdog *watchdog, int watchdogSlot)
    : m_watchdog(watchdog)
    , m_watchdogSlot(watchdogSlot)
    , m_thread([this] { serve(); })
{
}

Evaluator::~Evaluator()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_work.notify_one();
    m_thread.join();
}

void Evaluator::waitUntilReady()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_started.wait(lock, [this] { return m_ready; });
}

void Evaluator::evaluate(EvaluationInfo *info)
{
    const auto request = std::make_shared<Request>();
    request->info = info;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(request);
    }
    // Outside the lock, or the evaluator would wake only to wait for it.
    m_work.notify_one();
    std::unique_lock<std::mutex> lock(m_mutex);
    request->answered.wait(lock, [&request] { return request->done; });
}

void Evaluator::serve()
{
    m_engine = new QJSEngine();
    // Held for the engine's life: the engine frees a page of its handle storage each time the last
    // handle on it goes, and takes a new one for the next.
    m_global = m_engine->globalObject();
    m_functionConstructor = m_global.property(QStringLiteral("Function"));

    std::unique_lock<std::mutex> lock(m_mutex);
    m_ready = true;
    m_started.notify_all();
    for (;;) {
        m_work.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        if (m_queue.empty())
            break;
        const std::shared_ptr<Request> request = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        evaluateOnThread(*request->info);
        lock.lock();
        request->done = true;
        lock.unlock();
        // Our share of the request keeps its condition alive should the caller return at once.
        request->answered.notify_one();
        lock.lock();
    }
    lock.unlock();

    m_compiled.clear();
    m_functionConstructor = QJSValue();
    m_global = QJSValue();
    m_engine->collectGarbage();
    delete m_engine;
    m_engine = nullptr;
}

void Evaluator::evaluateOnThread(EvaluationInfo &info)
{
    const Compiled &entry = compiled(info);
    bool thrown = false;
    QJSValue error;
    m_watchdog->begin(m_watchdogSlot, m_engine);
    const QJSValue value = entry.function.isCallable() ? callCompiled(entry, info, thrown, error)
                                                       : evaluateAsScript(info, thrown, error);
    const bool interrupted = m_watchdog->end(m_watchdogSlot);

    // A script that threw, whatever it threw, or was stopped must not take its branch.
    if (interrupted) {
        info.result = false;
        VEK_LOG_WARNING(
            2661, Category, "Expression evaluation exceeded its time limit", { "expression", info.expression });
    } else if (thrown || value.isError()) {
        info.result = false;
        VEK_LOG_WARNING(2662, Category, "Expression evaluation failed", { "expression", info.expression },
            { "error", (thrown ? error : value).toString() });
    } else {
        info.result = value.toBool();
    }

    if (m_evaluationsSinceCollect.fetch_add(1) + 1 >= CollectEvery) {
        m_engine->collectGarbage();
        m_evaluationsSinceCollect.store(0);
    }
}

const Evaluator::Compiled &Evaluator::compiled(const EvaluationInfo &info)
{
    const auto found = m_compiled.constFind(info.expression);
    if (found != m_compiled.cend() && found->names.size() == info.variables.size()
        && std::equal(found->names.cbegin(), found->names.cend(), info.variables.keyBegin()))
        return *found;

    // Numbers are pasted into the texts, so their number has no bound of its own.
    if (m_compiled.size() >= CompiledLimit)
        m_compiled.clear();
    const QStringList names = info.variables.keys();
    return *m_compiled.insert(info.expression, { names, compile(info.expression, names) });
}

// Only a lone expression keeps its meaning as the value a function returns; anything else (several
// statements, a block, a declaration) stays a script. Costs two parses, once per text.
QJSValue Evaluator::compile(const QString &expression, const QStringList &names)
{
    if (!startsLikeAnExpression(expression) || !std::all_of(names.cbegin(), names.cend(), isIdentifier))
        return QJSValue();
    QJSValueList arguments;
    for (const QString &name : names)
        arguments.append(QJSValue(name));
    arguments.append(QJSValue(QStringLiteral("return (") + expression + QStringLiteral("\n);")));
    const QJSValue function = m_functionConstructor.call(arguments);
    // The text must parse on its own too: "a) || (b" is one expression only between the parentheses.
    if (!function.isCallable() || m_functionConstructor.call({ QJSValue(expression) }).isError())
        return QJSValue();
    return function;
}

QJSValue Evaluator::callCompiled(const Compiled &compiled, const EvaluationInfo &info, bool &thrown, QJSValue &error)
{
    QJSValueList arguments;
    arguments.reserve(info.variables.size());
    for (const QVariant &value : info.variables)
        arguments.append(m_engine->toScriptValue(value));
    // Unlike QJSValue::call, this leaves a thrown value in the engine, where it tells itself from a result.
    const QJSValue value = QJSManagedValue(compiled.function, m_engine).call(arguments);
    if (m_engine->hasError()) {
        thrown = true;
        error = m_engine->catchError();
    }
    return value;
}

QJSValue Evaluator::evaluateAsScript(const EvaluationInfo &info, bool &thrown, QJSValue &error)
{
    // A variable may carry the name of a built-in ("Math", "JSON"): put the built-in back afterwards
    // instead of deleting it for every later evaluation of this engine.
    QList<QPair<QString, QJSValue>> shadowed;
    for (auto it = info.variables.cbegin(); it != info.variables.cend(); ++it) {
        if (m_global.hasOwnProperty(it.key()))
            shadowed.append({ it.key(), m_global.property(it.key()) });
        m_global.setProperty(it.key(), m_engine->toScriptValue(it.value()));
    }

    QStringList thrownAt;
    const QJSValue value = m_engine->evaluate(info.expression, QString(), 1, &thrownAt);
    // A stack trace means the script threw; the value is then what it threw.
    thrown = !thrownAt.isEmpty();
    error = value;

    for (auto it = info.variables.cbegin(); it != info.variables.cend(); ++it)
        m_global.deleteProperty(it.key());
    for (const auto &[name, builtIn] : std::as_const(shadowed))
        m_global.setProperty(name, builtIn);
    return value;
}

} // namespace vek::workflow
