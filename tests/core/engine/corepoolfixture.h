#pragma once

#include "../../common/update/poolfixture.h"
#include "common/base/exception.h"
#include "common/base/sanitizerannotations.h"
#include "core/engine/corestatusmanager.h"
#include "core/engine/updatepool.h"
#include "fakes/recordingreceiver.h"
#include "manualclock.h"

#include <QMetaObject>

#include <functional>

namespace vek::test {

// The core's pool with what only its own thread may read opened up for tests.
class TestCorePool : public core::UpdatePool
{
public:
    using UpdatePool::cycleTimer;
    using UpdatePool::databaseFailureStats;
    using UpdatePool::engineFailureStats;
    using UpdatePool::permanentlyFailedDatabaseVersions;
    using UpdatePool::permanentlyFailedEngineVersions;
    using UpdatePool::removedEngineIds;
    using UpdatePool::statisticsTimer;
    using UpdatePool::testedDatabaseIds;
    using UpdatePool::testedEngineIds;
    using UpdatePool::timeWindows;
    using UpdatePool::updatedEngineIds;
    using UpdatePool::UpdatePool;

    // Runs the work on the pool thread (directly while it does not run) and waits for it.
    void onPoolThread(const std::function<void()> &work)
    {
        if (isRunning()) {
            // The pool marks its side of the hop; this is the caller's.
            const SanitizerCallerHop hop(this);
            QMetaObject::invokeMethod(this, work, Qt::BlockingQueuedConnection);
        } else {
            work();
        }
    }

    // The set-up hook throws, which ends the thread before it is ready.
    bool failSetup = false;

protected:
    void prepare() override
    {
        if (failSetup)
            throw Exception(QStringLiteral("set-up failed"), 0);
        UpdatePool::prepare();
    }
};

// The core's pool over the fake package tables, with a status table, a manual clock and a recording event
// receiver.
class CorePoolFixture : public BasicPoolFixture<TestCorePool>
{
protected:
    std::unique_ptr<TestCorePool> createPool(const QSet<QString> &filter, int) override
    {
        auto created = std::make_unique<TestCorePool>(QDir(engines->packagesDir()), QDir(databases->packagesDir()),
            update::RemoteFile(), engines.get(), databases.get(), auditLog.get(), &statusManager, filter, 60000, &clock);
        created->setEventReceiver(&receiver);
        return created;
    }

    core::CoreStatusManager statusManager;
    ManualClock clock;
    RecordingReceiver receiver;
};

} // namespace vek::test
