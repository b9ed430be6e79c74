/*
 * Builds the plain line with local time, then replaces line feeds over the whole of it, whichever
 * part of the record they came from.
 */
#include "common/log/syslogformatter.h"

#include "common/log/logtext.h"

namespace Log {

SyslogFormatter::SyslogFormatter()
    : LogFormatter(true)
    , m_time(std::make_unique<text::TimeText>(text::TimeText::Style::Plain, true))
{
}

SyslogFormatter::~SyslogFormatter() = default;

QString SyslogFormatter::format(const log_info_ptr &info) const
{
    QString line;
    text::appendPlainLine(line, *info, *m_time);
    text::replaceLineFeeds(line);
    return line;
}

} // namespace Log
