/*
 * Runs a workflow definition as a chain of blocks. For each block id the loop fetches the
 * configuration, has the registry create the block, runs it and picks the next id: from the
 * transitions after a success, from the error target after a failure. An empty id or an
 * interrupted thread ends the chain. Blocks exist one at a time and pass data on through the
 * context's variables, which also fill the %name% placeholders of transition expressions before
 * the evaluation pool gets them.
 */
#include "common/workflow/baseworkflow.h"

#include "common/base/exception.h"
#include "common/base/serviceregistry.h"
#include "common/log/log.h"
#include "common/workflow/baseworkflowblock.h"
#include "common/workflow/blockconfig.h"
#include "common/workflow/evaluationpool.h"
#include "common/workflow/workflowconfiguration.h"
#include "common/workflow/workflowconfigurationloader.h"
#include "common/workflow/workflowcontext.h"
#include "common/workflow/workflowexception.h"
#include "common/workflow/workflowlog.h"

#include <QThread>
#include <QWaitCondition>

#include <cmath>
#include <memory>

namespace vek::workflow {

namespace {

const QString Category = QStringLiteral("common.workflow");
const QString StartBlock = QStringLiteral("start");

// Compiled once per process: compiling it per run was a measurable share of every REST request.
const QRegularExpression &variablePattern()
{
    static const QRegularExpression pattern = [] {
        // Capture 1 is the name without the percent signs, dots included: "%a.b%" gives "a.b",
        // while "%a.%" does not match at all.
        QRegularExpression compiled(QStringLiteral("%(\\w+(\\.\\w+)*)%"));
        compiled.optimize();
        return compiled;
    }();
    return pattern;
}

QWaitCondition finishedCondition;

const char *boolText(bool value)
{
    return value ? "true" : "false";
}

} // namespace

QWaitCondition *workflowFinishedCondition()
{
    return &finishedCondition;
}

bool toExpressionText(const QVariant &value, QString &text)
{
    bool negative = false;
    switch (value.typeId()) {
    case QMetaType::Bool:
        text = value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        return true;
    case QMetaType::Double:
    case QMetaType::Float: {
        const double number = value.toDouble();
        // "nan" and "inf" would read as names in a script.
        if (!std::isfinite(number))
            return false;
        // signbit also reports -0 as negative, which a comparison with 0 would miss, so -0 ends up
        // as "(-0)".
        negative = std::signbit(number);
        // QVariant writes -0 as "0", and 1 / -0 is not 1 / 0.
        text = negative && number == 0 ? QStringLiteral("-0") : value.toString();
        break;
    }
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::UChar:
        text = value.toString();
        negative = text.startsWith(QLatin1Char('-'));
        break;
    default:
        return false;
    }
    // Bare, "%a%-%b%" with b = -1 would read "3--1", which does not parse.
    if (negative)
        text = QLatin1Char('(') + text + QLatin1Char(')');
    return true;
}

// Matches are taken from the untouched expression while the replacements go into the copy in info.
// Each replacement covers all occurrences of its placeholder, so a later match of the same name
// finds nothing left to change. With a.b = "x" and n = -2, "%a.b% == %n%" becomes "a_b == (-2)"
// and the script variable a_b holds "x".
EvaluationInfo prepareEvaluation(
    const QString &expression, const QVariantMap &contextVariables, const QRegularExpression &variablePattern)
{
    EvaluationInfo info { expression, QVariantMap(), false };
    auto matches = variablePattern.globalMatch(expression);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        const QString placeholder = match.captured(0);
        const QString name = match.captured(1);
        const QVariant value = contextVariables.value(name);
        QString text;
        if (toExpressionText(value, text)) {
            info.expression.replace(placeholder, text);
        } else {
            QString scriptName = name;
            scriptName.replace(QLatin1Char('.'), QLatin1Char('_'));
            // A name the context does not know arrives here as an invalid value and becomes an
            // empty string, so the script still finds the variable defined.
            info.variables.insert(scriptName, value.isNull() ? QVariant(QString()) : value);
            info.expression.replace(placeholder, scriptName);
        }
    }
    return info;
}

BaseWorkflow::BaseWorkflow(const QString &path, WorkflowContext *context)
    : m_context(context)
    , m_configuration(context->loader()->load(path))
{
}

BaseWorkflow::~BaseWorkflow() = default;

void BaseWorkflow::run()
{
    VEK_LOG_DEBUG(360, Category, "Executing Workflow", { "workflow_id", currentWorkflowId() },
        { "name", m_configuration->name() });
    // Must be set before runBlocks(), because evaluateTransitions() reads the member.
    m_variablePattern = variablePattern();
    try {
        runBlocks();
    } catch (const Exception &e) {
        // Waiters are woken on this path too, before the exception leaves, so that a failed run
        // does not keep them asleep.
        finishedCondition.wakeAll();
        VEK_LOG_DEBUG(89, Category, "Error happend in workflow run", { "workflow_id", currentWorkflowId() },
            { "error", e.message() });
        throw;
    }
    finishedCondition.wakeAll();
}

void BaseWorkflow::runBlocks()
{
    VEK_LOG_DEBUG(91, Category, "Start workflow", { "workflow_id", currentWorkflowId() });
    QString currentId = StartBlock;
    // Set before the first block runs, so every block of the run can find the condition.
    m_context->setVariable(
        QStringLiteral("_wf_finished_wait_condition"), QVariant::fromValue<QWaitCondition *>(&finishedCondition));

    // Holds the outcome of the latest block only: a run whose first block fails but whose error
    // target then succeeds ends with true.
    bool success = false;
    while (!currentId.isEmpty()) {
        const BlockConfig *record = m_configuration->block(currentId);
        if (!record)
            throw WorkflowException(QStringLiteral("Workflow block '%1' not found").arg(currentId));
        const BlockRegistry *registry = m_context->blockRegistry();
        std::unique_ptr<BaseWorkflowBlock> block(registry ? createBlock(*registry, record->type, m_context) : nullptr);
        // A context without a registry ends here as well, just like an unknown type.
        if (!block)
            throw WorkflowException(QStringLiteral("Block type '%1' not registered").arg(record->type));
        VEK_LOG_DEBUG(92, Category, "Start workflow block", { "workflow_id", currentWorkflowId() }, { "id", currentId },
            { "name", record->type });

        success = block->run(record->options);
        // The block is destroyed before the transitions are evaluated; what the next step needs
        // must be in the context's variables by then.
        block.reset();

        const QString finishedId = currentId;
        // Either target may be empty, which ends the loop normally.
        currentId = success ? evaluateTransitions(*record) : record->errorTarget;
        VEK_LOG_DEBUG(95, Category, "Workflow block finished", { "workflow_id", currentWorkflowId() },
            { "success", boolText(success) }, { "id", finishedId }, { "nextId", currentId });

        // Leaves the loop without an exception, so the result below is still stored even though a
        // next block may have been chosen.
        if (isCurrentWorkInterrupted())
            break;
    }
    m_context->setVariable(QStringLiteral("workflow.result"), success);
}

// Each expression is prepared from the variables as they are now, including those the finished
// block has set. The pool is looked up inside the loop, so a block without transitions goes
// straight to its default target and needs no pool.
QString BaseWorkflow::evaluateTransitions(const BlockConfig &block)
{
    // QMap keeps the expressions in ascending text order: the first true one wins.
    for (auto it = block.transitions.cbegin(); it != block.transitions.cend(); ++it) {
        EvaluationInfo info = prepareEvaluation(it.key(), m_context->variables(), m_variablePattern);
        ServiceRegistry *services = m_context->serviceRegistry();
        EvaluationPool *pool = services ? services->get<EvaluationPool>() : nullptr;
        if (!pool)
            throw WorkflowException(QStringLiteral("Evaluation pool missing"));
        // The pool fills info in place; result starts as false, so a transition is taken only if
        // the evaluator sets it to true.
        pool->evaluate(&info);
        VEK_LOG_DEBUG(96, Category, "Evaluated expression", { "workflow_id", currentWorkflowId() },
            { "originalExpression", it.key() }, { "expression", info.expression },
            { "variables", debugText(info.variables) }, { "isOk", boolText(info.result) },
            { "transitionId", it.value() });
        if (info.result)
            return it.value();
    }
    return block.defaultTarget;
}

bool BaseWorkflow::matchesRestTrigger(int method, const std::string &url) const
{
    return m_configuration->matchesRestTrigger(method, url);
}

const QRegularExpression &BaseWorkflow::urlPattern() const
{
    return m_configuration->urlPattern();
}

const QString &BaseWorkflow::method() const
{
    return m_configuration->method();
}

const QString &BaseWorkflow::url() const
{
    return m_configuration->url();
}

bool BaseWorkflow::restricted() const
{
    return m_configuration->restricted();
}

} // namespace vek::workflow
