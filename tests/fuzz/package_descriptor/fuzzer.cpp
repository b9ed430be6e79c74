/*
 * Hands each fuzz input to checkPackageInput and, on a non-empty answer, prints it and aborts.
 */
#include "packageinput.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString error = vek::test::checkPackageInput(data, size);
    if (!error.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        std::abort();
    }
    return 0;
}
