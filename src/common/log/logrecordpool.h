#pragma once

#include "common/log/loginfo.h"

namespace Log {

// Makes the record of an admitted call. The record comes from a pool of slots that are reused, with
// copies of the texts in buffers the slot keeps; the caller's own strings are released on its thread
// when it returns. Without a free slot the record is made on the heap and takes the strings over.
log_info_ptr makeLogRecord(
    qint32 level, quint64 msgid, QString &&category, QString &&message, LogParams &&params, qint64 msecsSinceEpoch);

} // namespace Log
