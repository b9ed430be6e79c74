#include "common/log/streamformatter.h"

#include "common/log/logtext.h"

namespace Log {

StreamFormatter::StreamFormatter()
    : LogFormatter(true)
    , m_time(std::make_unique<text::TimeText>(text::TimeText::Style::Plain, true))
{
}

StreamFormatter::~StreamFormatter() = default;

QString StreamFormatter::format(const log_info_ptr &info) const
{
    QString line;
    text::appendPlainLine(line, *info, *m_time);
    return line;
}

} // namespace Log
