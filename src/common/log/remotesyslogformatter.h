#pragma once

#include "common/log/logformatter.h"
#include "common/log/logidentity.h"

#include <memory>

namespace Log {

namespace text {
class TimeText;
}

// "<PRI> time host app[pid] message, fields [msgid: id]" for a remote syslog receiver, on one line.
class RemoteSyslogFormatter : public LogFormatter
{
public:
    explicit RemoteSyslogFormatter(bool localTime, const LogIdentity &identity = LogIdentity::current());
    ~RemoteSyslogFormatter() override;

    QString format(const log_info_ptr &info) const override;

private:
    const QString m_prefixTail; // " host app[pid] "
    const std::unique_ptr<text::TimeText> m_time;
};

} // namespace Log
