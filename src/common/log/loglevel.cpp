/*
 * Maps levels to labels and syslog numbers, and configuration words to levels. Unknown levels fall
 * back to error, while an unknown word throws.
 */
#include "common/log/loglevel.h"

#include "common/log/loggerexception.h"

namespace Log {

QString levelName(qint32 level)
{
    // Built once so that formatting a line copies a shared string instead of allocating one.
    static const QString labels[LevelCount] = {
        QString::fromLatin1(LevelLabels[Dump]),
        QString::fromLatin1(LevelLabels[Debug]),
        QString::fromLatin1(LevelLabels[Info]),
        QString::fromLatin1(LevelLabels[Warning]),
        QString::fromLatin1(LevelLabels[Error]),
    };
    if (level < 0 || level >= LevelCount)
        return labels[Error];
    return labels[level];
}

qint32 levelFromName(const QString &name)
{
    // The comparison is case-sensitive, so "Info" matches no entry and reaches the throw.
    for (const LevelKeyword &entry : LevelKeywords) {
        if (name == QLatin1String(entry.keyword))
            return entry.level;
    }
    throw LoggerException(QStringLiteral("Trying to use invalid log level '%1'").arg(name));
}

int syslogPriority(qint32 level)
{
    // PRI is facility times 8 plus severity; daemon is 3, so Info gives 3 * 8 + 6 = 30.
    switch (level) {
    case Dump:
    case Debug:
        return 31;
    case Info:
        return 30;
    case Warning:
        return 28;
    default:
        return 27;
    }
}

} // namespace Log
