#pragma once

#include <QString>

#include <dlfcn.h>

namespace vek::test {

// The file of the shared library that holds `address`: tests hand it to the real extension host.
inline QString libraryPathOf(const void *address)
{
    Dl_info info {};
    dladdr(address, &info);
    return QString::fromLocal8Bit(info.dli_fname);
}

} // namespace vek::test
