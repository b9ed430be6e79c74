#pragma once

#include "common/log/streamformatter.h"

namespace Log {

// The plain line of the event-log output; the same text as the file and console outputs write.
class WinEventFormatter : public StreamFormatter
{
};

} // namespace Log
