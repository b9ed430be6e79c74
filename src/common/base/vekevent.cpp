/*
 * Builds named events and hands them to Qt's event queue, and defines the name constants that
 * posters and receivers share.
 */
#include "common/base/vekevent.h"

#include <QCoreApplication>

#include <utility>

namespace vek {

// Changing the event type stops the build here instead of silently slipping past the hosts'
// filters.
static_assert(VEKEvent::EventType == 1000, "hosts filter internal events by this number");

VEKEvent::VEKEvent(const QString &name, QVariantMap data)
    : QEvent(EventType)
    , name(name)
    , data(std::move(data))
{
}

VEKEvent::~VEKEvent() = default;

void postVEKEvent(QObject *receiver, QObject *sender, const QString &name, QVariantMap data)
{
    auto *event = new VEKEvent(name, std::move(data));
    // Topic and sender must be set before the post: after it, the receiver's thread may handle and
    // delete the event at once.
    event->topic = name;
    event->sender = sender;
    QCoreApplication::postEvent(receiver, event, Qt::NormalEventPriority);
}

namespace event {
// A namespace-level const is normally private to its source file; the extern declarations in the
// header make these linkable, so a new name needs an entry in both places.
const QString CloudQuarantinedFile = QStringLiteral("EVENT_CLOUD_QUARANTINED_FILE");
const QString UpdateCloudProcesses = QStringLiteral("EVENT_UPDATE_CLOUD_PROCESSES");
const QString TestEngine = QStringLiteral("EVENT_TEST_ENGINE");
const QString TestDatabase = QStringLiteral("EVENT_TEST_DATABASE");
const QString UpdateEngine = QStringLiteral("EVENT_UPDATE_ENGINE");
const QString RemoveEngine = QStringLiteral("EVENT_REMOVE_ENGINE");
const QString ReportStatisticInfo = QStringLiteral("EVENT_REPORT_STATISTIC_INFO");
const QString ReloadEngineConfig = QStringLiteral("EVENT_RELOAD_ENGINE_CONFIG");
const QString UpdateSandboxProcesses = QStringLiteral("EVENT_UPDATE_SANDBOX_PROCESSES");
const QString SandboxQuarantinedFile = QStringLiteral("EVENT_SANDBOX_QUARANTINED_FILE");
const QString ImportConfigIgnition = QStringLiteral("IMPORT_CONFIG_IGNITION");
} // namespace event

} // namespace vek
