/*
 * Registers a source with an event log sink at construction, reports each line as one event while
 * registered, and deregisters on close. m_registered ties these steps together: it is set only
 * after a successful registration, and without it both writing and closing do nothing.
 */
#include "common/log/wineventlogoutput.h"

#include "common/log/loggerexception.h"
#include "common/log/loglevel.h"

namespace Log {

using EventType = vek::platform::EventLogSink::EventType;

WinEventLogOutput::WinEventLogOutput(std::unique_ptr<LogFormatter> formatter)
    : WinEventLogOutput(
        std::move(formatter), vek::platform::EventLogSink::createDefault(), vek::platform::EventLogSink::serviceName())
{
}

WinEventLogOutput::WinEventLogOutput(std::unique_ptr<LogFormatter> formatter,
    std::unique_ptr<vek::platform::EventLogSink> sink, const QString &sourceName)
    : LogOutput(std::move(formatter))
    , m_sink(std::move(sink))
{
    // A null sink counts as a refusal; it is tested first, so it is never called.
    if (!m_sink || !m_sink->registerSource(sourceName))
        throw LoggerException(QStringLiteral("Can't register to event log"));
    m_registered = true;
}

WinEventLogOutput::~WinEventLogOutput()
{
    stop();
    wait();
    // An output that never ran has not closed.
    WinEventLogOutput::close();
}

// For example, Warning gives id 0x80000001, while a level without a case becomes an Error with id
// 3, the id Debug also has.
WinEventLogOutput::Event WinEventLogOutput::eventFor(qint32 level)
{
    switch (level) {
    case Debug:
        return { EventType::Success, 3 };
    case Info:
        return { EventType::Information, 0x40000000 };
    case Warning:
        return { EventType::Warning, 0x80000001 };
    case Error:
        return { EventType::Error, 0xC0000002 };
    default: // the dump level and anything unknown
        return { EventType::Error, 3 };
    }
}

void WinEventLogOutput::writeLine(qint32 level, const QString &line)
{
    if (!m_registered)
        return;
    const Event event = eventFor(level);
    m_sink->report(event.type, event.id, line.toUtf8());
}

void WinEventLogOutput::close()
{
    if (!m_registered)
        return;
    // Cleared first, so that the destructor's close() does nothing after an earlier one.
    m_registered = false;
    m_sink->deregisterSource();
}

} // namespace Log
