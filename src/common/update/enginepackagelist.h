#pragma once

#include "common/update/package.h"

namespace vek::update {

// Hands the list of engine packages to those who test or select engines; the core's pool answers it.
class EnginePackageList
{
public:
    virtual ~EnginePackageList() = default;
    virtual Packages listEnginePackages() = 0;
};

} // namespace vek::update
