#pragma once

#include "common/workflow/socketdescriptor.h"
#include "common/workflow/workflowexecutor.h"

#include <QVariantMap>

#include <array>

class QRegularExpression;

namespace vek::protocol {
class FrontendMsg_Head;
}

namespace vek::workflow {

class WorkflowFactory;

// HTTP method names by the front end's method number.
inline constexpr std::array<const char *, 5> restMethodNames { "GET", "POST", "PUT", "DELETE", "HEAD" };

// Serves one connection of the front end: reads the request head, picks the workflow whose REST trigger
// matches, gives the connection to the run's context and sets the request variables.
class RestWorkflowExecutor : public WorkflowExecutor
{
    Q_OBJECT

public:
    RestWorkflowExecutor(
        socket_descriptor socketDescriptor, const WorkflowFactory *factory, const QVariantMap &extraVariables);
    ~RestWorkflowExecutor() override;

    void setRequestVariables(const protocol::FrontendMsg_Head &head, const QRegularExpression &urlPattern);

protected:
    bool prepare() override;

private:
    socket_descriptor m_socketDescriptor;
    const WorkflowFactory *m_factory;
};

} // namespace vek::workflow
