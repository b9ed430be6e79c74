#pragma once

#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QPair>
#include <QString>

#include <memory>

namespace Log {

// The fields of a call, in the order the caller gave them.
using LogParams = QList<QPair<QString, QString>>;

// One admitted log call. Made once, never changed, shared between the logging thread and every output.
struct LogInfo
{
    qint32 level = 0; // after overrides
    quint64 msgid = 0;
    LogParams params;
    QString category;
    QString message;
    qint64 msecsSinceEpoch = 0; // the moment of creation

    // The moment of creation in local time. Converting is left to the output thread because a
    // local-time conversion costs the logging thread microseconds and a process-wide lock.
    QDateTime time() const { return QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch, Qt::LocalTime); }
};

using log_info_ptr = std::shared_ptr<const LogInfo>;

// Makes log_info_ptr known to the meta-type system under both of its names, for queued hand-offs.
void registerLogInfoType();

} // namespace Log

Q_DECLARE_METATYPE(Log::log_info_ptr)
