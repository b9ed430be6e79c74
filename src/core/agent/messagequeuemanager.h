#pragma once

#include "common/base/extensionapi.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

namespace vek::Extension {
class ExtensionManager;
}

namespace vek::workflow {
class WorkflowManager;
}

namespace vek::core {

// The client of the message-broker module "mqrb": books the module's two message events, asks it to start
// delivering, and runs every delivered message as a workflow through the workflow manager.
class MessageQueueManager : public QObject
{
    Q_OBJECT

public:
    explicit MessageQueueManager(const QVariantMap &configuration);
    ~MessageQueueManager() override;

    // A copy of the module configuration, for the host's set-up request.
    QVariantMap configuration() const;

    // Keeps both (neither owned) and registers with the module; false, with an ERROR naming the failing
    // step, when the registration fails. The client counts as initialised either way.
    bool init(Extension::ExtensionManager *host, workflow::WorkflowManager *workflowManager);
    bool isInitialised() const { return m_initialised; }

    // Method call of "mqrb": a reply without "rc" succeeds; a negative one adds "error_rc" to the output.
    static bool invoke(
        Extension::ExtensionManager *host, quint16 mid, const QVariantMap &input, QVariantMap *output, QString *error);
    // Event booking of "mqrb": a reply without "rc" fails.
    static bool book(Extension::ExtensionManager *host, kvs_notify_t callback, void *context, quint16 event,
        const QVariantMap &input, QString *error);

private:
    bool registerWithModule();
    // Runs on the module's thread; the record stays the module's, the context is the booking token.
    static void onModuleMessage(const QVariantMap *record, void *context);
    static void onMessage(workflow::WorkflowManager *workflowManager, const QVariantMap &record);

    Extension::ExtensionManager *m_extensionManager = nullptr;
    workflow::WorkflowManager *m_workflowManager = nullptr;
    const QVariantMap m_configuration;
    bool m_initialised = false;
    // What the module's bookings carry instead of this, as they outlive the client; 0 before booking.
    quintptr m_bookingToken = 0;
};

} // namespace vek::core
