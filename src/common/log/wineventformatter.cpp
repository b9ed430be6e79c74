/*
 * Renders a record as the plain line with local time, in a string made anew for each call, with
 * line feeds left in place.
 */
#include "common/log/wineventformatter.h"

#include "common/log/logtext.h"

namespace Log {

WinEventFormatter::WinEventFormatter()
    : LogFormatter(true)
    , m_time(std::make_unique<text::TimeText>(text::TimeText::Style::Plain, true))
{
}

WinEventFormatter::~WinEventFormatter() = default;

QString WinEventFormatter::format(const log_info_ptr &info) const
{
    QString line;
    text::appendPlainLine(line, *info, *m_time);
    return line;
}

} // namespace Log
