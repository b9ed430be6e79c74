#pragma once

#include "common/log/logformatter.h"

#include <memory>

namespace Log {

namespace text {
class TimeText;
}

// The plain line for the local syslog, with every line feed turned into a blank.
class SyslogFormatter : public LogFormatter
{
public:
    SyslogFormatter();
    ~SyslogFormatter() override;

    QString format(const log_info_ptr &info) const override;

private:
    const std::unique_ptr<text::TimeText> m_time;
};

} // namespace Log
