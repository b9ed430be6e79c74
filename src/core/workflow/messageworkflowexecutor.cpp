/*
 * Turns one queue message into a workflow run. The constructor copies the message's identifiers
 * into a new context made from the factory's; prepare() then looks up the workflow name by message
 * kind and has the factory create the workflow on that context. The factory is kept as a plain
 * pointer and used again in prepare(), so it must live until then.
 */
#include "core/workflow/messageworkflowexecutor.h"

#include "common/log/debugtext.h"
#include "common/log/log.h"
#include "common/workflow/baseworkflow.h"
#include "common/workflow/workflowcontext.h"
#include "common/workflow/workflowfactory.h"

namespace vek::core {

namespace {

const QString Category = QStringLiteral("core.workflow");

} // namespace

const QMap<quint16, QString> messageQueueWorkflows {
    { 3101, QStringLiteral("filescan_message.workflow") },
};

// A missing or non-numeric identifier reads as 0, and kind 0 has no workflow. A "mid" of 68637
// (65536 + 3101) is cut to 3101 and so selects the workflow of 3101.
MessageWorkflowExecutor::MessageWorkflowExecutor(
    const QVariantMap &message, const workflow::WorkflowFactory *factory, const QVariantMap &extraVariables)
    : WorkflowExecutor(new workflow::WorkflowContext(factory->context()), nullptr, false)
    , m_factory(factory)
    // The broker's kinds and channels are 16-bit: larger values keep their low bits.
    , m_mid(quint16(message.value(QStringLiteral("mid")).toUInt()))
    , m_channelId(quint16(message.value(QStringLiteral("channel_id")).toUInt()))
    , m_messageId(message.value(QStringLiteral("message_id")).toULongLong())
{
    // Goes in first, so that the message's own values set below win over extra variables of the
    // same name.
    m_context->addVariables(extraVariables);
    m_context->setVariable(QStringLiteral("channel_id"), int(m_channelId));
    m_context->setVariable(QStringLiteral("message_id"), qulonglong(m_messageId));
    m_context->setVariable(QStringLiteral("redelivered"), message.value(QStringLiteral("redelivered")).toBool());
    // A message without "data", or without "data_id" in it, gives an empty text here.
    m_context->setVariable(QStringLiteral("data_id"),
        message.value(QStringLiteral("data")).toMap().value(QStringLiteral("data_id")).toString());
    m_context->setVariable(QStringLiteral("activated_by"), QStringLiteral("message_queue"));
}

MessageWorkflowExecutor::~MessageWorkflowExecutor() = default;

bool MessageWorkflowExecutor::prepare()
{
    setObjectName(QStringLiteral("WF-M-%1-%2").arg(m_channelId).arg(m_messageId));
    if (isInterruptionRequested()) {
        VEK_LOG_DEBUG(4957, Category, "Workflow executor requested to stop", { "workflow_id", Log::debugText(this) });
        return false;
    }
    // An unlisted kind looks up as a null name.
    m_workflow = m_factory->createByName(m_context, messageQueueWorkflows.value(m_mid));
    if (!m_workflow) {
        VEK_LOG_ERROR(
            4958, Category, "No workflow available for message queue request.", { "mid", QString::number(m_mid) });
        return false;
    }
    // Asked again because a stop request may arrive while the workflow is being created.
    if (isInterruptionRequested()) {
        VEK_LOG_DEBUG(4959, Category, "Workflow executor requested to stop", { "workflow_id", Log::debugText(this) });
        return false;
    }
    VEK_LOG_DEBUG(4960, Category, "Parsing message headers", { "workflow_id", Log::debugText(this) });
    return true;
}

} // namespace vek::core
