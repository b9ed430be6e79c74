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

// A request whose fields each hold a value of their own, none the default of a new request.
core::ScanRequest distinctRequest(const QString &dataId);

} // namespace vek::test
