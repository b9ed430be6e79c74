/*
 * Lays out log text by appending pieces in a fixed order, leaving the form of fields and message
 * ids to the shared text helpers.
 */
#include "common/log/logformatter.h"

#include "common/log/loglevel.h"
#include "common/log/logtext.h"

namespace Log {

QString formatParams(const log_info_ptr &info)
{
    QString out;
    text::appendParams(out, *info);
    return out;
}

QString formatPlainLine(
    qint32 level, quint64 msgid, const QString &category, const QString &message, const QDateTime &time)
{
    QString out;
    out.append(QLatin1Char('['));
    out.append(levelName(level));
    out.append(QLatin1String("] "));
    // Converted to local time whatever zone the caller's value is in; no formatter's localTime()
    // setting applies here.
    out.append(time.toLocalTime().toString(QStringLiteral("yyyy.MM.dd hh:mm:ss.zzz")));
    out.append(QLatin1String(": ("));
    out.append(category);
    out.append(QLatin1String(") "));
    out.append(message);
    text::appendMsgId(out, msgid);
    return out;
}

} // namespace Log
