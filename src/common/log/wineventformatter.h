#pragma once

#include "common/log/logformatter.h"

#include <memory>

namespace Log {

namespace text {
class TimeText;
}

// The plain line of the event-log output; the same text as the file and console outputs write.
class WinEventFormatter : public LogFormatter
{
public:
    WinEventFormatter();
    ~WinEventFormatter() override;

    QString format(const log_info_ptr &info) const override;

private:
    const std::unique_ptr<text::TimeText> m_time;
};

} // namespace Log
