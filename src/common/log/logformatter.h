#pragma once

#include "common/log/loginfo.h"

#include <QDateTime>
#include <QString>

namespace Log {

// Turns one record into one line. Runs on the output's thread; never fails and never keeps the record.
class LogFormatter
{
public:
    explicit LogFormatter(bool localTime)
        : m_localTime(localTime)
    {
    }
    virtual ~LogFormatter() = default;

    virtual QString format(const log_info_ptr &info) const = 0;

    // When false, times are converted to UTC before they are written.
    bool localTime() const { return m_localTime; }

private:
    Q_DISABLE_COPY(LogFormatter)

    const bool m_localTime;
};

// The fields as ", key='value'" for each, in order, inserted as they are; empty without fields.
QString formatParams(const log_info_ptr &info);

// A plain line without fields, for notices an output writes about itself. The time defaults to now.
QString formatPlainLine(qint32 level, quint64 msgid, const QString &category, const QString &message,
    const QDateTime &time = QDateTime::currentDateTime());

} // namespace Log
