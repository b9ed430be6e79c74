#pragma once

#include "common/log/logoutput.h"
#include "common/platform/eventlogsink.h"

#include <memory>

namespace Log {

// Reports lines to the system's event log under the service's name, one event per line, with the
// event type and id of the record's level.
class WinEventLogOutput : public LogOutput
{
public:
    struct Event
    {
        vek::platform::EventLogSink::EventType type;
        quint32 id;
    };

    // Registers with the machine's event log. Throws Log::LoggerException when it refuses.
    explicit WinEventLogOutput(std::unique_ptr<LogFormatter> formatter);
    WinEventLogOutput(std::unique_ptr<LogFormatter> formatter, std::unique_ptr<vek::platform::EventLogSink> sink,
        const QString &sourceName);
    ~WinEventLogOutput() override;

    static Event eventFor(qint32 level);

protected:
    void writeLine(qint32 level, const QString &line) override;
    void close() override;

private:
    std::unique_ptr<vek::platform::EventLogSink> m_sink;
    bool m_registered = false;
};

} // namespace Log
