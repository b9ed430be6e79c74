/*
 * Turns configured override entries into a set of ids and a level for each, stopping with an
 * exception at the first entry it cannot read.
 */
#include "common/log/logoverrides.h"

#include "common/log/loggerexception.h"
#include "common/log/loglevel.h"

namespace Log {

LogOverrides parseOverrides(const QStringList &entries)
{
    LogOverrides result;
    for (const QString &entry : entries) {
        if (entry.isEmpty())
            continue;

        bool isNumber = false;
        quint64 id = entry.toULongLong(&isNumber, 10);
        qint32 level = Error;
        if (!isNumber) {
            const QStringList parts = entry.split(QLatin1Char(':'), Qt::KeepEmptyParts);
            if (parts.size() == 2)
                id = parts.at(0).toULongLong(&isNumber, 10);
            if (!isNumber)
                throw LoggerException(QStringLiteral("Invalid log override config present: %1").arg(entry));
            // Reached only with exactly two parts, since isNumber stays false otherwise; "7:8:9"
            // throws above.
            level = levelFromName(parts.at(1));
        }
        // A repeated id keeps its last level.
        result.ids.insert(id);
        result.levels.insert(id, level);
    }
    return result;
}

} // namespace Log
