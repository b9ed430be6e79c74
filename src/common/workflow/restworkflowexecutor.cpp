/*
 * Turns a front-end connection into a workflow run with its variables set. prepare() wraps the
 * socket in a channel, receives one message and asks the factory for a workflow that fits its
 * method and URL, or else for the one that handles invalid requests. Only then does the channel
 * pass to the context, after which setRequestVariables() copies the message head into variables.
 * Each path that gives up returns false, and before the handover the guard also closes the socket.
 */
#include "common/workflow/restworkflowexecutor.h"

#include "common/communication/channeltimeouts.h"
#include "common/communication/restchannel.h"
#include "common/log/log.h"
#include "common/protocol/rest/FrontendMsg.pb.h"
#include "common/workflow/baseworkflow.h"
#include "common/workflow/workflowcontext.h"
#include "common/workflow/workflowfactory.h"
#include "common/workflow/workflowlog.h"

#include <QRegularExpression>

#include <memory>

#include <unistd.h>

namespace vek::workflow {

namespace {

const QString Category = QStringLiteral("common.workflow");
const QString InvalidRequestWorkflow = QStringLiteral("invalid_rest_request.workflow");

google::protobuf::Message *newFrontendMsg()
{
    return new protocol::FrontendMsg;
}

// The length is passed along, so a zero byte inside the text does not cut it short.
QString fromUtf8(const std::string &text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// Until the context takes it, the channel is ours: a request given up closes the connection at once, so
// that neither the descriptor leaks nor the front end waits for an end of stream.
struct ChannelGuard
{
    std::unique_ptr<communication::RestChannel> channel;
    ~ChannelGuard()
    {
        // Nothing is answered on these paths, so there is nothing to drain for: close at once.
        if (channel && channel->socketDescriptor() >= 0)
            ::close(int(channel->socketDescriptor()));
    }
};

} // namespace

// The factory is kept as a plain pointer and used again in prepare(), so it must outlive that
// call.
RestWorkflowExecutor::RestWorkflowExecutor(
    socket_descriptor socketDescriptor, const WorkflowFactory *factory, const QVariantMap &extraVariables)
    : WorkflowExecutor(new WorkflowContext(factory->context()), nullptr, false)
    , m_socketDescriptor(socketDescriptor)
    , m_factory(factory)
{
    m_context->addVariables(extraVariables);
}

RestWorkflowExecutor::~RestWorkflowExecutor() = default;

bool RestWorkflowExecutor::prepare()
{
    ChannelGuard guard { std::make_unique<communication::RestChannel>(m_socketDescriptor, &newFrontendMsg) };
    const std::unique_ptr<google::protobuf::Message> received(
        guard.channel->receive(2 * communication::defaultChannelTimeout()));
    // A null result stays null through the cast, so the check below covers it. The message belongs
    // to `received`, and `head` further down refers into it, so both are valid only until
    // prepare() returns.
    const auto *message = static_cast<const protocol::FrontendMsg *>(received.get());
    if (!message) {
        VEK_LOG_DEBUG(4753, QStringLiteral("common.rest"), "RestBackend: No request arrived within the given timeout",
            { "channel", guard.channel->peerName() });
        return false;
    }
    setObjectName(QStringLiteral("WF-%1").arg(guard.channel->peerName()));
    // A stop may have been requested while receive() was blocking, so it is checked before a
    // workflow is created.
    if (isInterruptionRequested()) {
        VEK_LOG_DEBUG(4754, Category, "Workflow executor requested to stop", { "workflow_id", debugText(this) });
        return false;
    }
    const protocol::FrontendMsg_Head &head = message->head();
    m_workflow = m_factory->createForRestTrigger(m_context, head.method(), head.url());
    if (!m_workflow) {
        VEK_LOG_ERROR(1870, Category, "No workflow available for REST request.",
            { "method", QString::number(head.method()) }, { "url", fromUtf8(head.url()) });
        // The run goes on with this workflow as with a matched one, request variables included. If
        // its pattern does not match the URL, no rest.params variables are set.
        m_workflow = m_factory->createByName(m_context, InvalidRequestWorkflow);
        if (!m_workflow) {
            VEK_LOG_ERROR(1871, Category, "No workflow found to handle invalid requests");
            return false;
        }
    }
    // release() empties the guard, so from here on a false return no longer closes the socket
    // here.
    m_context->setChannel(guard.channel.release());
    if (isInterruptionRequested()) {
        VEK_LOG_DEBUG(4755, Category, "Workflow executor requested to stop", { "workflow_id", debugText(this) });
        return false;
    }
    VEK_LOG_DEBUG(37, Category, "Parsing REST request", { "workflow_id", debugText(this) });
    setRequestVariables(head, m_workflow->urlPattern());
    return true;
}

void RestWorkflowExecutor::setRequestVariables(
    const protocol::FrontendMsg_Head &head, const QRegularExpression &urlPattern)
{
    // A negative number turns into a huge unsigned one, so the single bound check covers both
    // ends: 1 gives "POST", while 5 or -1 gives an empty string.
    const auto method = size_t(head.method());
    m_context->setVariable(QStringLiteral("rest.method"),
        QString::fromLatin1(method < restMethodNames.size() ? restMethodNames[method] : ""));
    const QString url = fromUtf8(head.url());
    m_context->setVariable(QStringLiteral("rest.url"), url);
    for (const auto &pair : head.headers())
        m_context->setVariable(QStringLiteral("rest.header.") + fromUtf8(pair.key()), fromUtf8(pair.value()));
    for (const auto &pair : head.query_parameters())
        m_context->setVariable(QStringLiteral("rest.query.") + fromUtf8(pair.key()), fromUtf8(pair.value()));
    // A pattern without groups has no parameters to give, so it is not run again.
    const QRegularExpressionMatch match
        = urlPattern.captureCount() > 0 ? urlPattern.match(url) : QRegularExpressionMatch();
    if (match.hasMatch()) {
        // Group 0 is the whole match, so parameters count from 1. Trailing groups that captured
        // nothing get no variable: with "^/jobs/(\d+)(/log)?$", the URL "/jobs/7" sets
        // rest.params.1 to "7" and leaves rest.params.2 unset.
        for (int n = 1; n <= match.lastCapturedIndex(); ++n)
            m_context->setVariable(QStringLiteral("rest.params.%1").arg(n), match.captured(n));
    }
    const QString source = fromUtf8(head.source());
    m_context->setVariable(QStringLiteral("source"), source);
    VEK_LOG_DEBUG(69, Category, "Parsed source address", { "source", source });
}

} // namespace vek::workflow
