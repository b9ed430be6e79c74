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
    // The buffer of the previous line is used again once the output has let go of that line.
    m_line.resize(0);
    text::appendPlainLine(m_line, *info, *m_time);
    return m_line;
}

} // namespace Log
