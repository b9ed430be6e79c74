#pragma once

#include "common/log/logger.h"
#include "fakes/recordingoutput.h"

#include <gtest/gtest.h>

namespace vek::test {

// Records what the process-wide logger writes, for one test. logged() first waits until everything
// logged before the call has come through.
class LogProbe
{
public:
    explicit LogProbe(qint32 level = Log::Dump)
        : m_output(RecordingOutput::install(level))
    {
    }
    ~LogProbe() { Log::Logger::instance()->removeAllOutputs(); }

    QList<Log::log_info_ptr> logged(quint64 msgid)
    {
        // A fresh marker each time: an earlier one says nothing about records logged after it.
        const qsizetype markers = m_output->recordsWithId(MarkerId).size();
        Log::Logger::instance()->log(Log::Error, MarkerId, QStringLiteral("test"), QStringLiteral("marker"));
        for (int tries = 0; tries < 100 && m_output->recordsWithId(MarkerId).size() <= markers; ++tries)
            m_output->waitForCount(m_output->count() + 1, 100);
        EXPECT_GT(m_output->recordsWithId(MarkerId).size(), markers);
        return m_output->recordsWithId(msgid);
    }

    static QString field(const Log::log_info_ptr &record, const QString &key)
    {
        return RecordingOutput::field(*record, key);
    }

private:
    static constexpr quint64 MarkerId = 999999;
    RecordingOutput *m_output;
};

} // namespace vek::test
