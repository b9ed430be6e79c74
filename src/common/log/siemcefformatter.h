#pragma once

#include "common/log/cefformatter.h"

#include <memory>

namespace Log {

namespace text {
class TimeText;
}

// "Mmm dd hh:mm:ss zone host CEF:..." for security-event collectors reading files, the console or the
// event log. The time is written in English whatever the system's locale.
class SiemCEFFormatter : public CEFFormatter
{
public:
    explicit SiemCEFFormatter(bool localTime, const LogIdentity &identity = LogIdentity::current());
    ~SiemCEFFormatter() override;

    QString format(const log_info_ptr &info) const override;

private:
    const std::unique_ptr<text::TimeText> m_time;
};

} // namespace Log
