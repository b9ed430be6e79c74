/*
 * Puts a syslog priority, time and host name in front of the line its CEF base class makes.
 */
#include "common/log/remotesyslogcefformatter.h"

#include "common/log/loglevel.h"
#include "common/log/logtext.h"

namespace Log {

RemoteSyslogCEFFormatter::RemoteSyslogCEFFormatter(bool localTime, const LogIdentity &identity)
    : CEFFormatter(localTime, identity)
    , m_time(std::make_unique<text::TimeText>(text::TimeText::Style::Syslog, localTime))
{
}

RemoteSyslogCEFFormatter::~RemoteSyslogCEFFormatter() = default;

QString RemoteSyslogCEFFormatter::format(const log_info_ptr &info) const
{
    QString line;
    line.append(QLatin1Char('<'));
    line.append(QString::number(syslogPriority(info->level)));
    line.append(QLatin1String("> "));
    m_time->append(line, *info);
    line.append(QLatin1Char(' '));
    line.append(hostName());
    line.append(QLatin1Char(' '));
    // Qualified, since a plain virtual call would come back here.
    line.append(CEFFormatter::format(info));
    // Done last, so that line feeds from the host name and the CEF part go too.
    text::replaceLineFeeds(line);
    return line;
}

} // namespace Log
