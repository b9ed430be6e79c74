#pragma once

#include "common/log/logformatter.h"

#include <memory>

namespace Log {

namespace text {
class TimeText;
}

// The plain line of the file and console outputs. Line feeds in the message and the fields stay.
class StreamFormatter : public LogFormatter
{
public:
    StreamFormatter();
    ~StreamFormatter() override;

    QString format(const log_info_ptr &info) const override;

private:
    const std::unique_ptr<text::TimeText> m_time;
    mutable QString m_line;
};

} // namespace Log
