#pragma once

#include "common/update/package.h"

namespace vek::update {

// Hands package lists on: the engine packages to those who test or select engines (the core's pool answers
// it), and every package the pool knows to the exporter.
class EnginePackageList
{
public:
    virtual ~EnginePackageList() = default;
    virtual Packages listEnginePackages() = 0;
    // Replaces out's content.
    virtual void knownPackages(Packages *out) = 0;
};

} // namespace vek::update
