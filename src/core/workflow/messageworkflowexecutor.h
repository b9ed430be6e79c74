#pragma once

#include "common/workflow/workflowexecutor.h"

#include <QMap>
#include <QString>
#include <QVariantMap>

namespace vek::workflow {
class WorkflowFactory;
}

namespace vek::core {

// The workflow definition that handles each message kind; other kinds have none.
extern const QMap<quint16, QString> messageQueueWorkflows;

// Runs the workflow of one message-queue message on a thread of its own. There is no REST channel and
// nothing is answered: what happens to the message is up to the workflow's blocks.
class MessageWorkflowExecutor : public workflow::WorkflowExecutor
{
    Q_OBJECT

public:
    // The message's identifiers go into the run's variables over the extra variables.
    MessageWorkflowExecutor(
        const QVariantMap &message, const workflow::WorkflowFactory *factory, const QVariantMap &extraVariables);
    ~MessageWorkflowExecutor() override;

protected:
    bool prepare() override;

private:
    const workflow::WorkflowFactory *m_factory;
    quint16 m_mid;
    quint16 m_channelId;
    quint64 m_messageId;
};

} // namespace vek::core
