/*
 * Connects the "mqrb" module to the workflow manager: init stores the host and the manager, books
 * the message events and then asks the module to start delivering. From then on control comes from
 * the module: its callback carries a booking token, bookingtokens turns the token into the client,
 * and the record becomes a new workflow executor. The token is created before the first booking
 * and given up in the destructor, so a late callback holds a number and not a dangling pointer.
 */
#include "core/agent/messagequeuemanager.h"

#include "common/log/log.h"
#include "common/workflow/workflowmanager.h"
#include "core/agent/bookingtokens.h"
#include "core/agent/modulecall.h"
#include "core/workflow/messageworkflowexecutor.h"

namespace vek::core {

namespace {

const QString Module = QStringLiteral("mqrb");

constexpr quint16 MessageEvents[] = { 3101, 3102 };
constexpr quint16 StartDeliveringMid = 11;

} // namespace

MessageQueueManager::MessageQueueManager(const QVariantMap &configuration)
    : m_configuration(configuration)
{
}

MessageQueueManager::~MessageQueueManager()
{
    if (m_bookingToken)
        bookingtokens::forget(m_bookingToken);
}

QVariantMap MessageQueueManager::configuration() const
{
    return m_configuration;
}

bool MessageQueueManager::init(Extension::ExtensionManager *host, workflow::WorkflowManager *workflowManager)
{
    m_extensionManager = host;
    m_workflowManager = workflowManager;
    const bool registered = registerWithModule();
    m_initialised = true;
    return registered;
}

bool MessageQueueManager::registerWithModule()
{
    // A repeated init reuses the token, so earlier and later bookings lead to the same client.
    if (!m_bookingToken)
        m_bookingToken = bookingtokens::add(this);
    void *const context = reinterpret_cast<void *>(m_bookingToken);
    QString error;
    QString step;
    // Booking comes before the start call, so delivery is not requested until both events have a
    // callback. The first failure ends the loop: if 3101 is refused, 3102 is not tried and step
    // reads "book event 3101".
    for (const quint16 event : MessageEvents) {
        if (!book(m_extensionManager, &MessageQueueManager::onModuleMessage, context, event, QVariantMap(), &error)) {
            step = QStringLiteral("book event %1").arg(event);
            break;
        }
    }
    if (step.isEmpty()) {
        QVariantMap output;
        if (invoke(m_extensionManager, StartDeliveringMid, QVariantMap(), &output, &error))
            return true;
        step = QStringLiteral("invoke method %1").arg(StartDeliveringMid);
    }
    VEK_LOG_ERROR(4728, QStringLiteral("core.config"), "Failed to register with message queue module", { "step", step },
        { "error", error });
    return false;
}

bool MessageQueueManager::invoke(
    Extension::ExtensionManager *host, quint16 mid, const QVariantMap &input, QVariantMap *output, QString *error)
{
    return modulecall::invoke(host, Module, mid, input, output, error);
}

bool MessageQueueManager::book(Extension::ExtensionManager *host, kvs_notify_t callback, void *context, quint16 event,
    const QVariantMap &input, QString *error)
{
    // The final true keeps an exception's text, so a booking that throws still gives
    // registerWithModule a reason to log.
    static const modulecall::BookRule rule { Module, QStringLiteral("event"), -1, true };
    return modulecall::book(host, rule, callback, context, event, input, error);
}

void MessageQueueManager::onModuleMessage(const QVariantMap *record, void *context)
{
    bookingtokens::withClient(context,
        [record](void *client) { onMessage(static_cast<MessageQueueManager *>(client)->m_workflowManager, *record); });
}

void MessageQueueManager::onMessage(workflow::WorkflowManager *workflowManager, const QVariantMap &record)
{
    // Nothing listens for the executor's end: the manager deletes it on its pool thread once the run is over,
    // and this thread, the module's, runs no event loop.
    workflowManager->startExecutor(
        new MessageWorkflowExecutor(record, workflowManager->workflowFactory(), workflowManager->extraVariables()));
}

} // namespace vek::core
