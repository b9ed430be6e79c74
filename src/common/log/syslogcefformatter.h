#pragma once

#include "common/log/cefformatter.h"

namespace Log {

// The CEF record for the local syslog, on one line.
class SyslogCEFFormatter : public CEFFormatter
{
public:
    explicit SyslogCEFFormatter(bool localTime, const LogIdentity &identity = LogIdentity::current());

    QString format(const log_info_ptr &info) const override;
};

} // namespace Log
