#pragma once

#include "common/log/log.h"
#include "fakes/recordingoutput.h"
#include "waituntil.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <atomic>
#include <functional>

namespace vek::test {

// Polls until a record with this id is there; false on time-out. (Polling rather than the recorder's wait
// keeps ThreadSanitizer runs free of reports about Qt's wait condition, which it cannot see into.)
inline bool waitForRecord(
    RecordingOutput *recorder, quint64 msgid, const QString &mark = QString(), int timeoutMs = 10000)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        for (const auto &record : recorder->recordsWithId(msgid)) {
            if (mark.isNull() || RecordingOutput::field(*record, "mark") == mark)
                return true;
        }
        if (deadline.hasExpired())
            return false;
        QThread::msleep(1);
    }
}

} // namespace vek::test
