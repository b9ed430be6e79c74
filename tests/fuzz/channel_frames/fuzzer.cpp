#include "channelframes.h"

#include "common/communication/channeltimeouts.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // A stop is never requested here; a short poll only keeps the end of each stream quick.
    vek::communication::setChannelPollPeriod(10);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString error = vek::test::checkChannelFrames(data, size);
    if (!error.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        std::abort();
    }
    return 0;
}
