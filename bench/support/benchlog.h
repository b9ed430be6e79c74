#pragma once

#include "fakes/recordingoutput.h"

#include <cstdio>

namespace vek::bench {

// Prints what was logged during the run to stderr: a round that did no work says why.
inline void printRecordedLog(vek::test::RecordingOutput *log)
{
    log->settle();
    for (const Log::log_info_ptr &record : log->records()) {
        std::fprintf(stderr, "log %llu: %s %s\n", static_cast<unsigned long long>(record->msgid),
            qPrintable(record->message), qPrintable(vek::test::RecordingOutput::fieldsText(*record)));
    }
}

} // namespace vek::bench
