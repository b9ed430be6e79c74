/*
 * Assembles a syslog line from the record's priority and time, a prefix fixed at construction, and
 * the message with its fields and id.
 */
#include "common/log/remotesyslogformatter.h"

#include "common/log/loglevel.h"
#include "common/log/logtext.h"

namespace Log {

// The three-argument arg() fills all places in one step, so a "%2" inside the host name stays as
// it is.
RemoteSyslogFormatter::RemoteSyslogFormatter(bool localTime, const LogIdentity &identity)
    : LogFormatter(localTime)
    , m_prefixTail(QStringLiteral(" %1 %2[%3] ")
                       .arg(identity.hostName, identity.applicationName, QString::number(identity.processId)))
    , m_time(std::make_unique<text::TimeText>(text::TimeText::Style::Syslog, localTime))
{
}

// Defined here, where TimeText is complete, as the unique_ptr needs for deleting it.
RemoteSyslogFormatter::~RemoteSyslogFormatter() = default;

QString RemoteSyslogFormatter::format(const log_info_ptr &info) const
{
    QString line;
    // An estimate only; longer fields make the string grow.
    line.reserve(64 + m_prefixTail.size() + info->message.size() + 24 * info->params.size());
    line.append(QLatin1Char('<'));
    line.append(QString::number(syslogPriority(info->level)));
    line.append(QLatin1String("> "));
    m_time->append(line, *info);
    line.append(m_prefixTail);
    line.append(info->message);
    text::appendParams(line, *info);
    text::appendMsgId(line, info->msgid);
    text::replaceLineFeeds(line);
    return line;
}

} // namespace Log
