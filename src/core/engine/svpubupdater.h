#pragma once

#include "common/base/eventloopthread.h"

namespace vek::update {
class UpdatePool;
}

namespace vek::core {

class CoreEngineKernel;

// Asks the engine kernel to update the engines that serve only the cloud-scanning service, as their
// database packages in production flag them. It downloads nothing itself.
class SvpubUpdater : public EventLoopThread
{
    Q_OBJECT

public:
    // The kernel client and the pool outlive the updater.
    SvpubUpdater(CoreEngineKernel *kernel, update::UpdatePool *pool);

signals:
    void update_signal();

public slots:
    // One pass over the database packages in production.
    void update_slot();

private:
    CoreEngineKernel *const m_kernel;
    update::UpdatePool *const m_pool;
};

} // namespace vek::core
