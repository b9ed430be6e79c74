#pragma once

#include "common/log/cefformatter.h"

#include <memory>

namespace Log {

namespace text {
class TimeText;
}

// "<PRI> time host CEF:..." for a remote syslog receiver, on one line.
class RemoteSyslogCEFFormatter : public CEFFormatter
{
public:
    explicit RemoteSyslogCEFFormatter(bool localTime, const LogIdentity &identity = LogIdentity::current());
    ~RemoteSyslogCEFFormatter() override;

    QString format(const log_info_ptr &info) const override;

private:
    const std::unique_ptr<text::TimeText> m_time;
};

} // namespace Log
