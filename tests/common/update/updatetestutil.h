#pragma once

#include "common/base/exception.h"
#include "common/log/logger.h"
#include "fakes/recordingoutput.h"
#include "tempdir.h"

#include <QList>

#include <gtest/gtest.h>

#include <string>

namespace vek::test {

// The text of the vek::Exception that work throws; "(none)" when it returns.
template <typename Work> std::string thrownBy(Work &&work)
{
    try {
        work();
    } catch (const Exception &e) {
        return e.message().toStdString();
    }
    return "(none)";
}

// A scratch directory and a recording of everything logged.
class UpdateTest : public TempDirTest
{
protected:
    void SetUp() override { log = RecordingOutput::install(Log::Dump); }
    void TearDown() override { Log::Logger::instance()->removeAllOutputs(); }

    // The ids of the records logged so far at WARNING or above, in order.
    QList<quint64> problemIds()
    {
        EXPECT_TRUE(log->settle());
        QList<quint64> ids;
        for (const Log::log_info_ptr &record : log->records()) {
            if (record->level >= Log::Warning)
                ids.append(record->msgid);
        }
        return ids;
    }

    RecordingOutput *log = nullptr;
};

} // namespace vek::test
