#pragma once

#include "core/scan/coredbprivate.h"

namespace vek::core {

// The facade of the "register" schema; it exists to check or stamp that schema's version at start.
class InstanceDb : public CoreDbPrivate
{
public:
    static constexpr int RegisterSchemaVersion = 1;

    explicit InstanceDb(const Clock *clock = Clock::system());
};

} // namespace vek::core
