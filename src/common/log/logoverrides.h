#pragma once

#include <QHash>
#include <QSet>
#include <QStringList>
#include <QtGlobal>

namespace Log {

// Per-message-id levels that replace the level a call site asks for, in both directions.
// Implicitly shared containers: handing a set-up around copies references only.
struct LogOverrides
{
    QSet<quint64> ids;
    QHash<quint64, qint32> levels;

    bool isEmpty() const { return ids.isEmpty(); }
};

// Entries are "<id>" (that id logs at error level) or "<id>:<level word>"; empty entries are skipped.
// The first bad entry throws Log::LoggerException and nothing is returned.
LogOverrides parseOverrides(const QStringList &entries);

} // namespace Log
