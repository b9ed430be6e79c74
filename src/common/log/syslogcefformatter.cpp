/*
 * Takes the finished CEF record from the base class and replaces its line feeds, so that syslog
 * gets one line.
 */
#include "common/log/syslogcefformatter.h"

#include "common/log/logtext.h"

namespace Log {

SyslogCEFFormatter::SyslogCEFFormatter(bool localTime, const LogIdentity &identity)
    : CEFFormatter(localTime, identity)
{
}

QString SyslogCEFFormatter::format(const log_info_ptr &info) const
{
    QString line = CEFFormatter::format(info);
    text::replaceLineFeeds(line);
    return line;
}

} // namespace Log
