#pragma once

#include "common/log/logoutput.h"

#include <QString>

#include <memory>

namespace vek::platform {
class LocalSyslogClient;
}

namespace Log {

// Sends lines to the local syslog daemon, daemon facility, with the application's name as identity.
// A daemon that is missing or busy costs the line, never a wait.
class SyslogOutput : public LogOutput
{
public:
    explicit SyslogOutput(std::unique_ptr<LogFormatter> formatter, const QString &socketPath = QString());
    ~SyslogOutput() override;

protected:
    void writeLine(qint32 level, const QString &line) override;

private:
    const std::unique_ptr<vek::platform::LocalSyslogClient> m_client;
    const QString m_ident;
    const qint64 m_pid;
};

} // namespace Log
