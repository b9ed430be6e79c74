/*
 * Builds a CEF line from a header part fixed at construction and the record's own values. The host
 * name is only held for derived formatters and is not written here.
 */
#include "common/log/cefformatter.h"

#include "common/log/logtext.h"

namespace Log {

// Both values go into one arg() call, so a "%2" inside the application name stays text and is not
// replaced by the version.
CEFFormatter::CEFFormatter(bool localTime, const LogIdentity &identity)
    : LogFormatter(localTime)
    , m_hostName(identity.hostName)
    , m_headerStart(QStringLiteral("CEF:0|Halvorn|%1|%2|")
                        .arg(text::cefHeader(identity.applicationName), text::cefHeader(identity.applicationVersion)))
{
}

QString CEFFormatter::format(const log_info_ptr &info) const
{
    QString line;
    line.reserve(64 + m_headerStart.size() + info->category.size() + info->message.size() + 24 * info->params.size());
    line.append(m_headerStart);
    line.append(text::cefHeader(info->category));
    line.append(QLatin1Char('|'));
    line.append(text::cefHeader(info->message));
    line.append(QLatin1Char('|'));
    line.append(QString::number(info->level));
    line.append(QLatin1Char('|'));
    for (const auto &param : info->params) {
        // A blank field is dropped with its key. Kept items end in a space, so the KVSmsgid item
        // has to come last.
        if (text::isBlank(param.second))
            continue;
        line.append(QLatin1String("KVS"));
        text::appendCefKey(line, param.first);
        line.append(QLatin1Char('='));
        text::appendCefValue(line, param.second);
        line.append(QLatin1Char(' '));
    }
    line.append(QLatin1String("KVSmsgid="));
    line.append(QString::number(info->msgid));
    return line;
}

} // namespace Log
