/*
 * Reports events through syslog(3), turning the event type into a priority and dropping the event
 * id. Sinks come from createDefault(), which prefers a factory set beforehand. A sink has to be
 * registered before its reports go out, and registered sinks share one counted openlog()
 * registration and hence one identity.
 */
#include "common/platform/eventlogsink.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <syslog.h>

namespace vek::platform {

namespace {

// openlog() and closelog() act on the whole process and openlog() keeps the identity pointer, so the
// sinks share one registration: the first opens it, the last closes it, and the text stays alive.
struct SyslogRegistration
{
    QMutex mutex;
    int users = 0;
    QByteArray identity;
};

SyslogRegistration &registration()
{
    static SyslogRegistration *const shared = new SyslogRegistration; // outlives static destructors
    return *shared;
}

int syslogPriority(EventLogSink::EventType type)
{
    switch (type) {
    case EventLogSink::EventType::Error:
        return LOG_ERR;
    case EventLogSink::EventType::Warning:
        return LOG_WARNING;
    case EventLogSink::EventType::Information:
        return LOG_INFO;
    case EventLogSink::EventType::Success:
        return LOG_NOTICE;
    }
    // Reached only by a value outside the enumerators, which is logged as an error.
    return LOG_ERR;
}

class SyslogEventLogSink final : public EventLogSink
{
public:
    ~SyslogEventLogSink() override { SyslogEventLogSink::deregisterSource(); }

    bool registerSource(const QString &sourceName) override
    {
        // A repeated call must not count this sink twice, since deregisterSource() takes it off
        // only once.
        if (m_registered)
            return true;
        SyslogRegistration &shared = registration();
        QMutexLocker locker(&shared.mutex);
        // With one sink registered, a second raises the count to 2 and its sourceName is ignored;
        // the first identity stays in use.
        if (shared.users++ == 0) {
            shared.identity = sourceName.toUtf8();
            ::openlog(shared.identity.constData(), LOG_PID, LOG_DAEMON);
        }
        m_registered = true;
        return true;
    }

    void report(EventType type, quint32, const QByteArray &text) override
    {
        // The text is passed as an argument, so percent signs in it are not read as conversions;
        // it ends at its first null byte.
        if (m_registered)
            ::syslog(LOG_DAEMON | syslogPriority(type), "%s", text.constData());
    }

    void deregisterSource() override
    {
        if (!m_registered)
            return;
        m_registered = false;
        SyslogRegistration &shared = registration();
        QMutexLocker locker(&shared.mutex);
        if (--shared.users == 0)
            ::closelog();
    }

private:
    bool m_registered = false;
};

struct DefaultFactory
{
    QMutex mutex;
    std::function<std::unique_ptr<EventLogSink>()> factory;
};

DefaultFactory &defaultFactory()
{
    static DefaultFactory shared;
    return shared;
}

} // namespace

std::unique_ptr<EventLogSink> EventLogSink::createDefault()
{
    DefaultFactory &shared = defaultFactory();
    QMutexLocker locker(&shared.mutex);
    // The factory runs with the mutex held, so it must not call createDefault() or
    // setDefaultFactory() itself: QMutex is not recursive.
    if (shared.factory)
        return shared.factory();
    return std::make_unique<SyslogEventLogSink>();
}

void EventLogSink::setDefaultFactory(std::function<std::unique_ptr<EventLogSink>()> factory)
{
    DefaultFactory &shared = defaultFactory();
    QMutexLocker locker(&shared.mutex);
    shared.factory = std::move(factory);
}

QString EventLogSink::serviceName()
{
    // Qt falls back to the program's file name when the application sets no name.
    const QString name = QCoreApplication::applicationName();
    if (!name.isEmpty())
        return name;
    return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
}

} // namespace vek::platform
