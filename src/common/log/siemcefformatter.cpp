/*
 * Puts the time and the host name, each followed by a blank, in front of the CEF record built by
 * the base class.
 */
#include "common/log/siemcefformatter.h"

#include "common/log/logtext.h"

namespace Log {

// The prefix and the base class get the same localTime choice.
SiemCEFFormatter::SiemCEFFormatter(bool localTime, const LogIdentity &identity)
    : CEFFormatter(localTime, identity)
    , m_time(std::make_unique<text::TimeText>(text::TimeText::Style::Siem, localTime))
{
}

SiemCEFFormatter::~SiemCEFFormatter() = default;

QString SiemCEFFormatter::format(const log_info_ptr &info) const
{
    QString line;
    m_time->append(line, *info);
    line.append(QLatin1Char(' '));
    line.append(hostName());
    line.append(QLatin1Char(' '));
    line.append(CEFFormatter::format(info));
    return line;
}

} // namespace Log
