#pragma once

#include "scandbfixture.h"

#include "core/scan/morvelcachingworker.h"
#include "core/scan/scanrequest.h"

namespace vek::test {

// The scan database fixture with the fake "cshrd" loaded and a module cache worker on it.
class MorvelCacheFixture : public ScanDbFixture
{
protected:
    MorvelCacheFixture() { withCshrd = true; }
    static FakeCshrd &cshrd() { return FakeCshrd::instance(); }

    core::MorvelCachingWorker worker { &manager, 1 };
};

} // namespace vek::test
