#pragma once

#include "common/base/eventloopthread.h"

namespace vek::core {
class CoreEngineKernel;
}

namespace vek::update {

class UpdatePool;

// Asks the engine kernel to update the engines that serve only the cloud-scanning service, as their
// database packages in production flag them. It downloads nothing itself.
class SvpubUpdater : public EventLoopThread
{
    Q_OBJECT

public:
    // The kernel client and the pool outlive the updater.
    SvpubUpdater(core::CoreEngineKernel *kernel, UpdatePool *pool);

signals:
    void update_signal();

public slots:
    // One pass over the database packages in production.
    void update_slot();

private:
    core::CoreEngineKernel *const m_kernel;
    UpdatePool *const m_pool;
};

} // namespace vek::update
