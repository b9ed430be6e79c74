#pragma once

#include <QEvent>
#include <QString>
#include <QVariantMap>

class QObject;

namespace vek {

// An internal event: a named notice with values that a service posts to the host's receiver, which runs
// the workflow whose internal trigger names it.
class VEKEvent : public QEvent
{
public:
    static constexpr QEvent::Type EventType = QEvent::Type(QEvent::User); // 1000

    explicit VEKEvent(const QString &name, QVariantMap data = QVariantMap());
    ~VEKEvent() override;

    QString name;
    QVariantMap data;
    QObject *sender = nullptr; // not owned
    QString topic; // a copy of the name, set by whoever posts the event
};

// Builds an event, sets its topic and sender and posts it to the receiver at normal priority; the event
// queue owns and deletes it. Callable from any thread.
void postVEKEvent(QObject *receiver, QObject *sender, const QString &name, QVariantMap data = QVariantMap());

// The names of internal events.
namespace event {
extern const QString CloudQuarantinedFile;
extern const QString UpdateCloudProcesses;
extern const QString TestEngine;
extern const QString TestDatabase;
extern const QString UpdateEngine;
extern const QString RemoveEngine;
extern const QString ReportStatisticInfo;
extern const QString ReloadEngineConfig;
extern const QString UpdateSandboxProcesses;
extern const QString SandboxQuarantinedFile;
// Handed straight to the workflow factory by the ignition import, never posted.
extern const QString ImportConfigIgnition;
} // namespace event

} // namespace vek
