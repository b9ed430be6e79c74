#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <memory>

namespace vek::platform {

// The system's event log as the service reports to it: a named source, and events with a type and an
// id. On Linux the events go to syslog(3) with the service's name as identity; tests use a recording
// sink.
class EventLogSink
{
public:
    enum class EventType : quint16 {
        Success = 0,
        Error = 1,
        Warning = 2,
        Information = 4,
    };

    virtual ~EventLogSink() = default;

    // False when the event log refuses the source.
    virtual bool registerSource(const QString &sourceName) = 0;
    // Reports one event with one text; the outcome is not looked at.
    virtual void report(EventType type, quint32 eventId, const QByteArray &text) = 0;
    virtual void deregisterSource() = 0;

    // The event log of this machine, or what a test has put in its place.
    static std::unique_ptr<EventLogSink> createDefault();
    // For tests: makes createDefault() use the factory; an empty one restores the machine's event log.
    static void setDefaultFactory(std::function<std::unique_ptr<EventLogSink>()> factory);
    // One stable name of the running service, used as the event source.
    static QString serviceName();
};

} // namespace vek::platform
