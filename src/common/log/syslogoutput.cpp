/*
 * Passes each formatted line to the local syslog client with a priority derived from its level,
 * under an identity and process id read once at construction.
 */
#include "common/log/syslogoutput.h"

#include "common/log/loglevel.h"
#include "common/platform/eventlogsink.h"
#include "common/platform/localsyslogclient.h"

#include <QCoreApplication>

namespace Log {

SyslogOutput::SyslogOutput(std::unique_ptr<LogFormatter> formatter, const QString &socketPath)
    : LogOutput(std::move(formatter))
    , m_client(std::make_unique<vek::platform::LocalSyslogClient>(
          socketPath.isEmpty() ? vek::platform::LocalSyslogClient::defaultSocketPath() : socketPath))
    , m_ident(vek::platform::EventLogSink::serviceName())
    , m_pid(QCoreApplication::applicationPid())
{
}

SyslogOutput::~SyslogOutput()
{
    // The thread has to end before m_client is destroyed, since writeLine() uses it.
    stop();
    wait();
}

void SyslogOutput::writeLine(qint32 level, const QString &line)
{
    m_client->send(syslogPriority(level), m_ident, m_pid, line);
}

} // namespace Log
