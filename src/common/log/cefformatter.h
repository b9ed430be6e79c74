#pragma once

#include "common/log/logformatter.h"
#include "common/log/logidentity.h"

namespace Log {

// The bare Common Event Format record: "CEF:0|Halvorn|app|version|category|message|level|extension".
// The fields become "KVS<key>=<value>" items, then "KVSmsgid=<id>". The wrappers for SIEM and syslog
// derive from it.
class CEFFormatter : public LogFormatter
{
public:
    explicit CEFFormatter(bool localTime, const LogIdentity &identity = LogIdentity::current());

    QString format(const log_info_ptr &info) const override;

protected:
    const QString &hostName() const { return m_hostName; }

private:
    const QString m_hostName;
    const QString m_headerStart; // "CEF:0|Halvorn|app|version|", escaped once
};

} // namespace Log
