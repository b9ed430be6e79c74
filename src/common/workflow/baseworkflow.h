#pragma once

#include "common/workflow/evaluationinfo.h"

#include <QMetaType>
#include <QRegularExpression>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <string>

#include <QWaitCondition>

namespace vek::workflow {

struct BlockConfig;
class WorkflowConfiguration;
class WorkflowContext;

// Woken (all waiters) whenever any run ends; a waiter must check again whether its run has really ended.
QWaitCondition *workflowFinishedCondition();

// The literal text of a number or bool for an expression; false for anything else, strings included,
// which reach the script as variables so that their content can never change the expression.
bool toExpressionText(const QVariant &value, QString &text);

// The script text and script variables of a transition expression: each %name% becomes the literal text
// of a number or bool, or else a script variable (dots turned into underscores) holding the value.
EvaluationInfo prepareEvaluation(
    const QString &expression, const QVariantMap &contextVariables, const QRegularExpression &variablePattern);

// One run of one workflow definition, block by block from "start", on the caller's thread.
class BaseWorkflow
{
public:
    // Loads the definition through the context's loader; the context must outlive the workflow.
    BaseWorkflow(const QString &path, WorkflowContext *context);
    virtual ~BaseWorkflow();

    // A vek::Exception that ends the run is logged and passed on.
    virtual void run();

    // method: the front-end message's method value; url: UTF-8.
    bool matchesRestTrigger(int method, const std::string &url) const;
    const QRegularExpression &urlPattern() const;
    const QString &method() const;
    const QString &url() const;
    bool restricted() const;

    WorkflowContext *context() const { return m_context; }
    const WorkflowConfiguration *configuration() const { return m_configuration; }

private:
    Q_DISABLE_COPY(BaseWorkflow)

    void runBlocks();
    QString evaluateTransitions(const BlockConfig &block);

    WorkflowContext *m_context;
    const WorkflowConfiguration *m_configuration; // owned by the loader's cache
    QRegularExpression m_variablePattern;
};

} // namespace vek::workflow

// The run stores workflowFinishedCondition() under "_wf_finished_wait_condition".
Q_DECLARE_METATYPE(QWaitCondition *)
